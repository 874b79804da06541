// The casualty routes (doctor, nurse, owner); {id} is the casualty visit.
//
//   GET  /api/casualty                              {"cases", "waiting", "packages"}
//   GET  /api/casualty/{id}                         Case
//   POST /api/casualty/{id}/open                    {"caseType", "broughtBy"} -> Case
//   POST /api/casualty/{id}                         CaseUpdate -> Case
//   POST /api/casualty/{id}/charges                 {"lines": [LineRequest], "packageId"} -> Case
//   POST /api/casualty/{id}/charges/{itemId}/remove Case
//   POST /api/casualty/{id}/close                   {"outcome"} -> Case
//
// The open and close routes take an unreadable body as empty fields. A
// packageId above 0 applies that package; otherwise the lines are added.
// Handlers keep no state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler OpenCasesHandler(DepsPtr d);
Handler GetCaseHandler(DepsPtr d);
Handler OpenCaseHandler(DepsPtr d);
Handler UpdateCaseHandler(DepsPtr d);
Handler AddCaseChargesHandler(DepsPtr d);
Handler RemoveCaseChargeHandler(DepsPtr d);
Handler CloseCaseHandler(DepsPtr d);

}  // namespace corv::http
