/*
 * Holds the reception's sentinel errors, the checks on a sent sex and age, and the JSON form of
 * its records. A RegisterRequest is read from the client's fields, with its referral as a nested
 * object, and handed to Reception::Register; the Registration that comes back is written out with
 * its patient and visit. Absent optional values are mostly left out of the answer rather than
 * written as null, so readers must test for the key. The checks accept a blank answer and refuse
 * only a wrong one.
 */
#include "base/json.h"
#include "service/reception/reception.h"

namespace corv::service {

const Error ErrPatientNeedsName = Error::Sentinel(ErrorKind::kInvalid, "a patient needs a name");
const Error ErrDateOfBirth = Error::Sentinel(ErrorKind::kInvalid, "a date of birth is a day in the past");
const Error ErrUnknownSex =
    Error::Sentinel(ErrorKind::kInvalid, "sex is male, female or other, or left blank");
const Error ErrUnknownLanguage =
    Error::Sentinel(ErrorKind::kInvalid, "the prescription cannot print in that language");
const Error ErrCameThrough =
    Error::Sentinel(ErrorKind::kInvalid, "came through is walked in, a doctor, a patient, a camp or online");
const Error ErrNameTheReferrer = Error::Sentinel(ErrorKind::kInvalid, "say which doctor, camp or listing");
// IssueToken wraps this with the number of bills, as in "this visit still has 2 unpaid bill(s)",
// so callers should match it with Is and not by its text.
const Error ErrUnpaidBills = Error::Sentinel(ErrorKind::kInvalid, "this visit still has unpaid bills");
const Error ErrVisitOver =
    Error::Sentinel(ErrorKind::kInvalid, "a closed or cancelled visit does not go back into the queue");
const Error ErrAgeYears = Error::Sentinel(ErrorKind::kInvalid, "an age is in whole years, from 1 to 120");

Error CheckSex(std::string_view sex) {
  if (!sex.empty() && sex != "male" && sex != "female" && sex != "other") return ErrUnknownSex;
  return {};
}

// No age at all passes, while 0 and 121 are refused and 1 and 120 are accepted. A caller whose
// field uses 0 for "not given" must turn that into nullopt first.
Error CheckAgeYears(std::optional<int64_t> age_years) {
  if (age_years && (*age_years < 1 || *age_years > 120)) return ErrAgeYears;
  return {};
}

void Referral::Read(json::Fields& f) {
  f.Str("cameThrough", &came_through)
      .Int("referrerId", &referrer_id)
      .Str("referrerName", &referrer_name)
      .Str("referrerPlace", &referrer_place)
      .Str("note", &note);
}

void Referrer::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("id", id).Field("kind", kind).Field("name", name).Field("place", place).EndObject();
}

// Language is read as an optional because leaving it out keeps the recorded one, while sending an
// empty string blanks it. The referral is created only when its object is read, and RegisterOnce
// relies on that to tell "not asked" from an answer.
void RegisterRequest::Read(json::Fields& f) {
  f.Int("patientId", &patient_id)
      .Str("phone", &phone)
      .Str("name", &name)
      .Int("ageYears", &age_years)
      .Str("sex", &sex)
      .Str("bloodGroup", &blood_group)
      .Str("address", &address)
      .Str("allergies", &allergies)
      .Str("conditions", &conditions)
      .Int("doctorId", &doctor_id)
      .Str("reason", &reason)
      .Bool("casualty", &casualty)
      .Bool("specialist", &specialist)
      .Bool("newConsultation", &new_consultation)
      .Str("dateOfBirth", &date_of_birth)
      .OptStr("language", &language)
      .Bool("whatsappConsent", &whatsapp_consent)
      .Object("referral", [this](json::Fields& rf) { referral.emplace().Read(rf); });
}

void Registration::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("patient");
  patient.WriteJSON(w);
  w.Key("visit");
  visit.WriteJSON(w);
  // There is no invoice for a casualty visit or when the quote had no charges; the key is then
  // missing.
  if (invoice) {
    w.Key("invoice");
    invoice->WriteJSON(w);
  }
  w.Field("existingPatient", existing_patient).EndObject();
}

void Charge::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("rateItemId", rate_item_id)
      .Field("code", code)
      .Field("label", label)
      .Field("amountPaise", amount_paise)
      .OptString("note", note)
      .EndObject();
}

void Quote::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("charges").BeginArray();
  for (const Charge& c : charges) c.WriteJSON(w);
  w.EndArray()
      .Field("reviewOffered", review_offered)
      .OptString("lastSeen", last_seen)
      .Field("ownFee", own_fee)
      .EndObject();
}

void QueueRow::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("visitId", visit_id);
  // A visit has no token until IssueToken gives it one, so the key appears only from then on.
  if (token) w.Field("token", *token);
  w.Field("patientName", patient_name).Field("ageSex", age_sex);
  if (doctor) w.Field("doctor", *doctor);
  w.Field("kind", kind)
      .Field("status", status)
      .Field("duePaise", due_paise)
      .Field("hasVitals", has_vitals)
      .OptString("waitingFor", waiting_for)
      .OptString("tokenDate", token_date)
      .EndObject();
}

void PendingPayment::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("invoiceId", invoice_id).Field("number", number).Field("patientName", patient_name);
  if (token) w.Field("token", *token);
  w.Field("items", items).Field("totalPaise", total_paise).Field("till", till).EndObject();
}

}  // namespace corv::service
