// Registration at the front desk: find or create the patient, open the
// day's visit, raise its first bill.
#include "base/json.h"
#include "base/text.h"
#include "realtime/hub.h"
#include "service/billing/billing.h"
#include "service/clinical/exemptions.h"
#include "service/common/client_id.h"
#include "service/common/errors.h"
#include "service/common/publish.h"
#include "service/messages/messages.h"
#include "service/common/phone.h"
#include "service/reception/reception.h"
#include "store/tx_lock.h"

namespace corv::service {

namespace {

// Blank is accepted so that a request can clear the recorded language.
bool KnownLanguage(std::string_view lang) {
  return lang.empty() || lang == "ta" || lang == "te" || lang == "kn" || lang == "hi" || lang == "ml";
}

// Another registration created the phone's patient after this one looked;
// the registration starts again and finds that patient.
const Error ErrPhoneTaken =
    Error::Sentinel(ErrorKind::kConflict, "a patient with that phone was registered meanwhile");

}  // namespace

Reception::Reception(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub,
                     std::shared_ptr<Billing> billing, const Clock& clock)
    : db_(std::move(db)), hub_(std::move(hub)), billing_(std::move(billing)), clock_(clock) {}

// The clinic's local date, which becomes the visit's token date and so decides the day its token
// is counted under.
std::string Reception::Today() const { return timeutil::LocalDate(clock_.Now()).String(); }

// Checks the name and date of birth before anything is read or written, and normalises the phone
// once so that both tries look for the same number. The name is required for a known patient too.
Result<Registration> Reception::Register(const Ctx& ctx, int64_t staff_id, const RegisterRequest& req) {
  if (text::CleanName(req.name).empty()) return ErrPatientNeedsName;
  if (!req.date_of_birth.empty()) CORV_RETURN_IF_ERROR(CheckDateOfBirth(req.date_of_birth));
  const std::string phone = NormalisePhone(req.phone);
  auto reg = RegisterOnce(ctx, staff_id, req, phone);
  // The second try finds the patient before quoting, as if it had come
  // second; patients are not deleted, so it does not race again.
  if (!reg.ok() && reg.error().Is(ErrPhoneTaken)) reg = RegisterOnce(ctx, staff_id, req, phone);
  return reg;
}

// Each update carries its own "still blank" condition, so a value recorded since the patient was
// read is kept and not overwritten. The result tells which columns this call really changed, which
// the caller needs to keep its own copy in step. A blank sex or a missing age is skipped without
// touching the row.
Result<FilledBlanks> FillSexAndAge(store::Runner& on, int64_t patient_id, std::string_view sex,
                                   std::optional<int64_t> age_years, const std::string& now) {
  FilledBlanks filled;
  if (!sex.empty()) {
    auto res = on.Exec("UPDATE patients SET sex = ?, updated_at = ? WHERE id = ? AND sex = ''",
                       {std::string(sex), now, patient_id});
    if (!res.ok()) return Error::Wrap(res.error(), "recording the patient's sex");
    filled.sex = res->rows_affected > 0;
  }
  if (age_years) {
    auto res = on.Exec("UPDATE patients SET age_years = ?, updated_at = ? WHERE id = ? AND age_years IS NULL",
                       {*age_years, now, patient_id});
    if (!res.ok()) return Error::Wrap(res.error(), "recording the patient's age");
    filled.age = res->rows_affected > 0;
  }
  return filled;
}

// Completes an existing patient's record from the request without replacing answers already there.
// The sex is checked only when it would be used, so a bad value sent for a patient whose sex is
// known is ignored rather than refused.
Error Reception::FillBlanks(store::Tx& tx, domain::Patient& p, const RegisterRequest& req,
                            const std::string& now) {
  std::string sex;
  if (p.sex.empty() && !req.sex.empty()) {
    CORV_RETURN_IF_ERROR(CheckSex(req.sex));
    sex = req.sex;
  }
  // A date of birth sent with the registration is recorded after the bill
  // and gives the age itself.
  std::optional<int64_t> age;
  // In the request an age of 0 means none was given, hence the test for a positive number. A
  // recorded date of birth also rules the sent age out.
  if (!p.age_years && p.date_of_birth.empty() && req.date_of_birth.empty() && req.age_years > 0) {
    age = req.age_years;
  }
  CORV_ASSIGN_OR_RETURN(FilledBlanks filled, FillSexAndAge(tx, p.id, sex, age, now));
  // The patient in memory takes a value only if the update wrote it. A true filled.age also means
  // age holds a value, so reading it is valid.
  if (filled.sex) p.sex = sex;
  if (filled.age) p.age_years = static_cast<int>(*age);
  return {};
}

// One attempt at the registration: the patient is looked up and the charges quoted before the
// transaction, then everything is written inside it. The quote depends on whether the patient is
// known, so if the phone turns up in the transaction after all, the attempt is given up with
// ErrPhoneTaken instead of billing an old patient as a new one.
Result<Registration> Reception::RegisterOnce(const Ctx& ctx, int64_t staff_id, const RegisterRequest& req,
                                             const std::string& phone) {
  Registration reg;
  // An id from the desk decides the patient by itself; the phone is then not looked up.
  if (req.patient_id > 0) {
    CORV_ASSIGN_OR_RETURN(reg.patient, PatientByID(ctx, req.patient_id));
    reg.existing_patient = true;
  } else {
    auto on = db_->On(ctx);
    auto found = FindByDigits(on, phone);
    if (found.ok()) {
      reg.patient = std::move(*found);
      reg.existing_patient = true;
    } else if (!found.error().Is(ErrNotFound)) {
      return found.error();
    }
  }

  Quote quote;
  if (!req.casualty) {
    // Patient id 0 asks for the quote of someone not yet registered, as the row is created only
    // later in the transaction.
    CORV_ASSIGN_OR_RETURN(quote, QuoteCharges(ctx, reg.existing_patient ? reg.patient.id : 0, req.doctor_id,
                                              req.specialist, req.new_consultation));
  }

  if (!req.casualty && !quote.charges.empty()) billing_->AwaitBillNumber(ctx, "reception");
  const std::string today = Today();
  // One instant for the rows written and the answer that reports them.
  const Time at = timeutil::TruncateSeconds(clock_.Now());
  const std::string now = store::SQLTime(at);
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    if (!reg.existing_patient) {
      if (!phone.empty()) {
        // Looks for the phone again, now inside the transaction, because another desk may have
        // registered it since the first lookup. Without a phone there is nothing to compare and
        // the patient is simply created.
        auto found = LockPhone(tx, phone);
        if (found.ok()) return ErrPhoneTaken;
        if (!found.error().Is(ErrNotFound)) return found.error();
      }
      CORV_ASSIGN_OR_RETURN(reg.patient, CreatePatient(tx, req, at));
    }
    const int64_t patient_id = reg.patient.id;
    if (reg.existing_patient) CORV_RETURN_IF_ERROR(FillBlanks(tx, reg.patient, req, now));

    // The language is written for new and existing patients alike and replaces the recorded one,
    // unlike the blanks filled above.
    if (req.language) {
      if (!KnownLanguage(*req.language)) return ErrUnknownLanguage;
      auto res = tx.Exec("UPDATE patients SET language = ?, updated_at = ? WHERE id = ?",
                         {*req.language, now, patient_id});
      if (!res.ok()) return Error::Wrap(res.error(), "recording the patient's language");
    }
    // Asked once: a patient who has answered keeps that answer.
    if (req.referral && reg.patient.came_through.empty()) {
      CORV_RETURN_IF_ERROR(RecordReferral(tx, patient_id, *req.referral));
    }
    // Only a yes is recorded: an unticked box leaves an earlier consent as it was.
    if (req.whatsapp_consent) {
      Statement st = ConsentUpdate(patient_id, true, clock_.Now());
      auto res = tx.Exec(st.sql, st.args);
      if (!res.ok()) return Error::Wrap(res.error(), "recording consent to WhatsApp messages");
    }

    // Stays null when no doctor was chosen, so the visit is stored without one and not with id 0.
    std::optional<int64_t> doctor;
    if (req.doctor_id > 0) {
      CORV_RETURN_IF_ERROR(CheckClientID(tx, "staff", req.doctor_id, "doctor"));
      doctor = req.doctor_id;
    }
    domain::Visit& v = reg.visit;
    v.patient_id = patient_id;
    v.token_date = today;
    v.kind = req.casualty ? "casualty" : "op";
    v.reason = req.reason;
    v.status = "registered";
    v.arrived_at = at;
    auto id = tx.InsertID(
        "INSERT INTO visits (patient_id, token_date, kind, doctor_id, reason, status, arrived_at, "
        "created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, 'registered', ?, ?, ?)",
        {patient_id, today, v.kind, doctor, req.reason, now, now, now});
    if (!id.ok()) return Error::Wrap(id.error(), "opening the visit");
    v.id = *id;

    // Casualty patients are treated first: no quote was made and no bill is raised, so the
    // exemption is recorded with the visit and the visit goes straight to in_service. The copy in
    // memory is changed as well, so that the answer shows the same status.
    if (req.casualty) {
      CORV_RETURN_IF_ERROR(RecordExemption(tx, v.id, std::nullopt, kTreatedBeforeBilling, staff_id, at));
      auto st = tx.Exec("UPDATE visits SET status = 'in_service', updated_at = ? WHERE id = ?", {now, v.id});
      if (!st.ok()) return Error::Wrap(st.error(), "recording the emergency exemption");
      v.status = "in_service";
    }

    // The first bill is raised in this same transaction: a visit that
    // should be paid for never stands without its bill, where the token
    // call would let it through unpaid.
    if (!req.casualty && !quote.charges.empty()) {
      std::vector<LineRequest> lines;
      lines.reserve(quote.charges.size());
      for (const Charge& c : quote.charges) {
        // Only the rate item and a quantity of one are passed on; the quoted amount and label stay
        // behind.
        LineRequest l;
        l.rate_item_id = c.rate_item_id;
        l.qty = 1;
        lines.push_back(l);
      }
      CORV_ASSIGN_OR_RETURN(reg.invoice,
                            billing_->CreateInvoiceTx(tx, patient_id, v.id, "reception", staff_id, lines, nullptr,
                                                      /*ids_written=*/true));
    }
    // Still inside the transaction, so a failure here also undoes the visit and its bill.
    if (!req.date_of_birth.empty()) {
      CORV_RETURN_IF_ERROR(SetDateOfBirthOn(tx, patient_id, req.date_of_birth));
    }
    // Announced only after the commit, so listeners that reload on it can find the new visit.
    PublishAfterCommit(tx, hub_, realtime::topic::kTokens, "visit_registered");
    return {};
  });
  // On failure the partly filled registration is dropped and only the error goes back; its ids may
  // belong to rows that were rolled back.
  CORV_RETURN_IF_ERROR(err);
  return reg;
}

}  // namespace corv::service
