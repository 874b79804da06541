/*
 * Turns the radiology values into JSON for answers and fills the ones a client sends from a
 * request body. Each WriteJSON opens and closes exactly one object on the writer it is given, so a
 * parent can write a key or open an array and pass the same writer straight to its children. Read
 * works the other way: it ties each key to the address of a member. The key strings are the
 * contract with the client, while the member names can change freely.
 */
#include "service/radiology/records.h"

namespace corv::service {

void StudyFile::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("number", number).Field("name", name).Field("when", when).Field("by", by).EndObject();
}

void Study::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("visitId", visit_id)
      .Field("patientId", patient_id)
      .Field("patientName", patient_name)
      .Field("patientCode", patient_code)
      .Field("ageSex", age_sex)
      .Field("token", token)
      .OptString("tokenDate", token_date)
      .Field("modality", modality)
      .Field("description", description)
      .Field("orderedBy", ordered_by)
      .Field("orderedById", ordered_by_id)
      .Field("reporting", reporting)
      .Field("status", status)
      .Field("pregnant", pregnant)
      .Field("asksPregnancy", asks_pregnancy)
      .Field("takenBy", taken_by)
      .Field("takenAt", taken_at)
      .Field("clinical", clinical)
      .Field("findings", findings)
      .Field("impression", impression)
      .Field("number", number)
      .Field("reportedBy", reported_by)
      .Field("reportedById", reported_by_id)
      .Field("reportedAt", reported_at)
      .Field("waitingMinutes", waiting_minutes)
      .Key("files")
      .BeginArray();
  // The array is written even when there are no files, so a study without them answers "files": []
  // and the key is still there.
  for (const StudyFile& f : files) f.WriteJSON(w);
  w.EndArray().OptString("formF", form_f).Field("needsFormF", needs_form_f).EndObject();
}

void Sonologist::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("id", id).Field("name", name).EndObject();
}

// The id read here decides what Radiology::SaveTemplate does: above 0 it updates that row,
// otherwise it inserts a new one.
void RadiologyTemplate::Read(json::Fields& f) {
  f.Int("id", &id)
      .Str("modality", &modality)
      .Str("name", &name)
      .Str("findings", &findings)
      .Str("impression", &impression)
      .Bool("starred", &starred);
}

void RadiologyTemplate::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("modality", modality)
      .Field("name", name)
      .Field("findings", findings)
      .Field("impression", impression)
      .Field("starred", starred)
      .EndObject();
}

void ReportRequest::Read(json::Fields& f) {
  f.Str("clinical", &clinical).Str("findings", &findings).Str("impression", &impression).Bool("sign", &sign);
}

// Each Key must be followed at once by its nested WriteJSON, which supplies the value for that
// key.
void RadiologyReportDoc::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("study");
  study.WriteJSON(w);
  w.Key("letterhead");
  letterhead.WriteJSON(w);
  w.Field("creditLine", credit_line).Key("doctor");
  doctor.WriteJSON(w);
  w.OptInt("signatureAssetId", signature_asset_id)
      .Field("centreRegistration", centre_registration)
      .Field("reportedOn", reported_on)
      .EndObject();
}

void FormFNote::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("note", note).Field("by", by).Field("at", at).EndObject();
}

// Takes nothing the server works out, so a number, weeks or createdAt sent back with the form is
// not read into it.
void FormF::Read(json::Fields& f) {
  f.Str("relativeName", &relative_name)
      .Str("address", &address)
      .Str("mobile", &mobile)
      .Str("referredBy", &referred_by)
      .Str("children", &children)
      .Str("lmp", &lmp)
      .Str("indication", &indication)
      .Int("sonologistId", &sonologist_id)
      .OptInt("ageYears", &age_years);
}

void FormF::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("number", number)
      .Field("studyId", study_id)
      .Field("patientName", patient_name)
      .Field("ageSex", age_sex)
      .OptInt("ageYears", age_years)
      .Field("relativeName", relative_name)
      .Field("address", address)
      .Field("mobile", mobile)
      .Field("referredBy", referred_by)
      .Field("children", children)
      .Field("lmp", lmp)
      .Field("weeks", weeks)
      .Field("indication", indication)
      .Field("sonologistId", sonologist_id)
      .Field("sonologist", sonologist)
      .Field("createdAt", created_at)
      .Field("centreRegistration", centre_registration)
      .Key("notes")
      .BeginArray();
  for (const FormFNote& n : notes) n.WriteJSON(w);
  w.EndArray();
  // An empty list drops the key altogether, unlike notes, which is written as [] when empty.
  if (!sonologists.empty()) {
    w.Key("sonologists").BeginArray();
    for (const Sonologist& s : sonologists) s.WriteJSON(w);
    w.EndArray();
  }
  w.EndObject();
}

void FormFRegister::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("month", month)
      .Field("label", label)
      .Field("dueBy", due_by)
      .Field("centreRegistration", centre_registration)
      .Key("forms")
      .BeginArray();
  // Forms go through FormF::WriteJSON, so a register entry has the same shape as a form answered
  // alone, its notes included.
  for (const FormF& f : forms) f.WriteJSON(w);
  w.EndArray().EndObject();
}

}  // namespace corv::service
