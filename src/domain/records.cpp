/*
 * Serialises staff, patients, visits, rate items and invoices, each as one JSON object written
 * straight into the caller's writer. Keys appear in the order of the calls, so moving a line
 * changes the output. Optional values go through the Opt calls or an explicit presence test, which
 * leave the key out, while plain Field calls keep theirs even for an empty or false value. An
 * invoice nests its lines by passing the same writer on to them.
 */
#include "domain/records.h"

#include "base/json.h"

namespace corv::domain {

using timeutil::RFC3339UTC;

void Staff::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("name", name)
      .Field("role", role)
      .OptString("speciality", speciality)
      .OptString("qualifications", qualifications)
      .OptString("councilRegNo", council_reg_no)
      .Field("discountCapPercent", discount_cap_percent)
      .Field("canApproveDiscount", can_approve_discount)
      .Field("active", active)
      .Field("practises", practises)
      .Field("reportsRadiology", reports_radiology)
      .Field("signsLabReports", signs_lab_reports)
      .EndObject();
}

void Patient::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("id", id).Field("code", code).Field("name", name).Field("phone", phone);
  // The test is for presence, not value, so an age of 0 is still written.
  if (age_years) w.Field("ageYears", *age_years);
  w.OptString("dateOfBirth", date_of_birth)
      .OptString("sex", sex)
      .OptString("bloodGroup", blood_group)
      .OptString("address", address)
      .OptString("allergies", allergies)
      .OptString("conditions", conditions)
      .Field("language", language)
      .Field("whatsappConsent", whatsapp_consent)
      .Field("createdAt", RFC3339UTC(created_at))
      .Field("cameThrough", came_through)
      .OptString("referrer", referrer)
      .EndObject();
}

void Visit::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("id", id).Field("patientId", patient_id);
  // A token that is present but empty is still written; only an absent one drops the key.
  if (token) w.Field("token", *token);
  w.Field("tokenDate", token_date).Field("kind", kind).OptInt("doctorId", doctor_id);
  w.OptString("reason", reason).Field("status", status).Field("arrivedAt", RFC3339UTC(arrived_at));
  // A visit without a closing time has no closedAt key at all, rather than a null.
  if (closed_at) w.Field("closedAt", RFC3339UTC(*closed_at));
  w.EndObject();
}

void RateItem::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("code", code)
      .Field("name", name)
      .Field("category", category)
      .Field("routesTo", routes_to)
      .Field("resultType", result_type)
      .OptString("unit", unit)
      .OptDouble("refLow", ref_low)
      .OptDouble("refHigh", ref_high)
      .Field("ratePaise", rate.value())
      .OptString("perUnitLabel", per_unit_label)
      .Field("isOpenPrice", is_open_price)
      .Field("gstRateBp", gst_rate_bp)
      .OptString("hsn", hsn)
      .Field("active", active)
      .OptString("modality", modality)
      .OptString("reportedBy", reported_by)
      .Field("tube", tube)
      .EndObject();
}

// Amounts are written as stored: nothing here checks amount against qty, unit price and discount,
// so they must agree before this is called.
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
  // An invoice without loaded lines gets no "items" key instead of an empty array, so a reader
  // cannot take a missing key as proof that the bill has no lines.
  if (!items.empty()) {
    w.Key("items").BeginArray();
    // Each line writes its own complete object, which becomes one array element, in vector order.
    for (const auto& i : items) i.WriteJSON(w);
    w.EndArray();
  }
  if (paid_at) w.Field("paidAt", RFC3339UTC(*paid_at));
  w.Field("createdAt", RFC3339UTC(created_at)).EndObject();
}

}  // namespace corv::domain
