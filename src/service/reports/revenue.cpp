// The revenue report, its items and its payments.
#include "service/reports/revenue.h"

#include "base/json.h"
#include "domain/lookup.h"
#include "service/billing/payment.h"
#include "service/common/errors.h"
#include "service/reports/analytics.h"
#include "service/reports/bill_lines.h"
#include "service/reports/report_json.h"

namespace corv::service {

namespace {

// 1 for a row of the bill-line view `bl` whose rate item is an X-ray or
// ultrasound (it has a modality), else 0: radiology's own source, whatever
// the item's category.
constexpr std::string_view kScan =
    "CASE WHEN EXISTS (SELECT 1 FROM rate_items rr WHERE rr.id = bl.rate_item_id AND rr.modality <> '') "
    "THEN 1 ELSE 0 END";

// Bills paid in the period: two arguments, the period's bounds.
constexpr std::string_view kPaidIn = "i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ?";

// The text holds two placeholders, so each query that embeds it must bind the period's bounds at
// the matching place in its arguments.
std::string PaidBillIDs() { return "SELECT i.id FROM invoices i WHERE " + std::string(kPaidIn); }

// The batch cost of what was dispensed against the line `line`.
std::string DispensedCost(std::string_view line) {
  // A subquery tied to the outer row through `line`, which must be a column name of the enclosing
  // query and not a value. A line with nothing dispensed costs 0.
  return "COALESCE((SELECT SUM(d.qty * b.cost_paise) FROM dispenses d JOIN medicine_batches b ON b.id = "
         "d.batch_id WHERE d.invoice_item_id = " +
         std::string(line) + "), 0)";
}

}  // namespace

// The scan test comes first, so a line with a modality is radiology even if its category is
// another source's. The result is a literal or the table's own key, never the argument, since
// RevenueOf keeps it as a map key after the row's text is gone.
std::string_view SourceOfLine(std::string_view category, bool scan) {
  if (scan) return "radiology";
  if (category == "medicine" || category == "consumable") return "pharmacy";
  for (std::string_view key : domain::RevenueSources()) {
    // pharmacy and radiology are sources reached only through the tests above. A line whose
    // category is literally one of those words goes to "other".
    if (key == category && key != "pharmacy" && key != "radiology") return key;
  }
  return "other";
}

void SourceRow::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("source", source)
      .Field("label", label)
      .Field("amountPaise", amount_paise)
      .Field("percent", percent)
      .EndObject();
}

void NamedAmount::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("name", name).Field("amountPaise", amount_paise).Field("count", count).EndObject();
}

void ItemRow::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("description", description)
      .Field("qty", qty)
      .Field("grossPaise", gross_paise)
      .Field("discountPaise", discount_paise)
      .Field("netPaise", net_paise)
      .Field("costPaise", cost_paise)
      .Field("marginPaise", margin_paise)
      .EndObject();
}

void PaymentRow::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("invoiceId", invoice_id)
      .Field("time", timeutil::RFC3339UTC(paid_at))
      .Field("number", number)
      .Field("patientName", patient_name)
      .Field("items", items)
      .Field("discountPaise", discount_paise)
      .Field("mode", mode)
      .Field("collectedBy", collected_by)
      .Field("amountPaise", amount_paise)
      .EndObject();
}

void Revenue::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("period");
  period.WriteJSON(w);
  w.Field("collectedPaise", collected_paise)
      .Field("patients", patients)
      .Field("discountsPaise", discounts_paise)
      .Field("outstandingPaise", outstanding_paise)
      .Field("outstandingCount", outstanding_count)
      .Field("refundedPaise", refunded_paise)
      .Field("refundCount", refund_count)
      .Field("keptPaise", kept_paise);
  WriteList(w, "sources", sources);
  w.Key("byMode").BeginObject();
  // by_mode is a sorted map, so the modes come out in alphabetical order, and only modes that had
  // payments appear.
  for (const auto& [mode, paise] : by_mode) w.Field(mode, paise);
  w.EndObject();
  WriteList(w, "byDoctor", by_doctor);
  WriteList(w, "byTill", by_till);
  WriteList(w, "payments", payments);
  w.Field("pharmacyRevenuePaise", pharmacy_revenue_paise)
      .Field("pharmacyCostPaise", pharmacy_cost_paise)
      .Field("pharmacyMarginPaise", pharmacy_margin_paise)
      .EndObject();
}

Result<Revenue> Analytics::RevenueFor(const Ctx& ctx, const Period& period) {
  return RevenueOf(ctx, period, true);
}

// Runs one query per section and stops at the first that fails, so no half-filled report is
// returned. The sections use different dates: bills count by when they were paid, refunds and
// payments by when they were created, and outstanding bills by status alone. Figures from
// different sections therefore need not add up to each other.
Result<Revenue> Analytics::RevenueOf(const Ctx& ctx, const Period& period, bool with_payments) {
  Revenue rev;
  rev.period = period;
  const auto [from, to] = period.Args();
  const store::Args paid{from, to};
  auto on = db_->On(ctx);
  const std::string paid_in(kPaidIn);

  {
    auto r = on.QueryRow(
        "SELECT COALESCE(SUM(i.total_paise), 0), " + CountPatients("i.patient_id") +
            " FROM invoices i WHERE " + paid_in,
        paid);
    if (!r.ok()) return Error::Wrap(r.error(), "reading collections");
    rev.collected_paise = r->Int(0);
    rev.patients = r->Int(1);
  }
  {
    // Discounts are dated by their bill's payment, not by when they were given, so they cover the
    // same bills as the collected amount.
    auto r = on.QueryRow(
        "SELECT COALESCE(SUM(dc.amount_paise), 0) FROM discounts dc JOIN invoices i ON i.id = dc.invoice_id "
        "WHERE " +
            paid_in,
        paid);
    if (!r.ok()) return Error::Wrap(r.error(), "reading discounts");
    rev.discounts_paise = r->Int(0);
  }
  {
    // Refunds count on their own date, including those for bills paid in an earlier period.
    auto r = on.QueryRow(
        "SELECT COALESCE(SUM(amount_paise), 0), COUNT(*) FROM refunds WHERE created_at >= ? AND created_at < "
        "?",
        paid);
    if (!r.ok()) return Error::Wrap(r.error(), "reading refunds");
    rev.refunded_paise = r->Int(0);
    rev.refund_count = r->Int(1);
  }
  // Can fall below 0: 100000 collected and 120000 refunded, partly for older bills, keeps -20000.
  rev.kept_paise = rev.collected_paise - rev.refunded_paise;
  {
    auto r = on.QueryRow(
        "SELECT COALESCE(SUM(total_paise), 0), COUNT(*) FROM invoices WHERE status IN ('pending_payment', "
        "'due')");
    if (!r.ok()) return Error::Wrap(r.error(), "reading outstanding");
    rev.outstanding_paise = r->Int(0);
    rev.outstanding_count = r->Int(1);
  }

  // Net amount per source: the next query adds sales and the one after it subtracts refunds, with
  // total following both.
  std::map<std::string_view, int64_t> by_source;
  int64_t total = 0;
  {
    // The condition has one pair of placeholders but the bounds are bound twice for
    // BillLinesWhere; the refund query below does the same and adds a third pair for its outer
    // WHERE. The 2 in GROUP BY is the scan flag, which keeps scans apart from other lines of the
    // same category.
    auto rows =
        on.Query("SELECT bl.category, " + std::string(kScan) + ", SUM(bl.amount_paise) FROM " +
                     BillLinesWhere("ii.invoice_id IN (" + PaidBillIDs() + ")") + " bl GROUP BY bl.category, 2",
                 {from, to, from, to});
    if (!rows.ok()) return Error::Wrap(rows.error(), "reading revenue by category");
    for (const store::Row& r : *rows) {
      // Adds rather than assigns because several groups can share a source: medicine 40000 and
      // consumable 10000 make pharmacy 50000.
      by_source[SourceOfLine(r.Text(0), r.Int(1) != 0)] += r.Int(2);
      total += r.Int(2);
    }
  }
  {
    // A refunded line can be split over several rows of the view, each taking its share in
    // millionths: 10000 refunded at a share of 250000 puts 2500 on that row. The refund dates are
    // tested twice: inside to pick the lines, outside because a picked line may also have refunds
    // from other periods.
    auto rows = on.Query(
        "SELECT bl.category, " + std::string(kScan) +
            ", SUM(ri.amount_paise * bl.share_ppm / 1000000) FROM refund_items ri "
            "JOIN refunds r ON r.id = ri.refund_id JOIN " +
            BillLinesWhere(
                "ii.id IN (SELECT ri2.invoice_item_id FROM refund_items ri2 JOIN refunds r2 ON r2.id = "
                "ri2.refund_id WHERE r2.created_at >= ? AND r2.created_at < ?)") +
            " bl ON bl.line_id = ri.invoice_item_id WHERE r.created_at >= ? AND r.created_at < ? "
            "GROUP BY bl.category, 2",
        {from, to, from, to, from, to});
    if (!rows.ok()) return Error::Wrap(rows.error(), "reading refunds by category");
    for (const store::Row& r : *rows) {
      by_source[SourceOfLine(r.Text(0), r.Int(1) != 0)] -= r.Int(2);
      total -= r.Int(2);
    }
  }
  // Walks the table of sources so the rows keep its order. A source with no sales, or whose
  // refunds reach its sales, gets no row.
  for (std::string_view key : domain::RevenueSources()) {
    int64_t amount = by_source[key];
    if (amount <= 0) continue;
    // 30000 out of a total of 120000 is 25. The test on total avoids dividing by zero or by a
    // negative total.
    double percent = total > 0 ? static_cast<double>(amount) / static_cast<double>(total) * 100 : 0;
    rev.sources.push_back(
        SourceRow{std::string(key), std::string(domain::RevenueSourceLabel(key)), amount, percent});
    // Taken after refunds; it stays 0 when pharmacy gets no row.
    if (key == "pharmacy") rev.pharmacy_revenue_paise = amount;
  }

  {
    // Selected by the payment's creation time, with the bill required to be paid by now.
    auto rows = on.Query(
        "SELECT p.mode, SUM(p.amount_paise) FROM payments p JOIN invoices i ON i.id = p.invoice_id "
        "WHERE p.created_at >= ? AND p.created_at < ? AND i.status = 'paid' GROUP BY p.mode",
        paid);
    if (!rows.ok()) return Error::Wrap(rows.error(), "reading payment modes");
    for (const store::Row& r : *rows) rev.by_mode[r.Text(0)] = r.Int(1);
  }
  {
    // The LEFT JOINs keep bills with no visit or no doctor. They share one group with a null staff
    // id, so the rows still cover all the bills in the collected amount.
    auto rows = on.Query(
        "SELECT s.id, s.name, SUM(i.total_paise), " + CountPatients("i.patient_id") +
            " FROM invoices i LEFT JOIN visits v ON v.id = i.visit_id LEFT JOIN staff s ON s.id = "
            "v.doctor_id WHERE " +
            paid_in + " GROUP BY s.id, s.name ORDER BY 3 DESC, 2",
        paid);
    if (!rows.ok()) return Error::Wrap(rows.error(), "reading revenue by doctor");
    for (const store::Row& r : *rows) {
      // Tests the id and not the name, since a null id is what marks the group without a doctor.
      rev.by_doctor.push_back(NamedAmount{r.OptInt(0) ? r.Text(1) : "Registration only", r.Int(2), r.Int(3)});
    }
  }
  {
    // Sums the payments themselves, not bill totals, and leaves out mode 'account'. The till
    // expression has to be repeated in GROUP BY exactly as selected. Unlike the payment modes
    // above, the bill's status is not tested.
    auto rows = on.Query(
        "SELECT s.id, s.name, " + PaymentTillSQL("p", "i") + ", SUM(p.amount_paise), COUNT(*) FROM payments p "
        "JOIN invoices i ON i.id = p.invoice_id LEFT JOIN staff s ON s.id = p.collected_by "
        "WHERE p.created_at >= ? AND p.created_at < ? AND p.mode <> 'account' "
        "GROUP BY s.id, s.name, " + PaymentTillSQL("p", "i") + " ORDER BY 4 DESC, 2, 3",
        paid);
    if (!rows.ok()) return Error::Wrap(rows.error(), "reading tills");
    for (const store::Row& r : *rows) {
      std::string name = r.OptInt(0) ? r.Text(1) : "Unknown";
      rev.by_till.push_back(NamedAmount{name + " — " + r.Text(2), r.Int(3), r.Int(4)});
    }
  }
  {
    // Cost follows the batch each item was dispensed from, so one medicine can enter at several
    // prices. Only dispenses tied to a line of a bill paid in the period count.
    auto r = on.QueryRow(
        "SELECT COALESCE(SUM(d.qty * b.cost_paise), 0) FROM dispenses d "
        "JOIN medicine_batches b ON b.id = d.batch_id JOIN invoice_items ii ON ii.id = d.invoice_item_id "
        "WHERE ii.invoice_id IN (" +
            PaidBillIDs() + ")",
        paid);
    if (!r.ok()) return Error::Wrap(r.error(), "reading cost of goods sold");
    rev.pharmacy_cost_paise = r->Int(0);
  }
  // Needs both figures set above: revenue 50000 less cost 32000 leaves 18000. It is negative when
  // the cost is higher.
  rev.pharmacy_margin_paise = rev.pharmacy_revenue_paise - rev.pharmacy_cost_paise;

  if (with_payments) {
    // The empty item asks for bills whatever their lines. A failure here fails the whole report.
    CORV_ASSIGN_OR_RETURN(rev.payments, Payments(ctx, "", period));
  }
  return rev;
}

// Turns the source back into the line categories that SourceOfLine would send to it, then sums the
// paid lines by description. Refunds are not subtracted, so the list can add up to more than the
// source's row in the revenue report.
Result<std::vector<ItemRow>> Analytics::Items(const Ctx& ctx, std::string_view source, const Period& period) {
  std::vector<std::string> categories;
  if (source == "pharmacy") {
    categories = {"medicine", "consumable"};
  } else if (source == "radiology") {
    // Every category: the rate item's modality decides.
  } else if (source != "other" && SourceOfLine(source, false) == source) {
    // Reached only by a category that is its own source. "medicine" maps to "pharmacy", so it is
    // refused as not found, and so is "other", which has no fixed list of categories.
    categories = {std::string(source)};
  } else {
    return ErrNotFound;
  }
  const auto [from, to] = period.Args();
  // The view's placeholders come first in the text, so the bounds must precede the categories
  // appended below.
  store::Args args{from, to, from, to};
  // Scans are shut out of every other source's list, just as SourceOfLine tests them first;
  // otherwise a scan could show under two sources.
  std::string where = std::string(kScan) + (source == "radiology" ? " = 1" : " = 0");
  if (!categories.empty()) {
    std::string in;
    for (const std::string& c : categories) {
      in += in.empty() ? "?" : ", ?";
      // Adds one argument per placeholder, in the same order: pharmacy gives IN (?, ?) with
      // medicine and then consumable.
      args.emplace_back(c);
    }
    where += " AND bl.category IN (" + in + ")";
  }
  // Lines are merged by description alone, so the same text sold at two prices is one row: 2 at
  // 500 and 1 at 600 give quantity 3 and gross 1600. Best net sales come first.
  auto rows = db_->Query(
      ctx,
      "SELECT bl.description, SUM(bl.qty), SUM(bl.qty * bl.unit_price_paise), SUM(bl.discount_paise), "
      "SUM(bl.amount_paise), SUM(" +
          DispensedCost("bl.line_id") + ") FROM " +
          BillLinesWhere("ii.invoice_id IN (" + PaidBillIDs() + ")") + " bl WHERE " + where +
          " GROUP BY bl.description ORDER BY 5 DESC, 1",
      args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading items for " + std::string(source));
  std::vector<ItemRow> items;
  for (const store::Row& r : *rows) {
    ItemRow it{r.Text(0), r.Int(1), r.Int(2), r.Int(3), r.Int(4), r.Int(5), 0};
    // Net 50000 with cost 32000 gives 18000. With no cost the margin stays 0 instead of showing
    // the whole net amount as margin.
    if (it.cost_paise > 0) it.margin_paise = it.net_paise - it.cost_paise;
    items.push_back(std::move(it));
  }
  return items;
}

// Gives a row per payment, not per bill: a bill with two payments appears twice, each time with
// the bill's full total, so the amounts must not be summed as takings. The outer limit caps the
// rows at 200 as well, so split payments can leave fewer than 200 bills in the list.
Result<std::vector<PaymentRow>> Analytics::Payments(const Ctx& ctx, std::string_view item,
                                                    const Period& period) {
  const auto [from, to] = period.Args();
  store::Args args{from, to};
  std::string only;
  if (!item.empty()) {
    // EXISTS rather than a join, so a bill with the same description on two lines is chosen once.
    // Its placeholder follows the period's two, matching the order of args.
    only = " AND EXISTS (SELECT 1 FROM invoice_items x WHERE x.invoice_id = i.id AND x.description = ?)";
    args.emplace_back(std::string(item));
  }
  // The newest 200 bills are chosen first, so the line descriptions are
  // gathered for those alone.
  auto rows = db_->Query(
      ctx,
      "SELECT i.id, i.paid_at, i.number, pt.name, COALESCE((SELECT GROUP_CONCAT(l.description, ', ') FROM "
      "(SELECT ii.description FROM invoice_items ii WHERE ii.invoice_id = i.id ORDER BY ii.id) l), ''), "
      "i.discount_paise, COALESCE(pm.mode, ''), COALESCE(s.name, ''), i.total_paise "
      "FROM (SELECT i.id FROM invoices i WHERE " +
          std::string(kPaidIn) + only +
          " ORDER BY i.paid_at DESC, i.id DESC LIMIT 200) newest "
          "JOIN invoices i ON i.id = newest.id JOIN patients pt ON pt.id = i.patient_id "
          "LEFT JOIN payments pm ON pm.invoice_id = i.id LEFT JOIN staff s ON s.id = pm.collected_by "
          "ORDER BY i.paid_at DESC, i.id DESC, pm.id LIMIT 200",
      args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading payments");
  std::vector<PaymentRow> out;
  for (const store::Row& r : *rows) {
    auto at = r.Instant(1);
    // A paid time that cannot be read fails the whole list, and with it a revenue report that
    // asked for payments.
    if (!at) return Error::New("reading a payment: the paid time " + r.Text(1) + " does not read");
    // Filled by position, so the SELECT's columns and PaymentRow's fields must keep the same
    // order.
    out.push_back(
        PaymentRow{r.Int(0), *at, r.Text(2), r.Text(3), r.Text(4), r.Int(5), r.Text(6), r.Text(7), r.Int(8)});
  }
  return out;
}

}  // namespace corv::service
