/*
 * Turns rows of stored bills and bill lines into domain values, reading each column by its
 * position in the matching select list. The readers take only the leading columns, so a query may
 * append its own after them.
 */
#include "service/billing/invoice_rows.h"

#include <vector>

#include "service/billing/math.h"
#include "store/collect.h"

namespace corv::service {

void ReadInvoice(const store::Row& row, domain::Invoice& inv) {
  inv.id = row.Int(0);
  inv.number = row.Text(1);
  inv.patient_id = row.Int(2);
  inv.visit_id = row.OptInt(3);
  inv.status = row.Text(4);
  inv.till = row.Text(5);
  inv.subtotal = domain::Paise(row.Int(6));
  inv.discount = domain::Paise(row.Int(7));
  inv.total = domain::Paise(row.Int(8));
  inv.tax = domain::Paise(row.Int(9));
  inv.refunded = domain::Paise(row.Int(10));
  inv.paid_at = row.Instant(11);
  // A missing creation time becomes the zero Time, while paid_at stays empty to mark a bill not
  // yet paid.
  inv.created_at = row.Instant(12).value_or(Time{});
}

domain::InvoiceItem ReadInvoiceItem(const store::Row& row) {
  domain::InvoiceItem it;
  it.id = row.Int(0);
  it.invoice_id = row.Int(1);
  it.rate_item_id = row.OptInt(2);
  it.description = row.Text(3);
  it.category = row.Text(4);
  it.qty = static_cast<int>(row.Int(5));
  it.unit_price = domain::Paise(row.Int(6));
  it.discount = domain::Paise(row.Int(7));
  it.amount = domain::Paise(row.Int(8));
  it.gst_rate_bp = static_cast<int>(row.Int(9));
  it.gst = domain::Paise(row.Int(10));
  it.is_custom = row.Bool(11);
  it.package_id = row.OptInt(12);
  return it;
}

// Column 0 is the piece's description and column 1 its route, as kLinePartsQuery selects them.
std::string IncludesOf(const store::Rows& parts) {
  return IncludesText(store::Collect(parts, [](const store::Row& p) {
    return PieceName{p.Text(0), p.Text(1)};
  }));
}

}  // namespace corv::service
