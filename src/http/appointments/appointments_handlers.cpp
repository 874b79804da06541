/*
 * Turns the appointment book's requests into calls on the appointments service. Each handler
 * captures its own copy of d, checks the path id or body where it has one, calls the service, and
 * passes the error to Respond together with a callback that writes the success reply. A bad id or
 * body is answered with 400 before the service is called.
 */
#include "http/appointments/appointments_handlers.h"

#include <string>

#include "base/json.h"
#include "base/text.h"
#include "http/reply.h"
#include "service/appointments/appointments.h"
#include "service/reception/reception.h"

namespace corv::http {

Handler ClinicHoursHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto hours = d->appointments->ClinicHours(req.ctx);
    // The result is dereferenced inside the callback, not before, because there is a value to read
    // only when there is no error.
    d->Respond(res, hours.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) { w.BeginObject().Field("hours", *hours).EndObject(); });
    });
  };
}

Handler SetClinicHoursHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    std::string hours;
    // DecodeBody returns an error that tests true on failure, so this branch is the refusal.
    if (DecodeBody(req, [&](json::Fields& f) { f.Str("hours", &hours); })) {
      return WriteError(res, 400, "Those hours could not be read.");
    }
    Error err = d->appointments->SetClinicHours(req.ctx, hours);
    d->Respond(res, err, [&] {
      // Sends back the submitted text, not a fresh reading from the service.
      WriteJSON(res, 200, [&](json::Writer& w) { w.BeginObject().Field("hours", hours).EndObject(); });
    });
  };
}

Handler BookAppointmentHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::BookRequest body;
    if (DecodeBody(req, [&](json::Fields& f) { body.Read(f); })) {
      return WriteError(res, 400, "That booking could not be read.");
    }
    // The route must sit behind a sign-in gate, since the session is dereferenced here to record
    // which staff member is booking.
    auto booked = d->appointments->Book(req.ctx, MustSession(req)->staff.id, body);
    d->Respond(res, booked.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("appointment");
        booked->WriteJSON(w);
        w.EndObject();
      });
    });
  };
}

Handler ArriveHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That appointment could not be identified.");
    // The body is optional: an arrival with nothing to add to the record
    // sends none.
    service::ArrivalDetails details;
    // The blank test has to come first, because it keeps DecodeBody from running on an empty body.
    // A body of spaces or line breaks counts as empty too, and details then keeps its defaults.
    if (!text::TrimSpaceView(req.Body()).empty() &&
        DecodeBody(req, [&](json::Fields& f) { details.Read(f); })) {
      return WriteError(res, 400, "That arrival could not be read.");
    }
    auto reg = d->appointments->Arrive(req.ctx, *id, MustSession(req)->staff.id, details);
    d->Respond(res, reg.error(), [&] { WriteRecord(res, 200, *reg); });
  };
}

AppointmentAction CancelAppointment() {
  return [](service::Appointments& a, const Ctx& ctx, int64_t id) { return a.Cancel(ctx, id); };
}

AppointmentAction MissAppointment() {
  return [](service::Appointments& a, const Ctx& ctx, int64_t id) { return a.MarkMissed(ctx, id); };
}

Handler AppointmentActionHandler(DepsPtr d, AppointmentAction action) {
  // The action is moved into the handler and used again for each request, so it should carry no
  // state of a single request.
  return [d, action = std::move(action)](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That appointment could not be identified.");
    d->Respond(res, action(*d->appointments, req.ctx, *id), [&] { WriteOK(res); });
  };
}

Handler FollowUpsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto list = d->appointments->FollowUps(req.ctx);
    d->Respond(res, list.error(), [&] { WriteRecord(res, 200, *list); });
  };
}

}  // namespace corv::http
