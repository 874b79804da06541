#include "service/reports/bill_lines.h"

namespace corv::service {

std::string_view BillLinesView() {
  static constexpr std::string_view kView =
      "(SELECT ii.id AS line_id, ii.invoice_id AS invoice_id, ii.description AS description, "
      "ii.category AS category, ii.rate_item_id AS rate_item_id, ii.qty AS qty, "
      "ii.unit_price_paise AS unit_price_paise, ii.discount_paise AS discount_paise, "
      "ii.amount_paise AS amount_paise, NULL AS part_rate_item_id, 1000000 AS share_ppm "
      "FROM invoice_items ii WHERE ii.package_id IS NULL "
      "UNION ALL "
      "SELECT ii.id, ii.invoice_id, pp.description, pp.category, pp.rate_item_id, ii.qty, "
      "ii.unit_price_paise * pp.share_ppm / 1000000, ii.discount_paise * pp.share_ppm / 1000000, "
      "ii.amount_paise * pp.share_ppm / 1000000, pp.rate_item_id, pp.share_ppm "
      "FROM invoice_items ii JOIN invoice_item_parts pp ON pp.invoice_item_id = ii.id)";
  return kView;
}

}  // namespace corv::service
