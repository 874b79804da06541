/*
 * Reads and saves one doctor's weekly timetable through the appointments service, refusing a bad
 * id or body with 400 first.
 */
#include "http/appointments/timetable_handlers.h"

#include "base/json.h"
#include "http/reply.h"
#include "service/appointments/appointments.h"

namespace corv::http {

Handler TimetableHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That doctor could not be identified.");
    auto week = d->appointments->DoctorTimetable(req.ctx, *id);
    d->Respond(res, week.error(), [&] { WriteRecord(res, 200, *week); });
  };
}

Handler SaveTimetableHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That doctor could not be identified.");
    // The body is filled whole before the service sees it, so one that cannot be decoded changes
    // nothing.
    service::Timetable body;
    if (DecodeBody(req, [&](json::Fields& f) { body.Read(f); })) {
      return WriteError(res, 400, "That timetable could not be read.");
    }
    // The body is moved away and must not be read after this call. The reply lists the stranded
    // appointments that the save returns, not the timetable, and the list is an array even when
    // empty.
    auto stranded = d->appointments->SaveTimetable(req.ctx, *id, std::move(body));
    d->Respond(res, stranded.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("stranded").BeginArray();
        for (const auto& a : *stranded) a.WriteJSON(w);
        w.EndArray().EndObject();
      });
    });
  };
}

}  // namespace corv::http
