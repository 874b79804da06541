/*
 * Serialises an invoice and its lines into one JSON object through a single writer that the
 * invoice passes on to each line. Totals and line amounts are copied from the fields as they
 * stand, with no sums made or checked here.
 */
#include "domain/records/invoice.h"

#include "base/json.h"

namespace corv::domain {

using timeutil::RFC3339UTC;

void InvoiceItem::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("invoiceId", invoice_id)
      .OptInt("rateItemId", rate_item_id)
      .Field("description", description)
      .Field("category", category)
      .Field("qty", qty)
      .Field("unitPricePaise", unit_price.value())
      .Field("discountPaise", discount.value())
      .Field("amountPaise", amount.value())
      .Field("gstRateBp", gst_rate_bp)
      .Field("gstPaise", gst.value())
      .Field("isCustom", is_custom)
      .OptInt("packageId", package_id)
      .OptString("includes", includes)
      .EndObject();
}

void Invoice::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("number", number)
      .Field("patientId", patient_id)
      .OptInt("visitId", visit_id)
      .Field("status", status)
      .Field("till", till)
      .Field("subtotalPaise", subtotal.value())
      .Field("discountPaise", discount.value())
      .Field("totalPaise", total.value())
      .Field("taxPaise", tax.value())
      .Field("refundedPaise", refunded.value());
  // Key, array start, lines and array end belong together inside this test, so an empty vector
  // leaves neither a dangling key nor an empty array.
  if (!items.empty()) {
    w.Key("items").BeginArray();
    for (const auto& i : items) i.WriteJSON(w);
    w.EndArray();
  }
  // Absent paid_at drops the key; createdAt follows in either case.
  if (paid_at) w.Field("paidAt", RFC3339UTC(*paid_at));
  w.Field("createdAt", RFC3339UTC(created_at)).EndObject();
}

}  // namespace corv::domain
