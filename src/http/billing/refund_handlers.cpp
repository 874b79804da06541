/*
 * Shows what can be refunded on a bill and gives the money back. Both routes first read the refund
 * plan, because the plan tells which till took the money, and the member's role is checked against
 * that till before going further. Giving a refund then settles who approves it, the giver or a
 * second person who proves themselves with a secret, and only then calls the billing service.
 */
#include "http/billing/refund_handlers.h"

#include <optional>

#include "http/reply.h"
#include "service/billing/billing.h"

namespace corv::http {

bool OwnsTill(const domain::Role& role, std::string_view till) {
  // The owner too is held to the two named tills, so an unknown till name gives false for every
  // role.
  if (role == "owner") return till == "reception" || till == "pharmacy";
  return (role == "receptionist" && till == "reception") || (role == "pharmacist" && till == "pharmacy");
}

Handler RefundPlanHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That bill could not be identified.");
    auto plan = d->billing->RefundPlan(req.ctx, *id);
    // The empty lambda is the success branch, which cannot run here because the plan holds an
    // error.
    if (!plan.ok()) return d->Respond(res, plan.error(), [] {});
    if (!OwnsTill(MustSession(req)->staff.role, plan->till)) return WriteError(res, 403, kRefundAtItsTill);
    auto approvers = d->billing->Approvers(req.ctx);
    d->Respond(res, approvers.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("plan");
        plan->WriteJSON(w);
        w.Key("approvers").BeginArray();
        for (const auto& a : *approvers) a.WriteJSON(w);
        w.EndArray().EndObject();
      });
    });
  };
}

Handler RefundHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That bill could not be identified.");
    service::RefundRequest in;
    std::optional<int64_t> approver_id;
    std::string secret;
    Error bad = DecodeBody(req, [&](json::Fields& f) {
      in.ReadJSON(f);
      f.OptInt("approverId", &approver_id).Str("approverSecret", &secret);
    });
    if (bad) return WriteError(res, 400, "That refund could not be read.");

    // The plan is read again here: the till must come from the bill itself, not from the request
    // or an earlier GET.
    auto plan = d->billing->RefundPlan(req.ctx, *id);
    if (!plan.ok()) return d->Respond(res, plan.error(), [] {});
    const domain::Staff& giver = MustSession(req)->staff;
    if (!OwnsTill(giver.role, plan->till)) return WriteError(res, 403, kRefundAtItsTill);

    domain::Staff approver = giver;
    // For a giver with id 7, an approverId that is absent, 0 or 7 leaves the giver as approver and
    // the secret unread. An approverId of 9 must be proved with that person's secret.
    if (approver_id && *approver_id != 0 && *approver_id != giver.id) {
      auto proved =
          d->auth->Approve(req.ctx, *approver_id, secret, req.headers.Get("User-Agent"), d->ClientIP(req));
      if (!proved.ok()) {
        // A lock-out answers with its own text (429); any other failure
        // says only that the secret did not prove the approver.
        const bool locked = proved.error().Is(auth::ErrLockedOut);
        return d->Respond(
            res, proved.error(), [] {}, {},
            locked ? Otherwise{}
                   : Otherwise{403, "That PIN or password is not right for the person approving.",
                               "refund approval refused"});
      }
      approver = *proved;
    }

    auto refund = d->billing->Refund(req.ctx, *id, giver.id, approver, std::move(in));
    d->Respond(res, refund.error(), [&] {
      // The patient comes from the plan read before the refund; the number comes from the new
      // credit note.
      d->LogAccess(req, plan->patient_id, "print", "Refund " + refund->number);
      WriteRecord(res, 200, *refund);
    });
  };
}

}  // namespace corv::http
