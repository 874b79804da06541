// The lab order view (Reads::LabOrder) and its wire form.
#include "service/lab/lab_order.h"

#include "base/json.h"
#include "service/billing/reads.h"
#include "service/clinical/result_values.h"
#include "service/common/age_sex.h"
#include "service/common/errors.h"
#include "store/collect.h"

namespace corv::service {

// A missing token leaves its key out altogether, while an analyte's value and range limits keep
// their keys even when they are unset.
void LabOrderView::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("orderId", order_id).Field("visitId", visit_id);
  if (token) w.Field("token", *token);
  w.Field("patientName", patient_name)
      .Field("ageSex", age_sex)
      .Field("test", test)
      .Field("doctor", doctor)
      .Field("orderedAt", ordered_at)
      .Field("resultType", result_type)
      .Field("paidPaise", paid_paise)
      .Field("receipt", receipt)
      .Field("status", status)
      .Field("verified", verified)
      .Key("analytes")
      .BeginArray();
  for (size_t i = 0; i < analytes.size(); ++i) {
    const ResultValue& v = analytes[i];
    w.BeginObject()
        .Field("analyte", v.analyte)
        .NullableDouble("value", v.value)
        .Field("text", v.text)
        .Field("unit", v.unit)
        .NullableDouble("refLow", v.ref_low)
        .NullableDouble("refHigh", v.ref_high);
    // flags runs beside analytes by position but may be shorter: the blank analyte LabOrder adds
    // has no flag, giving one analyte and no flags, so the index is checked first.
    if (i < flags.size() && !flags[i].empty()) w.Field("flag", flags[i]);
    w.EndObject();
  }
  w.EndArray().Field("remarks", remarks).Key("reports").BeginArray();
  for (const auto& r : reports) r.WriteJSON(w);
  w.EndArray().EndObject();
}

// Builds the view from three reads: the order with its patient, test and bill, then the values
// entered, then the remarks. A failure in either of the first two fails the call.
Result<LabOrderView> Reads::LabOrder(const Ctx& ctx, int64_t order_id) {
  // The visit and patient must exist, but the doctor, rate item and bill are left joins, so an
  // order lacking them still opens with the defaults given here. Columns are read by position
  // below: inserting one shifts all the later numbers.
  auto row = db_->QueryRow(
      ctx,
      "SELECT o.id, o.visit_id, v.token, p.name, p.age_years, p.sex, o.description, COALESCE(s.name, ''), "
      "o.ordered_at, COALESCE(ri.result_type, 'number'), COALESCE(ri.unit, ''), ri.ref_low, ri.ref_high, "
      "COALESCE(ii.amount_paise, 0), COALESCE(i.number, ''), o.status, "
      "EXISTS (SELECT 1 FROM lab_results lr WHERE lr.order_id = o.id AND lr.verified_at IS NOT NULL) "
      "FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id "
      "LEFT JOIN staff s ON s.id = o.ordered_by LEFT JOIN rate_items ri ON ri.id = o.rate_item_id "
      "LEFT JOIN invoice_items ii ON ii.id = o.invoice_item_id LEFT JOIN invoices i ON i.id = ii.invoice_id "
      "WHERE o.id = ?",
      {order_id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return NotFound("order " + std::to_string(order_id));
    return Error::Wrap(row.error(), "reading the order");
  }
  LabOrderView o;
  o.order_id = row->Int(0);
  o.visit_id = row->Int(1);
  o.token = row->OptText(2);
  o.patient_name = row->Text(3);
  o.age_sex = AgeWithSexLetter(row->OptInt(4), row->Text(5));
  o.test = row->Text(6);
  o.doctor = row->Text(7);
  o.ordered_at = TimeText(*row, 8);
  o.result_type = row->Text(9);
  // The amount of this order's own line on the bill, not the bill's total; 0 when the order has no
  // line.
  o.paid_paise = row->Int(13);
  o.receipt = row->Text(14);
  o.status = row->Text(15);
  // True once a result of the order carries a verification time.
  o.verified = row->Bool(16);

  // sort_order sets the order on the screen, and the id settles ties so that it stays the same
  // from one read to the next.
  auto values =
      db_->Query(ctx,
                 "SELECT lv.analyte, lv.value_num, lv.value_text, lv.unit, lv.ref_low, lv.ref_high, lv.flag "
                 "FROM lab_result_values lv JOIN lab_results lr ON lr.id = lv.lab_result_id "
                 "WHERE lr.order_id = ? ORDER BY lv.sort_order, lv.id",
                 {order_id});
  if (!values.ok()) return Error::Wrap(values.error(), "reading existing values");
  o.analytes = store::Collect(*values, [](const store::Row& v) {
    ResultValue rv;
    rv.analyte = v.Text(0);
    rv.value = v.OptDouble(1);
    rv.text = v.Text(2);
    rv.unit = v.Text(3);
    rv.ref_low = v.OptDouble(4);
    rv.ref_high = v.OptDouble(5);
    return rv;
  });
  // A second pass over the same rows, so flags[i] belongs to analytes[i]. Empty flags are pushed
  // too, as skipping one would shift the rest.
  for (const store::Row& v : *values) o.flags.push_back(v.Text(6));

  // Remarks are a nicety of the screen: without them the order still opens.
  if (auto remarks = db_->QueryRow(ctx, "SELECT remarks FROM lab_results WHERE order_id = ?", {order_id});
      remarks.ok()) {
    o.remarks = remarks->Text(0);
  }

  // Nothing entered yet: one blank value named after the test, with the
  // rate card's unit and range, for the bench to fill in.
  if (o.analytes.empty()) {
    // For a test with unit "g/dL" and range 12 to 16, the bench gets one row with the test's name,
    // that unit and range, and no value. It exists only in the answer; nothing is stored.
    ResultValue blank;
    blank.analyte = o.test;
    blank.unit = row->Text(10);
    blank.ref_low = row->OptDouble(11);
    blank.ref_high = row->OptDouble(12);
    o.analytes.push_back(std::move(blank));
  }
  return o;
}

}  // namespace corv::service
