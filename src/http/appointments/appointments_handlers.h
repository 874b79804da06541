// The appointment book's routes: clinic hours, booking, arrival, cancelling
// and no-shows, and the follow-up list.
//
//   GET  /api/appointments/hours           owner          {"hours": "09:00-13:00, 17:00-20:00"}
//   POST /api/appointments/hours           owner          {"hours": <as submitted>}
//   POST /api/appointments                 receptionist   {"appointment": Appointment}
//   POST /api/appointments/{id}/arrive     receptionist   Registration
//   POST /api/appointments/{id}/cancel     receptionist   {"ok": true}
//   POST /api/appointments/{id}/no-show    receptionist   {"ok": true}
//   GET  /api/appointments/follow-ups      receptionist   FollowUpList
//
// (The owner passes every role gate.) Handlers keep no state and run on any
// worker thread.
#pragma once

#include <cstdint>
#include <functional>

#include "base/ctx.h"
#include "base/error.h"
#include "http/deps.h"
#include "http/message.h"

namespace corv::service {
class Appointments;
}

namespace corv::http {

Handler ClinicHoursHandler(DepsPtr d);
Handler SetClinicHoursHandler(DepsPtr d);
Handler BookAppointmentHandler(DepsPtr d);
Handler ArriveHandler(DepsPtr d);
Handler FollowUpsHandler(DepsPtr d);

// A status move of one appointment, on the request's context.
using AppointmentAction = std::function<Error(service::Appointments&, const Ctx&, int64_t)>;
AppointmentAction CancelAppointment();
AppointmentAction MissAppointment();
// Applies the action to the path's appointment and answers {"ok": true}.
Handler AppointmentActionHandler(DepsPtr d, AppointmentAction action);

}  // namespace corv::http
