// The printable prescription of a visit.
//
//   GET /api/visits/{id}/prescription?letterhead=   doctor, owner  PrescriptionDoc
//
// A print is written to the record-access log (action print, context
// "Prescription"); a document that could not be built logs nothing.
// Handlers keep no state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler PrescriptionHandler(DepsPtr d);

}  // namespace corv::http
