// The wire forms of Clinical's requests and lists.
#include "base/json.h"
#include "service/clinical/clinical.h"

namespace corv::service {

// Objects runs its callback for each object in the array: the callback appends an empty record and
// reads into it in place, so lines keep the order of the body. The callbacks only append, so
// reading a second body into the same request would add to its lists rather than replace them.
void SaveConsultationRequest::Read(json::Fields& f) {
  f.Str("complaint", &complaint)
      .Str("examination", &examination)
      .Str("diagnosis", &diagnosis)
      .Str("icdCode", &icd_code)
      .Str("advice", &advice)
      .Str("reviewOn", &review_on)
      .Int("referTo", &refer_to)
      .Objects("prescription", [this](json::Fields& lf) { prescription.emplace_back().Read(lf); })
      .Objects("orders", [this](json::Fields& lf) { orders.emplace_back().Read(lf); })
      .Objects("advised", [this](json::Fields& lf) { advised.emplace_back().Read(lf); });
}

// These keys are also a storage format: templates.cpp saves prescription lines as JSON text with
// WriteJSON and reads them back with this method. A key renamed here must be renamed in WriteJSON
// too, and rows already stored would still carry the old one.
void PrescriptionLine::Read(json::Fields& f) {
  f.Str("drug", &drug).Str("dose", &dose).Str("frequency", &frequency).Int("days", &days).Str("instructions",
                                                                                           &instructions);
}

void PrescriptionLine::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("drug", drug)
      .Field("dose", dose)
      .Field("frequency", frequency)
      .Field("days", days)
      .Field("instructions", instructions)
      .EndObject();
}

void AdvisedLine::Read(json::Fields& f) { f.Int("rateItemId", &rate_item_id).Str("text", &text); }

// Both keys are written whatever they hold. Templates store this form as well, so it has to stay
// readable by Read.
void AdvisedLine::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("rateItemId", rate_item_id).Field("text", text).EndObject();
}

// The numbers are optional so that "not given" stays apart from 0: a refLow of 0 is a real bound,
// while an absent one sets no bound. BoundsOf passes these four limits on for flagging.
void ResultValue::Read(json::Fields& f) {
  f.Str("analyte", &analyte)
      .OptDouble("value", &value)
      .Str("text", &text)
      .Str("unit", &unit)
      .OptDouble("refLow", &ref_low)
      .OptDouble("refHigh", &ref_high)
      .Str("original", &original)
      .OptDouble("panicLow", &panic_low)
      .OptDouble("panicHigh", &panic_high);
}

void ResultRequest::Read(json::Fields& f) {
  f.Objects("values", [this](json::Fields& vf) { values.emplace_back().Read(vf); })
      .Str("remarks", &remarks)
      .Str("notes", &notes)
      .Str("told", &told);
}

// A figure that was not measured stays empty here, unlike in VitalsDefaults, where it becomes 0.
void VitalsReading::Read(json::Fields& f) {
  f.OptInt("bpSystolic", &bp_systolic)
      .OptInt("bpDiastolic", &bp_diastolic)
      .OptInt("pulse", &pulse)
      .OptDouble("tempF", &temp_f)
      .OptInt("spo2", &spo2)
      .OptDouble("weightKg", &weight_kg)
      .OptDouble("heightCm", &height_cm)
      .OptDouble("headCircumferenceCm", &head_circumference_cm);
}

void VitalsDefaults::Read(json::Fields& f) {
  // A figure left out of the body is stored as 0, not as the old figure.
  *this = VitalsDefaults{0, 0, 0, 0, 0};
  f.Int("systolic", &systolic)
      .Int("diastolic", &diastolic)
      .Int("pulse", &pulse)
      .Double("tempF", &temp_f)
      .Int("spo2", &spo2);
}

// Writes all five figures, zeros included. Since Read zeroes what a body leaves out, a client that
// changes one figure has to send the other four back with it.
void VitalsDefaults::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("systolic", systolic)
      .Field("diastolic", diastolic)
      .Field("pulse", pulse)
      .Field("tempF", temp_f)
      .Field("spo2", spo2)
      .EndObject();
}

// The token and the doctor are tested outside the chain because their keys are left out when there
// is no value. hasReport is worked out here from the count, so 0 files give false and 2 give true,
// and the two keys cannot disagree.
void QueueItem::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("orderId", order_id).Field("visitId", visit_id);
  if (token) w.Field("token", *token);
  w.Field("patientName", patient_name)
      .Field("ageSex", age_sex)
      .Field("allergies", allergies)
      .Field("description", description);
  if (doctor) w.Field("doctor", *doctor);
  w.Field("status", status)
      .Field("orderedAt", ordered_at)
      .Field("notes", notes)
      .Field("resultType", result_type)
      .OptString("unit", unit)
      .OptDouble("refLow", ref_low)
      .OptDouble("refHigh", ref_high)
      .Field("hasReport", report_count > 0)
      .Field("reportCount", report_count)
      .OptString("sampleNumber", sample_number)
      .OptString("tokenDate", token_date)
      .EndObject();
}

// has_report is written as stored, not derived from the count as in QueueItem: for a study it
// follows the status, so a film with files but no written report shows reportCount 1 and hasReport
// false.
void ResultSummary::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("orderId", order_id)
      .Field("visitId", visit_id)
      .Field("patientId", patient_id)
      .Field("patientName", patient_name)
      .Field("test", test)
      .Field("summary", summary)
      .OptString("flag", flag)
      .Field("hasReport", has_report)
      .Field("reportCount", report_count)
      .Field("completedAt", completed_at)
      .OptInt("studyId", study_id)
      .EndObject();
}

// resultId, not orderId, is the number that Clinical::Sign expects back. flagged comes from the
// values' stored flags and critical from a recorded critical call, so either can be true without
// the other.
void ToSign::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("resultId", result_id)
      .Field("orderId", order_id)
      .Field("number", number)
      .Field("patient", patient)
      .Field("ageSex", age_sex)
      .Field("test", test)
      .Field("summary", summary)
      .Field("flagged", flagged)
      .Field("critical", critical)
      .Field("enteredBy", entered_by)
      .Field("verifiedAt", verified_at)
      .EndObject();
}

}  // namespace corv::service
