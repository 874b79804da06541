#include "http/billing/accounts_handlers.h"

#include "http/reply.h"
#include "service/billing/accounts.h"

namespace corv::http {

Handler PayersHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto payers = d->accounts->Payers(req.ctx, req.Query("all") != "1");
    d->Respond(res, payers.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("payers").BeginArray();
        for (const auto& p : *payers) p.WriteJSON(w);
        w.EndArray().EndObject();
      });
    });
  };
}

Handler SavePayerHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::Payer p;
    if (DecodeBody(req, [&](json::Fields& f) { p.ReadJSON(f); })) {
      return WriteError(res, 400, "That account could not be read.");
    }
    auto saved = d->accounts->SavePayer(req.ctx, p);
    d->Respond(res, saved.error(), [&] { WriteRecord(res, 200, *saved); });
  };
}

Handler PayerHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That account could not be identified.");
    auto payer = d->accounts->GetPayer(req.ctx, *id);
    d->Respond(res, payer.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("payer");
        payer->WriteJSON(w);
        w.Key("statements").BeginArray().EndArray().EndObject();
      });
    });
  };
}

}  // namespace corv::http
