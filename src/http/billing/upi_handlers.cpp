/*
 * Reads and saves the UPI settings and offers a bill's UPI payment as JSON or as a QR picture.
 * Both bill routes start from the same UPIFor result, so the picture and the JSON describe the
 * same payment unless a part amount is asked for.
 */
#include "http/billing/upi_handlers.h"

#include "http/reply.h"
#include "service/billing/billing.h"
#include "upi/upi.h"

namespace corv::http {

Handler UPISettingsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto s = d->billing->UPISettings(req.ctx);
    d->Respond(res, s.error(), [&] { WriteRecord(res, 200, *s); });
  };
}

Handler SaveUPISettingsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::UPISettings s;
    if (DecodeBody(req, [&](json::Fields& f) { s.ReadJSON(f); })) {
      return WriteError(res, 400, "Those settings could not be read.");
    }
    Error err = d->billing->SetUPISettings(req.ctx, s.id, s.payee);
    d->Respond(res, err, [&] { WriteOK(res); });
  };
}

Handler InvoiceUPIHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That bill could not be identified.");
    auto pay = d->billing->UPIFor(req.ctx, *id);
    // Having no UPI id set, or nothing left to pay, is an ordinary state of a bill, so it answers
    // 200 with available false and the reason. Other errors go through Respond below.
    if (!pay.ok() && (pay.error().Is(service::ErrNoUPIID) || pay.error().Is(service::ErrNothingOwed))) {
      return WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Field("available", false).Field("reason", pay.error().message()).EndObject();
      });
    }
    d->Respond(res, pay.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Field("available", true).Key("payment");
        pay->WriteJSON(w);
        w.EndObject();
      });
    });
  };
}

Handler InvoiceUPIQRHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That bill could not be identified.");
    auto pay = d->billing->UPIFor(req.ctx, *id);
    // A picture has no place for a reason, so here those two cases are error replies as well.
    if (!pay.ok()) return d->Respond(res, pay.error(), [] {});
    std::string link = pay->link;
    // With 500 owed, amount=200 builds a new link for 200. An amount of 0, 500 or 600, or one that
    // is not a number, keeps the link for the full sum.
    if (auto part = ParseInt64(req.Query("amount")); part && *part > 0 && *part < pay->amount.value()) {
      link = upi::Link(pay->id, pay->payee, *part, pay->number);
    }
    auto svg = upi::SVG(link);
    d->Respond(res, svg.error(), [&] {
      res.status = 200;
      res.headers.Set("Content-Type", "image/svg+xml");
      // The amount owed can change between requests, so a stored picture could ask for an outdated
      // sum.
      res.headers.Set("Cache-Control", "no-store");
      res.body = std::move(*svg);
    });
  };
}

}  // namespace corv::http
