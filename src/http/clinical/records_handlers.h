// The read-only patient routes, open to every signed-in role.
//
//   GET /api/patients        ?q=&filter=&limit=  {"patients": [DirectoryRow]}
//   GET /api/patients/{id}                       PatientRecord (logged as a view)
//   GET /api/visits/{id}                         VisitDetail
//
// Handlers keep no state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler DirectoryHandler(DepsPtr d);
Handler PatientRecordHandler(DepsPtr d);
Handler VisitDetailHandler(DepsPtr d);

}  // namespace corv::http
