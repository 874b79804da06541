/*
 * Builds the SQL text with which reports read bill lines and count patients; nothing is run here.
 * Both views join the same two halves with UNION ALL, and the filtered one puts its condition into
 * each half. Filter and column text goes into the SQL as given, so callers pass SQL conditions and
 * column names, not values.
 */
#include "service/reports/bill_lines.h"

#include "domain/records/patient.h"

namespace corv::service {

namespace {

// The view's two halves; the first ends in its WHERE clause, the second in
// its join, so a filter can follow either.
constexpr std::string_view kPlainLines =
    "SELECT ii.id AS line_id, ii.invoice_id AS invoice_id, ii.description AS description, "
    "ii.category AS category, ii.rate_item_id AS rate_item_id, ii.qty AS qty, "
    "ii.unit_price_paise AS unit_price_paise, ii.discount_paise AS discount_paise, "
    "ii.amount_paise AS amount_paise, NULL AS part_rate_item_id, 1000000 AS share_ppm "
    "FROM invoice_items ii WHERE ii.package_id IS NULL";
// Columns match the first half by position, and that half names them. Multiplying comes before
// dividing: 999 at 333333 ppm gives 332, not 0.
constexpr std::string_view kPackageParts =
    "SELECT ii.id, ii.invoice_id, pp.description, pp.category, pp.rate_item_id, ii.qty, "
    "ii.unit_price_paise * pp.share_ppm / 1000000, ii.discount_paise * pp.share_ppm / 1000000, "
    "ii.amount_paise * pp.share_ppm / 1000000, pp.rate_item_id, pp.share_ppm "
    "FROM invoice_items ii JOIN invoice_item_parts pp ON pp.invoice_item_id = ii.id";

}  // namespace

std::string_view BillLinesView() {
  // Static, because the returned view points into this string.
  static const std::string kView =
      "(" + std::string(kPlainLines) + " UNION ALL " + std::string(kPackageParts) + ")";
  return kView;
}

std::string BillLinesWhere(std::string_view line_filter) {
  const std::string f(line_filter);
  return "(" + std::string(kPlainLines) + " AND (" + f + ") UNION ALL " + std::string(kPackageParts) +
         " WHERE (" + f + "))";
}

std::string CountPatients(std::string_view patient_column) {
  const std::string col(patient_column);
  // The counter record becomes NULL, which COUNT(DISTINCT) skips.
  return "COUNT(DISTINCT CASE WHEN " + col + " NOT IN (SELECT cp.id FROM patients cp WHERE cp.code = '" +
         std::string(domain::kCounterPatientCode) + "') THEN " + col + " END)";
}

}  // namespace corv::service
