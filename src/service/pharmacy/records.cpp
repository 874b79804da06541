/*
 * Turns the pharmacy's records into JSON answers and fills its requests from JSON forms. A
 * medicine's label travels from the row's columns through Read into a record and out through
 * WriteFields, so the stock list and the catalogue show it alike. The readers only copy fields and
 * append lines; the limits on quantities, names and prices are left to the Pharmacy methods that
 * take the request. The writers compute no amounts: sums, flags and matches must be set on the
 * record beforehand.
 */
#include "service/pharmacy/records.h"

namespace corv::service {

// The caller's SELECT must keep the six columns together and in this order: with first = 3 the
// name is column 3 and the GST rate column 8.
void MedicineLabel::Read(const store::Row& r, size_t first, bool gst_registered) {
  name = r.Text(first);
  generic = r.Text(first + 1);
  pack_size = static_cast<int>(r.Int(first + 2));
  pack_unit = r.Text(first + 3);
  // Without registration both fields are left as they were, so blank and 0 hold only for a fresh
  // label; one reused from another row would keep its old tax details.
  if (gst_registered) {
    hsn = r.Text(first + 4);
    gst_rate_bp = static_cast<int>(r.Int(first + 5));
  }
}

// Writes into the object the caller has already begun, and leaves it open for the caller's own
// fields.
void MedicineLabel::WriteFields(json::Writer& w) const {
  w.Field("name", name)
      .OptString("generic", generic)
      .Field("packSize", pack_size)
      .Field("packUnit", pack_unit)
      .OptString("hsn", hsn)
      .Field("gstRateBp", gst_rate_bp);
}

void StockRow::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("medicineId", medicine_id).Field("batchId", batch_id);
  label.WriteFields(w);
  w.Field("batch", batch)
      .Field("expiry", expiry)
      .Field("qty", qty)
      .Field("reorderLevel", reorder_level)
      .Field("mrpPaise", mrp_paise)
      .Field("costPaise", cost_paise)
      .Field("scheduleH", schedule_h)
      .Field("isConsumable", consumable)
      .Field("lowStock", low_stock)
      .Field("expiring", expiring)
      .Field("expired", expired)
      .EndObject();
}

// Lines are appended to those already held, so read into a fresh request.
void PurchaseRequest::Read(json::Fields& f) {
  f.Int("supplierId", &supplier_id)
      .Str("invoiceNo", &invoice_no)
      .Str("invoiceDate", &invoice_date)
      .Bool("onCredit", &on_credit)
      .Objects("lines", [this](json::Fields& lf) {
        PurchaseLine l;
        lf.Int("medicineId", &l.medicine_id)
            .Str("batch", &l.batch)
            .Str("expiry", &l.expiry)
            .Int("qty", &l.qty)
            .Int("costPaise", &l.cost_paise)
            .Int("mrpPaise", &l.mrp_paise)
            .Int("taxPaise", &l.tax_paise);
        // Moved, since the line owns its batch and expiry text and is not used again.
        lines.push_back(std::move(l));
      });
}

// Appends its lines as PurchaseRequest::Read does; the payment's nested object is read by its own
// ReadJSON.
void DispenseRequest::Read(json::Fields& f) {
  f.Int("patientId", &patient_id)
      .OptInt("visitId", &visit_id)
      .Objects("lines",
               [this](json::Fields& lf) {
                 DispenseLine l;
                 lf.Int("medicineId", &l.medicine_id)
                     .Int("batchId", &l.batch_id)
                     .Int("qty", &l.qty)
                     .Int("prescriptionId", &l.prescription_id)
                     .Bool("substituted", &l.substituted);
                 lines.push_back(l);
               })
      .Object("payment", [this](json::Fields& pf) { payment.ReadJSON(pf); })
      .Bool("settle", &settle)
      .Bool("walkIn", &walk_in);
}

void HandOverBill::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("invoiceId", invoice_id).Field("number", number).Field("patientName", patient_name);
  if (token) w.Field("token", *token);
  w.Field("paidAt", paid_at).Key("lines").BeginArray();
  for (const auto& l : lines) w.String(l);
  w.EndArray().EndObject();
}

// A qty of 0 is still written: a line of 3 units for 9000 paise with 9000 refunded has 0 to hand
// over, while 3000 refunded leaves all 3.
void OrderToHandOver::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("orderId", order_id).Field("visitId", visit_id);
  if (token) w.Field("token", *token);
  if (!token_date.empty()) w.Field("tokenDate", token_date);
  w.Field("patientName", patient_name).Field("description", description).Field("qty", qty);
  if (ordered_by) w.Field("orderedBy", *ordered_by);
  w.Field("status", status).Field("releasedAt", released_at);
  if (matched_medicine_id) w.Field("matchedMedicineId", *matched_medicine_id);
  if (!matched_name.empty()) w.Field("matchedName", matched_name);
  w.EndObject();
}

// The two ids are tested separately, so whoever fills the record must set just one for a reader to
// tell a bill from an order.
void FinishedWork::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  if (invoice_id > 0) w.Field("invoiceId", invoice_id);
  if (order_id > 0) w.Field("orderId", order_id);
  if (token) w.Field("token", *token);
  w.Field("patientName", patient_name).Field("ageSex", age_sex).Field("description", description);
  w.Field("notes", notes);
  if (doctor) w.Field("doctor", *doctor);
  w.Field("allergies", done_by).Field("orderedAt", timeutil::RFC3339UTC(done_at)).EndObject();
}

// mrpPaise is written even without a match, so a missing matchedMedicineId, not a price of 0,
// tells that no medicine was found.
void PrescriptionRow::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("prescriptionId", prescription_id)
      .Field("visitId", visit_id)
      .Field("patientId", patient_id);
  if (token) w.Field("token", *token);
  w.Field("patientName", patient_name);
  if (doctor) w.Field("doctor", *doctor);
  w.Field("drug", drug).Field("dose", dose).Field("frequency", frequency);
  if (days) w.Field("days", *days);
  if (matched_medicine_id) w.Field("matchedMedicineId", *matched_medicine_id);
  w.Field("mrpPaise", mrp_paise)
      .Field("dispensed", dispensed)
      .Field("billed", billed)
      .OptString("tokenDate", token_date)
      .EndObject();
}

void Medicine::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("medicineId", id);
  label.WriteFields(w);
  w.Field("mrpPaise", mrp_paise)
      .Field("reorderLevel", reorder_level)
      .Field("scheduleH", schedule_h)
      .Field("isConsumable", consumable)
      .Field("inStock", in_stock)
      .EndObject();
}

// The form's key is id, where WriteJSON answers medicineId; an id left at 0 makes SaveMedicine add
// a new medicine. The stock is not read, as it is the sum of the batches.
void Medicine::Read(json::Fields& f) {
  f.Int("id", &id)
      .Str("name", &label.name)
      .Str("generic", &label.generic)
      .Int("packSize", &label.pack_size)
      .Str("packUnit", &label.pack_unit)
      .Str("hsn", &label.hsn)
      .Int("gstRateBp", &label.gst_rate_bp)
      .Int("mrpPaise", &mrp_paise)
      .Int("reorderLevel", &reorder_level)
      .Bool("scheduleH", &schedule_h)
      .Bool("isConsumable", &consumable);
}

void Supplier::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("name", name)
      .OptString("gstin", gstin)
      .OptString("phone", phone)
      .EndObject();
}

void Supplier::Read(json::Fields& f) {
  f.Int("id", &id).Str("name", &name).Str("gstin", &gstin).Str("phone", &phone);
}

// delta and valuePaise keep their sign: 4 units taken out at a cost of 250 paise are -4 and -1000.
void Movement::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("when", timeutil::RFC3339UTC(when))
      .Field("delta", delta)
      .Field("reason", reason)
      .OptString("note", note)
      .Field("item", item)
      .OptString("batch", batch)
      .Field("by", by)
      .Field("valuePaise", value_paise)
      .EndObject();
}

// Both totals cover only the movements listed here, and a write-off is positive: an adjustment
// worth -1000 adds 1000.
void MovementLog::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("movements").BeginArray();
  for (const auto& m : movements) m.WriteJSON(w);
  w.EndArray().Field("adjustments", adjustments).Field("writtenOffPaise", written_off_paise).EndObject();
}

}  // namespace corv::service
