/*
 * Serves the doctor's side of a visit: saving the consultation, closing the visit, and the lists
 * that show what is waiting. Changes and results go through d->clinical, queues through
 * d->reception, and the signed-in member from the session decides whose work is meant. The
 * handlers have no branch for a missing session, so their routes must stay in a group that
 * requires sign-in.
 */
#include "http/clinical/consultation_handlers.h"

#include "http/reply.h"
#include "service/clinical/clinical.h"
#include "service/reception/reception.h"

namespace corv::http {

Handler SaveConsultationHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That visit could not be identified.");
    service::SaveConsultationRequest body;
    if (DecodeBody(req, [&](json::Fields& f) { body.Read(f); })) {
      return WriteError(res, 400, "That consultation could not be read.");
    }
    auto bill = d->clinical->SaveConsultation(req.ctx, *id, MustSession(req)->staff, body);
    d->Respond(res, bill.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("invoice");
        // The result holds a value that may itself be empty. A failed save never gets here; a save
        // that gives no invoice sends null, so the key is always present.
        if (*bill) {
          (*bill)->WriteJSON(w);
        } else {
          w.Null();
        }
        w.EndObject();
      });
    });
  };
}

Handler CloseVisitHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That visit could not be identified.");
    d->Respond(res, d->clinical->CloseVisit(req.ctx, *id, MustSession(req)->staff), [&] { WriteOK(res); });
  };
}

Handler TodayForDoctorHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    const domain::Staff& me = MustSession(req)->staff;
    // A doctor with id 7 asks for 7 and sees their own visits. Any other role, such as the owner,
    // asks for 0, which does not narrow the queue to one doctor. The final true takes in closed
    // visits.
    auto queue = d->reception->QueuedVisits(req.ctx, me.role == "doctor" ? me.id : 0, true);
    d->Respond(res, queue.error(), [&] {
      WriteRecordList(res, "queue", *queue);
    });
  };
}

Handler DoctorDeskHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // The signed-in member's own desk, the owner's too.
    const int64_t me = MustSession(req)->staff.id;
    auto queue = d->reception->DoctorQueue(req.ctx, me);
    if (!queue.ok()) return d->Respond(res, queue.error(), [] {});
    // The desk asks for 6 results as a short list; DoctorResultsHandler makes the same call with
    // 50.
    auto results = d->clinical->RecentResults(req.ctx, me, 6);
    if (!results.ok()) return d->Respond(res, results.error(), [] {});
    auto sent = d->clinical->SentForTests(req.ctx, me);
    d->Respond(res, sent.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject();
        // The two queues and the seenToday count come from the one DoctorQueue read, so they
        // belong together.
        WriteRecords(w, "queue", queue->ready);
        WriteRecords(w, "awaitingVitals", queue->waiting);
        WriteRecords(w, "results", *results);
        WriteRecords(w, "sent", *sent);
        w.Field("seenToday", queue->seen_today);
        w.EndObject();
      });
    });
  };
}

Handler DoctorResultsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto results = d->clinical->RecentResults(req.ctx, MustSession(req)->staff.id, 50);
    d->Respond(res, results.error(), [&] {
      WriteRecordList(res, "results", *results);
    });
  };
}

}  // namespace corv::http
