// Leave, running late and telling booked patients (receptionist; the owner
// passes every gate):
//
//   GET  /api/appointments/doctors/{id}/leave     the leave page
//   POST /api/appointments/doctors/{id}/leave     a Leave → the leave page, read after marking
//   POST /api/appointments/leave/{id}/remove      {"ok": true}
//   POST /api/appointments/doctors/{id}/late      {"minutes"} → Told
//   GET  /api/appointments/doctors/{id}/stranded  {"stranded": [Appointment…]}
//   POST /api/appointments/{id}/tell              Told
//   POST /api/appointments/visits/{id}/move       {"doctorId"} → {"ok": true}
//
// The leave page: {"doctor": {"id", "name", "speciality"}, "leaves",
// "stranded", "waiting"}, each list an array even when empty. Handlers keep
// no state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler LeavePageHandler(DepsPtr d);
Handler MarkLeaveHandler(DepsPtr d);
Handler RemoveLeaveHandler(DepsPtr d);
Handler RunningLateHandler(DepsPtr d);
Handler StrandedHandler(DepsPtr d);
Handler TellStrandedHandler(DepsPtr d);
Handler MoveVisitHandler(DepsPtr d);

}  // namespace corv::http
