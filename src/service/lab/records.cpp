/*
 * Turns the laboratory's records into JSON, names tubes for display and reads the home booking
 * request. Each writer opens and closes its own object, so the nested ones can be called in turn
 * inside a parent's array: a visit writes its tube groups, and a group writes its tests.
 */
#include "service/lab/records.h"

#include <map>

namespace corv::service {

// "edta" gives "EDTA · lavender", "" gives "Sample", and a code outside the table, such as
// "serum", comes back unchanged, so a new code still shows something before it has a label here.
std::string TubeLabel(std::string_view tube) {
  // Built once, on the first call. std::less<> lets find take the string_view directly, without
  // making a string for each lookup.
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"edta", "EDTA · lavender"},
      {"plain", "Plain · red"},
      {"fluoride", "Fluoride · grey"},
      {"citrate", "Citrate · blue"},
      {"heparin", "Heparin · green"},
      {"urine", "Urine container"},
      {"stool", "Stool container"},
      {"swab", "Swab"},
      {"", "Sample"},
  };
  auto it = kLabels.find(tube);
  return it == kLabels.end() ? std::string(tube) : it->second;
}

void SampleTest::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("orderId", order_id).Field("name", name).EndObject();
}

// collected_label is not written: it is text for the printed label, and collectedAt carries the
// same instant. The tests array is written even when empty, as for a rejected sample whose tests
// were unlinked.
void Sample::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("number", number)
      .Field("visitId", visit_id)
      .Field("patientId", patient_id)
      .Field("patientName", patient_name)
      .Field("patientCode", patient_code)
      .Field("ageSex", age_sex)
      .Field("tube", tube)
      .Field("tubeLabel", tube_label)
      .Field("status", status)
      .Field("home", home)
      .Field("paid", paid)
      .Field("collectedAt", collected_at)
      .Field("collectedBy", collected_by);
  // These two keys are left out when empty, so a reader must allow for their absence; the other
  // keys are present in every answer.
  if (!received_at.empty()) w.Field("receivedAt", received_at);
  if (!reject_reason.empty()) w.Field("rejectReason", reject_reason);
  w.Key("tests").BeginArray();
  for (const auto& t : tests) t.WriteJSON(w);
  w.EndArray().Field("done", done).EndObject();
}

void TubeGroup::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("tube", tube).Field("label", label).Key("tests").BeginArray();
  for (const auto& t : tests) t.WriteJSON(w);
  w.EndArray().EndObject();
}

void CollectVisit::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("visitId", visit_id)
      .Field("patientId", patient_id)
      .Field("patientName", patient_name)
      .Field("patientCode", patient_code)
      .Field("ageSex", age_sex)
      .Field("token", token)
      .Field("paidAt", paid_at)
      .Key("tubes")
      .BeginArray();
  for (const auto& g : tubes) g.WriteJSON(w);
  w.EndArray().EndObject();
}

// Ties each JSON key to its member. The day and slot are taken as text, and their form is not
// checked here.
void BookHomeRequest::Read(json::Fields& f) {
  f.Int("patientId", &patient_id)
      .Str("day", &day)
      .Str("slot", &slot)
      .Str("address", &address)
      .Int("collectorId", &collector_id)
      .Str("note", &note)
      .Ints("tests", &tests);
}

// Here tests is one joined string and tubes an array of plain strings, unlike the arrays of
// objects that samples and waiting visits carry under the same keys.
void HomeCollection::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("patientId", patient_id)
      .Field("patientName", patient_name)
      .Field("ageSex", age_sex)
      .Field("phone", phone)
      .Field("day", day)
      .Field("slot", slot)
      .Field("address", address)
      .Field("collectorId", collector_id)
      .Field("collector", collector)
      .Field("note", note)
      .Field("status", status)
      .Field("invoiceId", invoice_id)
      .Field("paid", paid);
  if (!paid_mode.empty()) w.Field("paidMode", paid_mode);
  w.Field("duePaise", due_paise).Field("tests", tests).Key("tubes").BeginArray();
  for (const auto& t : tubes) w.String(t);
  w.EndArray().EndObject();
}

// The duplicate code and its sentence are left out for a file that repeats nothing, while an empty
// "by" is still written.
void ReportFile::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("number", number)
      .Field("name", name)
      .Field("sizeBytes", size_bytes)
      .Field("when", when)
      .Field("by", by);
  if (!duplicate.empty()) w.Field("duplicate", duplicate);
  if (!note.empty()) w.Field("note", note);
  w.EndObject();
}

}  // namespace corv::service
