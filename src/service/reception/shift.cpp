// The reception till's shift summary: today's takings, refunds, drawer and
// registrations, read one figure at a time (nothing is written).
#include "base/json.h"
#include "service/billing/payment.h"
#include "service/reception/reception.h"
#include "store/collect.h"

namespace corv::service {

namespace {

// The most receipts the summary lists.
constexpr int64_t kRecentReceipts = 25;

}  // namespace

void ShiftSummary::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("collectedPaise", collected_paise)
      .Field("collectedByYouPaise", collected_by_you_paise)
      .Field("payments", payments)
      .Field("registered", registered)
      .Field("tokens", tokens)
      .Field("outstandingPaise", outstanding_paise)
      .Key("byMode")
      .BeginObject();
  for (const auto& [mode, paise] : by_mode) w.Field(mode, paise);
  w.EndObject();
  // An empty list is written as null, not as an empty array, so readers must accept both forms.
  // The byMode object above is different: it is written even when it has no entries.
  auto receipts = [&](std::string_view key, const std::vector<PendingPayment>& rows) {
    w.Key(key);
    if (rows.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const PendingPayment& p : rows) p.WriteJSON(w);
    w.EndArray();
  };
  receipts("recent", recent);
  w.Field("refundedPaise", refunded_paise)
      .Field("refunds", refunds)
      .Field("cashRefundedPaise", cash_refunded_paise)
      .Field("drawerPaise", drawer_paise);
  receipts("yourRecent", your_recent);
  w.EndObject();
}

// Gathers the figures with separate queries outside a transaction, so a payment made while it runs
// may show in a later figure and not in an earlier one. The first failing query ends the summary
// with an error, and no partial result is returned.
Result<ShiftSummary> Reception::Shift(const Ctx& ctx, int64_t staff_id) {
  const Date today = timeutil::LocalDate(clock_.Now());
  // The day runs from local midnight up to, but not including, the next one, so a payment at
  // exactly midnight counts for the new day only. The end is taken from the next date rather than
  // by adding 24 hours, which holds on days when the clock changes.
  const std::string from = store::SQLTime(timeutil::LocalMidnight(today));
  const std::string to = store::SQLTime(timeutil::LocalMidnight(today.Add(0, 0, 1)));
  // Today's payments taken at the reception (a pharmacy bill paid at the
  // desk included: its cash is in this drawer), and those of them taken as
  // money.
  const std::string payments = "FROM payments pay JOIN invoices i ON i.id = pay.invoice_id ";
  const std::string todays =
      "WHERE " + PaymentTillSQL("pay", "i") + " = 'reception' AND pay.created_at >= ? AND pay.created_at < ?";
  // Account payments bring in no money at the desk, so the totals leave them out while the mode
  // list and the receipts keep them. With 300 in cash and 200 on account, collected_paise is 300
  // but by_mode adds up to 500.
  const std::string taken = payments + todays + " AND pay.mode <> 'account'";
  ShiftSummary s;

  // SUM over no rows is null, so COALESCE turns a day without payments into 0. Refunds are not
  // taken off here; they are reported as their own figure.
  auto collected =
      db_->QueryRow(ctx, "SELECT COALESCE(SUM(pay.amount_paise), 0), COUNT(*) " + taken, {from, to});
  if (!collected.ok()) return Error::Wrap(collected.error(), "reading today's collections");
  s.collected_paise = collected->Int(0);
  s.payments = collected->Int(1);

  // The staff id must come last in the arguments because its condition is appended after the two
  // time bounds.
  auto yours =
      db_->QueryRow(ctx, "SELECT COALESCE(SUM(pay.amount_paise), 0) " + taken + " AND pay.collected_by = ?",
                    {from, to, staff_id});
  if (!yours.ok()) return Error::Wrap(yours.error(), "reading your own collections");
  s.collected_by_you_paise = yours->Int(0);

  // COUNT(token) skips nulls, so the second figure counts only visits that have a token: 12 visits
  // of which 9 have one give 12 and 9. Both go by token date, not by the time of arrival.
  auto visits =
      db_->QueryRow(ctx, "SELECT COUNT(*), COUNT(token) FROM visits WHERE token_date = ?", {today.String()});
  if (!visits.ok()) return Error::Wrap(visits.error(), "reading today's registrations");
  s.registered = visits->Int(0);
  s.tokens = visits->Int(1);

  // Has no date bound, unlike the takings: bills left unpaid on earlier days are included.
  auto owed = db_->QueryRow(ctx,
                            "SELECT COALESCE(SUM(total_paise), 0) FROM invoices WHERE till = 'reception' "
                            "AND status IN ('pending_payment', 'due')");
  if (!owed.ok()) return Error::Wrap(owed.error(), "reading what is still owed");
  s.outstanding_paise = owed->Int(0);

  auto modes = db_->Query(
      ctx, "SELECT pay.mode, COALESCE(SUM(pay.amount_paise), 0) " + payments + todays + " GROUP BY pay.mode",
      {from, to});
  if (!modes.ok()) return Error::Wrap(modes.error(), "reading payment modes");
  for (const store::Row& r : *modes) s.by_mode[r.Text(0)] = r.Int(1);

  // One pass gives the total, the count and the cash part, since only cash refunds come out of the
  // drawer. They are picked by the refund's own day, whichever day the payment was made.
  auto refunds = db_->QueryRow(ctx,
                               "SELECT COALESCE(SUM(amount_paise), 0), COUNT(*), "
                               "COALESCE(SUM(CASE WHEN mode = 'cash' THEN amount_paise ELSE 0 END), 0) "
                               "FROM refunds WHERE till = 'reception' AND created_at >= ? AND created_at < ?",
                               {from, to});
  if (!refunds.ok()) return Error::Wrap(refunds.error(), "reading today's refunds");
  s.refunded_paise = refunds->Int(0);
  s.refunds = refunds->Int(1);
  s.cash_refunded_paise = refunds->Int(2);

  auto cash = s.by_mode.find("cash");
  // Cash taken less cash refunded: 5000 in and 1200 back leaves 3800. It goes below zero when the
  // day's cash refunds exceed its cash takings, as with a refund of an earlier day's bill. A day
  // without cash has no "cash" entry, hence the 0.
  s.drawer_paise = (cash == s.by_mode.end() ? 0 : cash->second) - s.cash_refunded_paise;

  // The till's receipts, or with by those one member took, each under the
  // till that holds its money (the reception's, a pharmacy bill's too).
  auto receipts = [&](std::string_view by, store::Args args) -> Result<std::vector<PendingPayment>> {
    auto rows = db_->Query(
        ctx,
        "SELECT i.id, i.number, p.name, v.token, i.total_paise, " + MoneyTillSQL("i") +
            ", COALESCE((SELECT GROUP_CONCAT(ii.description, ', ') FROM invoice_items ii "
            "WHERE ii.invoice_id = i.id), '') " +
            payments + "JOIN patients p ON p.id = i.patient_id LEFT JOIN visits v ON v.id = i.visit_id " +
            todays + std::string(by) + " ORDER BY i.id DESC, pay.id DESC LIMIT " +
            std::to_string(kRecentReceipts),
        std::move(args));
    if (!rows.ok()) return Error::Wrap(rows.error(), "reading today's receipts");
    // ScanPending reads the columns by the order of the SELECT above, so the two must change
    // together.
    return store::Collect(*rows, ScanPending);
  };
  CORV_ASSIGN_OR_RETURN(s.recent, receipts("", {from, to}));
  CORV_ASSIGN_OR_RETURN(s.your_recent, receipts(" AND pay.collected_by = ?", {from, to, staff_id}));
  return s;
}

}  // namespace corv::service
