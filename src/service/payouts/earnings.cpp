// Payouts: the terms as stored, the earnings query and the earnings summary.
#include <algorithm>

#include "service/payouts/payouts.h"
#include "service/payouts/work.h"
#include "service/reports/bill_lines.h"

namespace corv::service {

namespace {

// The studies or orders (alias x) of the bill line bl, or of its part: a
// package part takes only those of the part's rate item.
std::string OfTheLine(std::string_view x) {
  const std::string a(x);
  return a + ".invoice_item_id = bl.line_id AND (li.package_id IS NULL OR " + a +
         ".rate_item_id = bl.part_rate_item_id)";
}

// The doctor a bill line (or part) belongs to: the radiologist who reported
// its study, else whoever ordered the study, else the doctor (or practising
// staff member) who completed its order, else the doctor (or practising
// staff member) who ordered the order, else the doctor of the bill's visit.
// An order raised by anyone else (a bill raised at the front desk names the
// receptionist as its orderer) falls through to the visit's doctor.
std::string DoctorOfLine() {
  return "COALESCE("
         "(SELECT rs.reported_by FROM radiology_studies rs WHERE " +
         OfTheLine("rs") +
         " AND rs.reporting = 'radiologist' AND rs.reported_by IS NOT NULL ORDER BY rs.id LIMIT 1), "
         "(SELECT rs.ordered_by FROM radiology_studies rs WHERE " +
         OfTheLine("rs") +
         " AND rs.ordered_by IS NOT NULL ORDER BY rs.id LIMIT 1), "
         "(SELECT o.completed_by FROM orders o JOIN staff cs ON cs.id = o.completed_by WHERE " +
         OfTheLine("o") +
         " AND (cs.role = 'doctor' OR cs.practises = 1) ORDER BY o.id LIMIT 1), "
         "(SELECT o.ordered_by FROM orders o JOIN staff os ON os.id = o.ordered_by WHERE " +
         OfTheLine("o") +
         " AND (os.role = 'doctor' OR os.practises = 1) ORDER BY o.id LIMIT 1), "
         "v.doctor_id)";
}

// radiology when a study belongs to the line (or part), else its category.
std::string CategoryOfLine() {
  return "CASE WHEN EXISTS (SELECT 1 FROM radiology_studies rs WHERE " + OfTheLine("rs") +
         ") THEN 'radiology' ELSE bl.category END";
}

// The bill rows and the refund rows; each takes the range of ids from
// WindowBillsSQL or WindowRefundsSQL, the window's start and end, and the
// doctor. Columns as read by ReadWork.
const std::string& BillRowsSQL() {
  static const std::string sql =
      "SELECT bl.line_id, i.id, i.number, p.name, "
      "CASE WHEN i.payer_id IS NULL THEN i.paid_at ELSE am.settled_at END, bl.description, " +
      CategoryOfLine() +
      ", bl.rate_item_id, bl.qty, bl.qty * bl.unit_price_paise, bl.amount_paise, bl.amount_paise, 0 "
      "FROM " +
      std::string(BillLinesView()) +
      " bl JOIN invoice_items li ON li.id = bl.line_id JOIN invoices i ON i.id = bl.invoice_id "
      "JOIN patients p ON p.id = i.patient_id LEFT JOIN visits v ON v.id = i.visit_id "
      "LEFT JOIN account_months am ON i.payer_id IS NOT NULL AND am.payer_id = i.payer_id "
      "AND am.month = i.account_month "
      "WHERE bl.invoice_id BETWEEN ? AND ? AND i.status = 'paid' AND CASE WHEN i.payer_id IS NULL THEN "
      "i.paid_at ELSE am.settled_at END >= ? "
      "AND CASE WHEN i.payer_id IS NULL THEN i.paid_at ELSE am.settled_at END < ? AND " +
      DoctorOfLine() + " = ?";
  return sql;
}

const std::string& RefundRowsSQL() {
  static const std::string sql =
      "SELECT bl.line_id, i.id, r.number, p.name, r.created_at, bl.description, " + CategoryOfLine() +
      ", bl.rate_item_id, bl.qty, bl.qty * bl.unit_price_paise, bl.amount_paise, "
      "0 - ri.amount_paise * bl.share_ppm / 1000000, 1 "
      "FROM refund_items ri JOIN refunds r ON r.id = ri.refund_id "
      "JOIN " +
      std::string(BillLinesView()) +
      " bl ON bl.line_id = ri.invoice_item_id JOIN invoice_items li ON li.id = bl.line_id "
      "JOIN invoices i ON i.id = bl.invoice_id JOIN patients p ON p.id = i.patient_id "
      "LEFT JOIN visits v ON v.id = i.visit_id "
      "WHERE bl.line_id BETWEEN ? AND ? AND r.created_at >= ? AND r.created_at < ? AND " +
      DoctorOfLine() + " = ?";
  return sql;
}

// The lowest and highest id of the bills that count in the window (start
// and end twice), and of the bill lines refunded in it (start and end).
// The earnings queries read the bill-line view only within these ranges, so
// a window reads its own lines rather than every line ever billed.
// (COALESCE keeps SQLite on the paid_at index rather than the payer one.)
constexpr std::string_view kWindowBillsSQL =
    "SELECT MIN(w.id), MAX(w.id) FROM (SELECT id FROM invoices WHERE paid_at >= ? AND paid_at < ? "
    "AND COALESCE(payer_id, 0) = 0 AND status = 'paid' UNION ALL SELECT id FROM invoices "
    "WHERE (payer_id, account_month) IN (SELECT payer_id, month FROM account_months "
    "WHERE settled_at >= ? AND settled_at < ?) AND status = 'paid') w";
constexpr std::string_view kWindowRefundsSQL =
    "SELECT MIN(ri.invoice_item_id), MAX(ri.invoice_item_id) FROM refunds r "
    "JOIN refund_items ri ON ri.refund_id = r.id WHERE r.created_at >= ? AND r.created_at < ?";

PayoutWork ReadWork(const store::Row& row) {
  PayoutWork w;
  w.item_id = row.Int(0);
  w.invoice_id = row.Int(1);
  w.number = row.Text(2);
  w.patient = row.Text(3);
  w.when = row.Instant(4).value_or(Time{});
  w.description = row.Text(5);
  w.category = row.Text(6);
  w.rate_item_id = row.OptInt(7);
  w.qty = row.Int(8);
  w.gross = row.Int(9);
  w.amount = row.Int(10);
  w.money = row.Int(11);
  w.refund = row.Bool(12);
  return w;
}

}  // namespace

Pricing PricingOf(const std::vector<PayoutRule>& versions, const PayoutWork& w) {
  Pricing p;
  p.version = VersionOn(versions, timeutil::LocalDate(w.when).String());
  const PayoutRuleLine* line = LineFor(p.version, w.category, w.rate_item_id);
  if (line != nullptr && line->kind != "none") p.line = line;
  return p;
}

int64_t ShareOf(const PayoutRule& version, const PayoutRuleLine& line, const PayoutWork& w) {
  if (w.amount == 0) return 0;
  // Multiplied out in 128-bit integers before the one division, which
  // truncates toward zero: a whole result stays whole (a part refunded
  // under a share of the full price gives back exactly its part).
  using Wide = __int128;
  Wide num = 0, den = 1;
  if (line.kind == "fixed") {
    num = Wide(line.fixed.value()) * w.qty * w.money;
    den = w.amount;
  } else if (line.kind == "share") {
    num = Wide(w.money) * line.share_bp;
    den = 10000;
    if (version.discounts == "clinic") {
      num *= w.gross;
      den *= w.amount;
    }
  }
  return static_cast<int64_t>(num / den);
}

LineKey LineKeyOf(const PayoutRule& version, const PayoutRuleLine& line, const PayoutWork& w) {
  LineKey k;
  k.basis = BasisText(version, &line);
  k.label = line.rate_item_id ? w.description : std::string(PayoutKindLabel(PayoutKindOf(w.category)));
  k.key = k.label + "|" + k.basis;
  if (w.refund) {
    k.key = "refund|" + k.key;
    k.label = "Refunded: " + k.label;
  }
  return k;
}

Result<std::vector<PayoutRule>> Payouts::RulesFor(const Ctx& ctx, int64_t doctor_id) {
  auto on = db_->On(ctx);
  auto rows = on.Query(
      "SELECT r.id, r.starts_on, r.salaried, r.discounts, r.period, r.tds_bp, r.tds_threshold, r.pan, "
      "COALESCE(s.name, '') FROM payout_rules r LEFT JOIN staff s ON s.id = r.created_by "
      "WHERE r.doctor_id = ? ORDER BY r.starts_on, r.id",
      {doctor_id});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading payout terms");
  std::vector<PayoutRule> versions;
  if (rows->empty()) return versions;
  for (const store::Row& row : *rows) {
    PayoutRule r;
    r.id = row.Int(0);
    r.doctor_id = doctor_id;
    r.starts_on = row.Text(1);
    r.salaried = row.Bool(2);
    r.discounts = row.Text(3);
    r.period = row.Text(4);
    r.tds_bp = row.Int(5);
    r.tds_threshold = domain::Paise(row.Int(6));
    r.pan = row.Text(7);
    r.set = true;
    versions.push_back(std::move(r));
  }
  auto lines = on.Query(
      "SELECT l.rule_id, l.category, l.rate_item_id, COALESCE(ri.name, ''), l.kind, l.share_bp, "
      "l.fixed_paise "
      "FROM payout_rule_lines l JOIN payout_rules r ON r.id = l.rule_id "
      "LEFT JOIN rate_items ri ON ri.id = l.rate_item_id WHERE r.doctor_id = ? ORDER BY l.id",
      {doctor_id});
  if (!lines.ok()) return Error::Wrap(lines.error(), "reading payout terms");
  for (const store::Row& row : *lines) {
    auto v = std::find_if(versions.begin(), versions.end(),
                          [&](const PayoutRule& r) { return r.id == row.Int(0); });
    if (v == versions.end()) continue;
    v->lines.push_back(
        {row.Text(1), row.OptInt(2), row.Text(3), row.Text(4), row.Int(5), domain::Paise(row.Int(6))});
  }
  std::vector<PayoutRuleChange> history;
  for (auto it = rows->end(); it != rows->begin();) {
    --it;
    history.push_back({it->Text(1), it->Text(8)});
  }
  for (PayoutRule& v : versions) v.history = history;
  return versions;
}

Result<std::vector<PayoutWork>> Payouts::Earnings(const Ctx& ctx, int64_t doctor_id, const Date& first,
                                                  const Date& last) {
  const Time start = timeutil::LocalMidnight(first);
  const Time end = timeutil::LocalMidnight(last.Add(0, 0, 1));
  std::vector<PayoutWork> work;
  auto on = db_->On(ctx);
  const struct {
    std::string_view range;
    store::Args range_args;
    const std::string& rows;
  } queries[] = {{kWindowBillsSQL, {start, end, start, end}, BillRowsSQL()},
                 {kWindowRefundsSQL, {start, end}, RefundRowsSQL()}};
  for (const auto& q : queries) {
    auto range = on.QueryRow(q.range, q.range_args);
    if (!range.ok()) return Error::Wrap(range.error(), "reading what a doctor earned");
    if (range->IsNull(0)) continue;
    auto rows = on.Query(q.rows, {range->Int(0), range->Int(1), start, end, doctor_id});
    if (!rows.ok()) return Error::Wrap(rows.error(), "reading what a doctor earned");
    for (const store::Row& row : *rows) work.push_back(ReadWork(row));
  }
  return work;
}

Result<Earned> Payouts::EarnedBetween(const Ctx& ctx, int64_t doctor_id, Time from, Time to) {
  const Date first = timeutil::LocalDate(from);
  const Date last = timeutil::LocalDate(to).Add(0, 0, -1);
  Earned e;
  CORV_ASSIGN_OR_RETURN(std::vector<PayoutRule> versions, RulesFor(ctx, doctor_id));
  e.has_terms = !versions.empty();
  const PayoutRule* at_end = VersionOn(versions, last.String());
  e.salaried = at_end != nullptr && at_end->salaried;
  if (last < first) return e;
  CORV_ASSIGN_OR_RETURN(std::vector<PayoutWork> work, Earnings(ctx, doctor_id, first, last));
  int64_t collected = 0, share = 0;
  for (const PayoutWork& w : work) {
    collected += w.money;
    const Pricing p = PricingOf(versions, w);
    if (p.line != nullptr) share += ShareOf(*p.version, *p.line, w);
  }
  e.collected = domain::Paise(collected);
  e.share = domain::Paise(share);
  return e;
}

}  // namespace corv::service
