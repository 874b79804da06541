/*
 * Settles a bill and reads bills back, turning a request into one call on the billing or reads
 * service and the Result into a JSON record or an error reply. The two list routes differ in how
 * they fill a BillFilter and then share one writer. An id or body that cannot be read answers 400
 * before a service is called.
 */
#include "http/billing/bills_handlers.h"

#include "http/period_query.h"
#include "http/reply.h"
#include "service/billing/billing.h"
#include "service/common/period.h"
#include "service/billing/reads.h"

namespace corv::http {

namespace {

void WriteBills(const DepsPtr& d, Response& res, const Result<service::Bills>& bills) {
  d->Respond(res, bills.error(), [&] { WriteRecord(res, 200, *bills); });
}

}  // namespace

Handler PayInvoiceHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That bill could not be identified.");
    service::PaymentRequest pay;
    // DecodeBody gives an Error that tests true on failure, so this branch is the refusal.
    if (DecodeBody(req, [&](json::Fields& f) { pay.ReadJSON(f); })) {
      return WriteError(res, 400, "That payment could not be read.");
    }
    auto bill = d->billing->MarkPaid(req.ctx, *id, MustSession(req)->staff, pay);
    d->Respond(res, bill.error(), [&] { WriteRecord(res, 200, *bill); });
  };
}

Handler BillsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::BillFilter f;
    // An empty or absent period is the last 30 days.
    f.period = PeriodFrom(req, d->clock->Now(), "30days");
    f.till = req.Query("till");
    f.status = req.Query("status");
    f.search = req.Query("q");
    // Text that does not parse becomes 0, so page=abc reaches ListBills as page 0.
    f.page = ParseInt64(req.Query("page")).value_or(0);
    f.size = ParseInt64(req.Query("size")).value_or(0);
    WriteBills(d, res, d->reads->ListBills(req.ctx, f));
  };
}

Handler PharmacySalesHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::BillFilter f;
    // Of the request only q is used: a till, status or period in the query is ignored, which keeps
    // this list to the pharmacy's own paid bills.
    f.period = service::ResolveDashboardPeriod("30days", "", "", d->clock->Now());
    f.till = "pharmacy";
    f.status = "paid";
    f.search = req.Query("q");
    f.page = 1;
    f.size = 50;
    WriteBills(d, res, d->reads->ListBills(req.ctx, f));
  };
}

Handler InvoiceDetailHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That bill could not be identified.");
    auto detail = d->reads->Invoice(req.ctx, *id);
    d->Respond(res, detail.error(), [&] { WriteRecord(res, 200, *detail); });
  };
}

}  // namespace corv::http
