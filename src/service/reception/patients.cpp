// Reading patients, recording a date of birth, and creating a patient with
// the next code.
#include <cstdio>

#include "base/text.h"
#include "service/common/errors.h"
#include "service/common/phone.h"
#include "service/reception/reception.h"

#include "store/tx_lock.h"

namespace corv::service {

const char* const Reception::kPatientColumns =
    "p.id, p.code, p.name, p.phone, p.age_years, p.date_of_birth, p.sex, p.blood_group, p.address, "
    "p.allergies, p.conditions, p.language, p.whatsapp_consent_at, p.created_at, p.came_through, r.name";
// The aliases p and r are the ones kPatientColumns uses, so the two strings change together. The
// left join keeps patients who have no referrer.
const char* const Reception::kPatientFrom = "patients p LEFT JOIN referrers r ON r.id = p.referrer_id";

domain::Patient Reception::ScanPatient(const store::Row& row) {
  domain::Patient p;
  p.id = row.Int(0);
  p.code = row.Text(1);
  p.name = row.Text(2);
  p.phone = row.Text(3);
  // A null age leaves age_years unset, so an unrecorded age is not mistaken for 0.
  if (auto age = row.OptInt(4)) p.age_years = static_cast<int>(*age);
  p.date_of_birth = row.Text(5);
  p.sex = row.Text(6);
  p.blood_group = row.Text(7);
  p.address = row.Text(8);
  p.allergies = row.Text(9);
  p.conditions = row.Text(10);
  p.language = row.Text(11);
  // Consent is stored as the time it was given; any time there means yes, and null means no.
  p.whatsapp_consent = !row.IsNull(12);
  p.created_at = row.Instant(13).value_or(Time{});
  p.came_through = row.Text(14);
  p.referrer = row.Text(15);
  return p;
}

// The where text follows the word WHERE and may carry its own ORDER BY and LIMIT, as FindByDigits
// does. Only an empty result becomes ErrNotFound; other failures are wrapped, so callers can take
// ErrNotFound to mean there is no such patient.
Result<domain::Patient> Reception::LookUp(store::Runner& on, std::string_view where,
                                          const store::Args& args) {
  std::string sql =
      std::string("SELECT ") + kPatientColumns + " FROM " + kPatientFrom + " WHERE " + std::string(where);
  auto row = on.QueryRow(sql, args);
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return ErrNotFound;
    return Error::Wrap(row.error(), "looking up a patient");
  }
  return ScanPatient(*row);
}

Result<domain::Patient> Reception::FindByPhone(const Ctx& ctx, std::string_view phone) {
  auto on = db_->On(ctx);
  return FindByDigits(on, NormalisePhone(phone));
}

Result<domain::Patient> Reception::FindByDigits(store::Runner& on, std::string_view digits) {
  // Patients can be stored with an empty phone, and without this check an empty search would
  // return the newest of them.
  if (digits.empty()) return ErrNotFound;
  return LookUp(on, "p.phone = ? ORDER BY p.id DESC LIMIT 1", {std::string(digits)});
}

Result<domain::Patient> Reception::LockPhone(store::Tx& tx, std::string_view digits) {
  if (digits.empty()) return ErrNotFound;
  // The lock comes before the look-up: the other way round, another registration could add the
  // patient between the two. The phone is part of the lock's name, so registrations of different
  // phones do not wait for each other.
  CORV_RETURN_IF_ERROR(store::LockName(tx, "patient phone " + std::string(digits)));
  return FindByDigits(tx, digits);
}

Result<domain::Patient> Reception::PatientByID(const Ctx& ctx, int64_t patient_id) {
  auto on = db_->On(ctx);
  return LookUp(on, "p.id = ?", {patient_id});
}

Error Reception::CheckDateOfBirth(std::string_view date) const {
  auto born = ParseDate(date);
  // Today is accepted as a birth date; a later day and text that is not a date give the same
  // error.
  if (!born.ok() || *born > timeutil::LocalDate(clock_.Now())) return ErrDateOfBirth;
  return {};
}

Error Reception::SetDateOfBirth(const Ctx& ctx, int64_t patient_id, std::string_view date) {
  auto on = db_->On(ctx);
  return SetDateOfBirthOn(on, patient_id, date);
}

Error Reception::SetDateOfBirthOn(store::Runner& on, int64_t patient_id, std::string_view date) {
  // This check has to come first: it is what makes it right to dereference the second ParseDate
  // without testing it.
  CORV_RETURN_IF_ERROR(CheckDateOfBirth(date));
  const Date born = *ParseDate(date);
  const Time now = clock_.Now();
  const Date today = timeutil::LocalDate(now);
  int age = today.year - born.year;
  // Takes a year off while this year's birthday is still to come. Born 20 August 1990 and recorded
  // on 5 March 2024, the difference is 34 and the age 33; on the birthday itself nothing is taken
  // off. A baby born earlier this year gets 0.
  if (born.month > today.month || (born.month == today.month && born.day > today.day)) --age;

  auto res = on.Exec("UPDATE patients SET date_of_birth = ?, age_years = ?, updated_at = ? WHERE id = ?",
                     {std::string(date), age, store::SQLTime(now), patient_id});
  if (!res.ok()) return Error::Wrap(res.error(), "recording the date of birth");
  if (res->rows_affected == 0) return ErrNotFound;
  return {};
}

Result<std::string> Reception::NextPatientCode(store::Tx& tx) {
  // Held until the patient row is in: another registration reading the
  // highest id meanwhile would compute the same code.
  CORV_RETURN_IF_ERROR(store::LockName(tx, "patient codes"));
  auto row = tx.QueryRow("SELECT COALESCE(MAX(id), 0) FROM patients");
  if (!row.ok()) return Error::Wrap(row.error(), "allocating a patient number");
  char code[32];
  // Six digits is the least width, not a limit: a highest id of 41 gives P-000042, 999999 gives
  // P-1000000, and an empty table gives P-000001.
  std::snprintf(code, sizeof code, "P-%06lld", static_cast<long long>(row->Int(0) + 1));
  return std::string(code);
}

Result<domain::Patient> Reception::CreatePatient(store::Tx& tx, const RegisterRequest& req) {
  return CreatePatient(tx, req, clock_.Now());
}

// The returned patient carries only the id, code, name, phone and creation time; the other details
// are stored but must be read back. The request's date of birth, language, consent and referral
// are not written here.
Result<domain::Patient> Reception::CreatePatient(store::Tx& tx, const RegisterRequest& req, Time created_at) {
  // Checked before the code is taken, so a refused request never holds the lock on patient codes.
  CORV_RETURN_IF_ERROR(CheckSex(req.sex));
  CORV_ASSIGN_OR_RETURN(std::string code, NextPatientCode(tx));
  domain::Patient p;
  p.code = code;
  p.name = text::CleanName(req.name);
  p.phone = NormalisePhone(req.phone);
  // Cut to whole seconds before the insert, so the returned time equals the stored one.
  p.created_at = timeutil::TruncateSeconds(created_at);
  auto id = tx.InsertID(
      "INSERT INTO patients (code, name, phone, age_years, sex, blood_group, address, allergies, conditions, "
      "created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {p.code, p.name, p.phone, req.age_years > 0 ? store::Value(req.age_years) : store::Value(), req.sex,
       req.blood_group, req.address, req.allergies, req.conditions, store::SQLTime(p.created_at),
       store::SQLTime(p.created_at)});
  if (!id.ok()) return Error::Wrap(id.error(), "registering the patient");
  p.id = *id;
  return p;
}

}  // namespace corv::service
