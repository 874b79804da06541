// The vitals routes.
//
//   POST /api/visits/{id}/vitals      nurse, doctor  VitalsReading -> {"ok": true}
//   GET  /api/nurse/vitals-pending    nurse          {"pending": [QueueItem]}
//   GET  /api/vitals/defaults         every role     VitalsDefaults
//   POST /api/vitals/defaults         owner          VitalsDefaults -> {"ok": true}
//
// (The owner passes every role gate.) Handlers keep no state and run on any
// worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler RecordVitalsHandler(DepsPtr d);
Handler VitalsPendingHandler(DepsPtr d);
Handler VitalsDefaultsHandler(DepsPtr d);
Handler SetVitalsDefaultsHandler(DepsPtr d);

}  // namespace corv::http
