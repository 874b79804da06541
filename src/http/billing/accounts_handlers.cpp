/*
 * Serves the payer accounts and their monthly statements as thin handlers over the accounts
 * service. Each one reads its path, query or body input, makes the service call and passes the
 * error to the shared Respond, whose callback writes the success reply. The results are
 * dereferenced only inside those callbacks or after an ok check, because a failed result holds no
 * value.
 */
#include "http/billing/accounts_handlers.h"

#include "http/reply.h"
#include "service/billing/accounts.h"
#include "service/billing/statements.h"

namespace corv::http {

Handler PayersHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // Only the exact value all=1 passes false and lifts the filter; all=true, or no parameter,
    // passes true.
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
    // Returns early so the statements are not looked up for a payer that could not be loaded. The
    // callback is empty because this path always carries an error.
    if (!payer.ok()) return d->Respond(res, payer.error(), [] {});
    auto statements = d->accounts->Statements(req.ctx, *id);
    d->Respond(res, statements.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("payer");
        payer->WriteJSON(w);
        WriteRecords(w, "statements", *statements);
        w.EndObject();
      });
    });
  };
}

Handler AccountStatementHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That account could not be identified.");
    // A missing or unreadable letterhead becomes 0: "12" gives 12, "abc" gives 0. The month is
    // passed on as path text without being parsed here.
    const int64_t letterhead = ParseInt64(req.Query("letterhead")).value_or(0);
    auto doc = d->accounts->StatementDocument(req.ctx, *id, req.PathValue("month"), letterhead);
    d->Respond(res, doc.error(), [&] { WriteRecord(res, 200, *doc); });
  };
}

Handler AccountReceiptHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    service::AccountReceipt receipt;
    // A bad id short-circuits the test, so the body is not decoded; both failures share one reply.
    if (!id.ok() || DecodeBody(req, [&](json::Fields& f) { receipt.ReadJSON(f); })) {
      return WriteError(res, 400, "That payment could not be read.");
    }
    // The staff member recorded with the payment comes from the session rather than the body, so
    // the route needs a signed-in request.
    auto statement =
        d->accounts->RecordReceipt(req.ctx, *id, req.PathValue("month"), MustSession(req)->staff.id, receipt);
    d->Respond(res, statement.error(), [&] { WriteRecord(res, 200, *statement); });
  };
}

Handler AccountSentHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That account could not be identified.");
    // Takes the month as path text and the staff id from the session, as for a receipt, but reads
    // no body.
    Error err = d->accounts->MarkSent(req.ctx, *id, req.PathValue("month"), MustSession(req)->staff.id);
    d->Respond(res, err, [&] { WriteOK(res); });
  };
}

}  // namespace corv::http
