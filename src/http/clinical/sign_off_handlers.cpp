/*
 * Reads and saves the sign-off switch, lists the reports waiting for a signature and signs
 * results. The switch is read straight from the database through the request's context, while the
 * other routes go through the clinical service and let Respond choose between the success callback
 * and an error reply.
 */
#include "http/clinical/sign_off_handlers.h"

#include "http/reply.h"
#include "service/clinical/clinical.h"

namespace corv::http {

Handler LabSettingsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto on = d->db->On(req.ctx);
    const bool sign_off = service::PathologistSignOff(on);
    WriteJSON(res, 200, [&](json::Writer& w) { w.BeginObject().Field("pathologistSignOff", sign_off).EndObject(); });
  };
}

Handler SaveLabSettingsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    bool on = false;
    // DecodeBody gives a true value on failure, so this branch is the refusal and the setting
    // stays untouched.
    if (DecodeBody(req, [&](json::Fields& f) { f.Bool("pathologistSignOff", &on); })) {
      return WriteError(res, 400, "That could not be read.");
    }
    d->Respond(res, d->clinical->SetPathologistSignOff(req.ctx, on), [&] { WriteOK(res); });
  };
}

Handler ToSignHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // The list is dereferenced only inside the callback, which Respond runs only when there is no
    // error.
    auto reports = d->clinical->ToSign(req.ctx);
    d->Respond(res, reports.error(), [&] { WriteRecordList(res, "reports", *reports); });
  };
}

Handler SignHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    std::vector<int64_t> ids;
    if (DecodeBody(req, [&](json::Fields& f) { f.Ints("resultIds", &ids); })) {
      return WriteError(res, 400, "That could not be read.");
    }
    int64_t count = 0;
    // Passes the whole staff record, not just its id, because the service checks the signer's own
    // mark. MustSession is null without a session, so the route must sit behind RequireAuth. Sign
    // reports its total through count, which is sent only on success.
    Error err = d->clinical->Sign(req.ctx, ids, MustSession(req)->staff, &count);
    d->Respond(res, err, [&] {
      WriteJSON(res, 200, [&](json::Writer& w) { w.BeginObject().Field("signed", count).EndObject(); });
    });
  };
}

}  // namespace corv::http
