/*
 * Serves the health-package catalogue: lists it, saves a package and retires one. Requests go
 * straight to the shared packages service, and its Result or Error decides the reply.
 */
#include "http/billing/package_handlers.h"

#include "http/reply.h"
#include "service/billing/packages.h"

namespace corv::http {

Handler PackagesHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // Only the exact text "1" sets the flag; retired=true counts as absent.
    auto list = d->packages->List(req.ctx, req.Query("retired") == "1");
    d->Respond(res, list.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("packages").BeginArray();
        for (const auto& p : *list) p.WriteJSON(w);
        w.EndArray().EndObject();
      });
    });
  };
}

Handler SavePackageHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::HealthPackage in;
    Error err = DecodeBody(req, [&](json::Fields& f) { in.Read(f); });
    if (err) return WriteError(res, 400, "That package could not be read.");
    // The input is moved away here, so the reply is written from what Save returns.
    auto saved = d->packages->Save(req.ctx, MustSession(req)->staff.id, std::move(in));
    d->Respond(res, saved.error(), [&] { WriteRecord(res, 200, *saved); });
  };
}

Handler RetirePackageHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That package could not be identified.");
    // Retire returns a bare Error with no package to show, so success is a plain OK.
    d->Respond(res, d->packages->Retire(req.ctx, *id), [&] { WriteOK(res); });
  };
}

}  // namespace corv::http
