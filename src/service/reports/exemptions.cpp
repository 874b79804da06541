// The payment-gate exemption report.
#include "service/reports/exemptions.h"

#include <set>

#include "base/json.h"
#include "service/reports/analytics.h"
#include "service/reports/report_json.h"

namespace corv::service {

void Exemption::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("when", timeutil::RFC3339UTC(when))
      .Field("reason", reason)
      .OptString("note", note)
      .Field("by", by)
      .Field("patient", patient)
      .OptString("token", token)
      .OptString("item", item)
      .Field("billedPaise", billed_paise)
      .Field("paidPaise", paid_paise)
      .EndObject();
}

void ExemptionReport::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  WriteList(w, "exemptions", exemptions);
  w.Field("outstandingPaise", outstanding_paise).EndObject();
}

Result<ExemptionReport> Analytics::Exemptions(const Ctx& ctx) {
  // Staff and orders are LEFT JOINed, so an exemption with no recorded authoriser or order is
  // still listed. The billed and paid sums are worked out per visit, so every exemption of one
  // visit carries the same two amounts.
  auto rows = db_->Query(
      ctx,
      "SELECT g.created_at, g.reason, g.note, s.id, s.name, p.name, COALESCE(v.token, ''), "
      "COALESCE(o.description, ''), "
      "COALESCE((SELECT SUM(b.total_paise) FROM invoices b WHERE b.visit_id = g.visit_id "
      "AND b.status <> 'cancelled'), 0), "
      "COALESCE((SELECT SUM(b.total_paise) FROM invoices b WHERE b.visit_id = g.visit_id AND b.status = "
      "'paid'), "
      "0), g.visit_id "
      "FROM gate_exemptions g JOIN visits v ON v.id = g.visit_id JOIN patients p ON p.id = v.patient_id "
      "LEFT JOIN staff s ON s.id = g.authorised_by LEFT JOIN orders o ON o.id = g.order_id "
      "ORDER BY g.created_at DESC, g.id DESC LIMIT 200");
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading gate exemptions");
  ExemptionReport report;
  // Visits whose debt is already in the total. Without it, a visit with two exemptions would be
  // added twice.
  std::set<int64_t> counted;
  for (const store::Row& r : *rows) {
    auto when = r.Instant(0);
    // One unreadable time fails the whole report rather than dropping the row.
    if (!when) return Error::New("reading a gate exemption: the time " + r.Text(0) + " does not read");
    // Filled by position: the values must stay in the order of Exemption's fields, and the indexes
    // in the order of the SELECT.
    Exemption e{*when,     r.Text(1), r.Text(2), r.OptInt(3) ? r.Text(4) : "the system",
                r.Text(5), r.Text(6), r.Text(7), r.Int(8),
                r.Int(9),  r.Int(10)};
    // A visit billed 50000 and paid 20000 that appears twice adds 30000 once, because the second
    // insert reports false.
    if (counted.insert(e.visit_id).second && e.billed_paise > e.paid_paise) {
      report.outstanding_paise += e.billed_paise - e.paid_paise;
    }
    report.exemptions.push_back(std::move(e));
  }
  return report;
}

}  // namespace corv::service
