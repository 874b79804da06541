/*
 * Builds one request lambda per update route, each holding its own DepsPtr. A lambda calls
 * d->updates, then hands the error and a success writer to d->Respond. Results are dereferenced
 * only inside that writer, so keep *history, pkg-> and *path there.
 */
#include "http/system/update_handlers.h"

#include "base/json.h"
#include "http/reply.h"
#include "service/system/updates.h"

namespace corv::http {

Handler UpdatesHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto history = d->updates->History(req.ctx);
    d->Respond(res, history.error(), [&] {
      // Find is called only inside the success writer; when it gives nothing, "available" is still
      // written, as null.
      auto available = d->updates->Find(req.ctx);
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Field("current", d->updates->version()).Key("history").BeginArray();
        for (const auto& h : *history) h.WriteJSON(w);
        w.EndArray().Key("available");
        if (available) {
          available->WriteJSON(w);
        } else {
          w.Null();
        }
        w.EndObject();
      });
    });
  };
}

Handler ApplyUpdateHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    std::string path;
    // A true result from DecodeBody means failure here: the reply is 400 and Apply is not reached.
    if (DecodeBody(req, [&](json::Fields& f) { f.Str("path", &path); })) {
      return WriteError(res, 400, "That could not be read.");
    }
    auto session = MustSession(req);
    auto pkg = d->updates->Apply(req.ctx, path, session->staff.id);
    const Error& err = pkg.error();
    // Used in the ErrBackupRequired entry alone, and carries the cause along. As a named local it
    // lives until Respond returns.
    const std::string backup_failed = "A backup is required first, and it failed: " + err.message();
    d->Respond(res, err, [&] { WriteJSON(res, 200, [&](json::Writer& w) { pkg->WriteJSON(w); }); },
               {{service::ErrNotGenuine, "That update package is not genuine. It has not been applied."},
                {service::ErrNotAPackage, "That file is not a Corvantile update package."},
                {service::ErrAlreadyInstalled, "That update is already installed."},
                {service::ErrBackupRequired, backup_failed}});
  };
}

Handler RollbackUpdateHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto session = MustSession(req);
    auto path = d->updates->Rollback(req.ctx, session->staff.id);
    d->Respond(res, path.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) { w.BeginObject().Field("backupPath", *path).EndObject(); });
    });
  };
}

}  // namespace corv::http
