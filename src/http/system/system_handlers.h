// The system routes:
//
//   GET  /api/health                public: status, version, edition,
//        database, live clients, the server's time and zone, and the data
//        disk ("ok", or "nearly full" under its reserve, full included);
//        503 "degraded" when the database does not answer, 200 "degraded"
//        when only the disk is nearly full
//   GET  /api/system/record-access  owner: the latest record-access log
//        entries, of one patient with ?patient=
//
// Handlers keep no state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler HealthHandler(DepsPtr d);
Handler RecordAccessHandler(DepsPtr d);

}  // namespace corv::http
