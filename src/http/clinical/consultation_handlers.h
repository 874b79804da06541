// The doctor's routes: the consultation, closing a visit, and the doctor's
// lists of today's patients, the desk and the results.
//
//   POST /api/visits/{id}/consultation  doctor  {"invoice": Invoice|null}
//   POST /api/visits/{id}/close         doctor  {"ok": true}
//   GET  /api/doctor/today              doctor  {"queue": [QueueRow]} (closed visits too;
//                                               a doctor: own visits)
//   GET  /api/doctor/desk               doctor  {"queue", "awaitingVitals", "results", "sent",
//                                               "seenToday"}
//   GET  /api/doctor/results            doctor  {"results": [ResultSummary]}
//
// (The owner passes every role gate.) Handlers keep no state and run on any
// worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler SaveConsultationHandler(DepsPtr d);
Handler CloseVisitHandler(DepsPtr d);
Handler TodayForDoctorHandler(DepsPtr d);
Handler DoctorDeskHandler(DepsPtr d);
Handler DoctorResultsHandler(DepsPtr d);

}  // namespace corv::http
