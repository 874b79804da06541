/*
 * Records a visit's vitals, lists the visits still waiting for them, and reads or replaces the
 * default vitals. All four handlers go through the clinical service and leave the choice of reply
 * to Respond. Only recording needs the session, because a reading is stored under the staff member
 * who took it.
 */
#include "http/clinical/vitals_handlers.h"

#include "http/reply.h"
#include "service/clinical/clinical.h"

namespace corv::http {

Handler RecordVitalsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That visit could not be identified.");
    // Readings are numbers (whole ones for the whole-number figures);
    // anything else is refused here rather than stored as it came.
    service::VitalsReading reading;
    if (DecodeBody(req, [&](json::Fields& f) { reading.Read(f); })) {
      return WriteError(res, 400, "Those vitals could not be read.");
    }
    // The visit comes from the path and the staff id from the session, so neither is taken from
    // the body. An error of kind not found answers 404, a conflict 409 with the error's own text.
    d->Respond(res, d->clinical->RecordVitals(req.ctx, *id, MustSession(req)->staff.id, reading),
               [&] { WriteOK(res); });
  };
}

Handler VitalsPendingHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto pending = d->clinical->VitalsPending(req.ctx);
    // The list is read only in the success callback, because a failed Result holds no value to
    // write.
    d->Respond(res, pending.error(), [&] { WriteRecordList(res, "pending", *pending); });
  };
}

Handler VitalsDefaultsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto defaults = d->clinical->VitalsDefaults(req.ctx);
    d->Respond(res, defaults.error(), [&] { WriteRecord(res, 200, *defaults); });
  };
}

Handler SetVitalsDefaultsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::VitalsDefaults body;
    if (DecodeBody(req, [&](json::Fields& f) { body.Read(f); })) {
      return WriteError(res, 400, "That could not be read.");
    }
    // No staff id is passed: the defaults are saved without saying who changed them.
    d->Respond(res, d->clinical->SetVitalsDefaults(req.ctx, body), [&] { WriteOK(res); });
  };
}

}  // namespace corv::http
