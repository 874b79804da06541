/*
 * Serves a doctor's leave page and the changes made around it: marking and removing leave, running
 * late, telling booked patients and moving a visit. LeavePageHandler and MarkLeaveHandler share
 * WriteLeavePage, so the page has one shape whether it is opened or returned after a change. The
 * {id} in the path names a doctor, a leave, an appointment or a visit depending on the route, and
 * the refusal text follows it.
 */
#include "http/appointments/leave_handlers.h"

#include <string>
#include <vector>

#include "base/json.h"
#include "http/reply.h"
#include "service/appointments/appointments.h"

namespace corv::http {

namespace {

constexpr std::string_view kBadDoctor = "That doctor could not be identified.";

// Adds one key with its array to the object already open in w. The items need a const WriteJSON,
// and an empty vector still writes an array.
template <class T>
void WriteList(json::Writer& w, std::string_view key, const std::vector<T>& items) {
  w.Key(key).BeginArray();
  for (const T& item : items) item.WriteJSON(w);
  w.EndArray();
}

// The doctor's timetable, leave, stranded bookings and waiting patients,
// stopping at the first error.
void WriteLeavePage(const Deps& d, Request& req, Response& res, int64_t doctor_id) {
  service::Appointments& a = *d.appointments;
  auto timetable = a.DoctorTimetable(req.ctx, doctor_id);
  // Nothing is written to the response until all four reads are done, so a later failure cannot
  // leave half a page behind. The null callback is enough because this call is reached with an
  // error only.
  if (!timetable.ok()) return d.Respond(res, timetable.error(), nullptr);
  auto leaves = a.Leaves(req.ctx, doctor_id);
  if (!leaves.ok()) return d.Respond(res, leaves.error(), nullptr);
  auto stranded = a.Stranded(req.ctx, doctor_id);
  if (!stranded.ok()) return d.Respond(res, stranded.error(), nullptr);
  auto waiting = a.WaitingFor(req.ctx, doctor_id);
  // The last read needs no early return: its error goes to Respond with the callback, which
  // dereferences all four results.
  d.Respond(res, waiting.error(), [&] {
    WriteJSON(res, 200, [&](json::Writer& w) {
      w.BeginObject().Key("doctor").BeginObject();
      w.Field("id", doctor_id)
          .Field("name", timetable->doctor_name)
          .Field("speciality", timetable->speciality);
      w.EndObject();
      WriteList(w, "leaves", *leaves);
      WriteList(w, "stranded", *stranded);
      WriteList(w, "waiting", *waiting);
      w.EndObject();
    });
  });
}

}  // namespace

Handler LeavePageHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadDoctor);
    WriteLeavePage(*d, req, res, *id);
  };
}

Handler MarkLeaveHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadDoctor);
    service::Leave body;
    if (DecodeBody(req, [&](json::Fields& f) { body.Read(f); })) {
      return WriteError(res, 400, "That leave could not be read.");
    }
    Error err = d->appointments->MarkLeave(req.ctx, *id, MustSession(req)->staff.id, body);
    // The page is read only after the leave is marked, so its lists take the new leave into
    // account. If that later read fails, the reply is an error although MarkLeave itself
    // succeeded.
    if (err) return d->Respond(res, err, nullptr);
    WriteLeavePage(*d, req, res, *id);
  };
}

Handler RemoveLeaveHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    // This id is the leave's own, not the doctor's, hence the different refusal.
    if (!id.ok()) return WriteError(res, 400, "That leave could not be identified.");
    d->Respond(res, d->appointments->RemoveLeave(req.ctx, *id, MustSession(req)->staff.id),
               [&] { WriteOK(res); });
  };
}

Handler RunningLateHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadDoctor);
    int64_t minutes = 0;
    if (DecodeBody(req, [&](json::Fields& f) { f.Int("minutes", &minutes); })) {
      return WriteError(res, 400, "That could not be read.");
    }
    // The minutes are passed on as decoded; this handler sets no range on them.
    auto told = d->appointments->RunningLate(req.ctx, *id, minutes, MustSession(req)->staff.id);
    d->Respond(res, told.error(), [&] { WriteRecord(res, 200, *told); });
  };
}

Handler StrandedHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadDoctor);
    auto stranded = d->appointments->Stranded(req.ctx, *id);
    d->Respond(res, stranded.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject();
        // Uses the same key and item form as the leave page, so a client can read both lists
        // alike.
        WriteList(w, "stranded", *stranded);
        w.EndObject();
      });
    });
  };
}

Handler TellStrandedHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    // Here the id is one appointment's, while the list above is asked for by doctor.
    if (!id.ok()) return WriteError(res, 400, "That appointment could not be identified.");
    auto told = d->appointments->TellStranded(req.ctx, *id, MustSession(req)->staff.id);
    d->Respond(res, told.error(), [&] { WriteRecord(res, 200, *told); });
  };
}

Handler MoveVisitHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That visit could not be identified.");
    int64_t doctor_id = 0;
    if (DecodeBody(req, [&](json::Fields& f) { f.Int("doctorId", &doctor_id); })) {
      return WriteError(res, 400, "That could not be read.");
    }
    // Two ids of different kinds meet in this call: the visit comes from the path and the doctor
    // it moves to from the body.
    d->Respond(res, d->appointments->MoveVisit(req.ctx, *id, doctor_id), [&] { WriteOK(res); });
  };
}

}  // namespace corv::http
