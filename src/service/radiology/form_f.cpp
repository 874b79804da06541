// Form F: reading, filing and correcting the form of one scan, and the
// monthly register.
#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "domain/csv.h"
#include "service/common/age_sex.h"
#include "service/common/errors.h"
#include "service/common/phone.h"
#include "service/radiology/radiology.h"
#include "service/reception/reception.h"

namespace corv::service {

namespace {

// A filing's or a correction's time on paper and in the CSV: its full
// local date and the 24-hour clock.
constexpr std::string_view kPaperLayout = "2 Jan 2006, 15:04";
// How far back an LMP may lie: beyond this no pregnancy is still running.
constexpr auto kLongestPregnancy = std::chrono::hours(24 * 315);
// Tries for one filing, the first included; when all are used up SaveFormF answers
// ErrFormFNumbering.
constexpr int kNumberingTries = 5;

// Expects the number as NormalisePhone leaves it: ten digits and nothing else, the first of them 6
// to 9. The size is tested first, so an empty text never has its first character read.
bool IsIndianMobile(std::string_view m) {
  if (m.size() != 10 || m[0] < '6' || m[0] > '9') return false;
  return std::all_of(m.begin(), m.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Pads to four digits and never cuts: 7 becomes "0007" and 12345 stays "12345".
std::string Serial(int64_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return digits;
}

// Turns a missing staff id, zero or below, into NULL for the created_by columns.
std::optional<int64_t> StaffOrNull(int64_t id) {
  if (id > 0) return id;
  return std::nullopt;
}

}  // namespace

std::string WeeksOf(std::string_view lmp, Time t) {
  auto date = ParseDate(lmp);
  if (!date.ok()) return "";
  const auto hours =
      std::chrono::duration_cast<std::chrono::hours>(t - timeutil::LocalMidnight(*date)).count();
  // Whole days, with the rest of the day dropped: 1500 hours are 62 days, which reads "8 weeks 6
  // days".
  const int64_t days = hours / 24;
  if (days < 0) return "";
  return std::to_string(days / 7) + " weeks " + std::to_string(days % 7) + " days";
}

// Answers one of two forms. A filed one has its id, number and notes but no list of sonologists;
// an unfiled one has no id and comes prefilled, with that list to choose from.
Result<FormF> Radiology::ReadForm(store::Runner& on, const service::Study& study,
                                  const std::string& registration) {
  FormF f;
  f.study_id = study.id;
  f.patient_name = study.patient_name;
  f.age_sex = study.age_sex;
  f.centre_registration = registration;
  // The left join keeps a form readable when its sonologist has no staff row: the name is then
  // empty, and an id stored as NULL reads as 0.
  auto filed = on.QueryRow(
      "SELECT f.id, f.number, f.relative_name, f.address, f.mobile, f.referred_by, f.children, f.lmp, "
      "f.indication, COALESCE(f.sonologist_id, 0), COALESCE(s.name, ''), f.created_at, f.age_years "
      "FROM form_f f LEFT JOIN staff s ON s.id = f.sonologist_id WHERE f.study_id = ?",
      {study.id});
  if (filed.ok()) {
    f.id = filed->Int(0);
    f.number = filed->Text(1);
    f.relative_name = filed->Text(2);
    f.address = filed->Text(3);
    f.mobile = filed->Text(4);
    f.referred_by = filed->Text(5);
    f.children = filed->Text(6);
    f.lmp = filed->Text(7);
    f.indication = filed->Text(8);
    f.sonologist_id = filed->Int(9);
    f.sonologist = filed->Text(10);
    if (auto at = filed->Instant(11)) {
      f.created = *at;
      f.created_at = timeutil::RFC3339Local(*at);
      // Weeks are counted to the moment of filing, not to today, so the form reads the same
      // whenever it is opened.
      f.weeks = WeeksOf(f.lmp, *at);
    }
    // Her age as filed: the form is hers, a woman's, whatever her record
    // says since.
    f.age_years = filed->OptInt(12);
    f.age_sex = AgeSex(f.age_years, "female");
    // By id, so the corrections are listed in the order they were added; one whose author has no
    // staff row keeps its text and has an empty name.
    auto notes = on.Query(
        "SELECT n.note, COALESCE(s.name, ''), n.created_at FROM form_f_notes n "
        "LEFT JOIN staff s ON s.id = n.created_by WHERE n.form_id = ? ORDER BY n.id",
        {f.id});
    if (!notes.ok()) return Error::Wrap(notes.error(), "reading the Form F corrections");
    for (const store::Row& r : *notes) {
      auto at = r.Instant(2);
      f.notes.push_back(FormFNote{r.Text(0), r.Text(1), at ? timeutil::RFC3339Local(*at) : "", at});
    }
    return f;
  }
  // A missing row is the one failure that means "not filed". Any other must be returned, or a
  // filed form would be shown as a blank one to fill in.
  if (!filed.error().Is(store::ErrNoRows)) return Error::Wrap(filed.error(), "reading the Form F");

  // Not filed yet: what the clinic already knows of her.
  auto patient = on.QueryRow(
      "SELECT p.address, p.phone, COALESCE(r.kind, ''), COALESCE(r.name, '') FROM patients p "
      "LEFT JOIN referrers r ON r.id = p.referrer_id WHERE p.id = ?",
      {study.patient_id});
  // A patient row that is not there leaves the address and mobile blank; a read that failed is an
  // error.
  if (!patient.ok() && !patient.error().Is(store::ErrNoRows)) {
    return Error::Wrap(patient.error(), "reading the patient");
  }
  f.age_years = study.age_years;
  if (patient.ok()) {
    f.address = patient->Text(0);
    f.mobile = patient->Text(1);
    // A referrer of another kind is not put on the form; the field then falls to the ordering
    // doctor below, marked as being from here.
    if (patient->Text(2) == "doctor") f.referred_by = patient->Text(3);
  }
  if (f.referred_by.empty() && !study.ordered_by.empty()) f.referred_by = study.ordered_by + " · here";
  CORV_ASSIGN_OR_RETURN(f.sonologists, Sonologists(on));
  return f;
}

Result<FormF> Radiology::FormFFor(const Ctx& ctx, int64_t study_id) {
  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(service::Study study, ReadOne(on, study_id));
  return ReadForm(on, study, CentreRegistration(ctx));
}

Result<FormF> Radiology::SaveFormF(const Ctx& ctx, int64_t study_id, int64_t staff_id, const FormF& form) {
  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(service::Study study, ReadOne(on, study_id));
  if (study.modality != "usg" || !study.asks_pregnancy) return ErrFormFNotForScan;
  // Read before the transaction, so it catches the ordinary repeat. A form filed between this read
  // and the insert is caught inside the numbering loop.
  if (!study.form_f.empty()) return ErrFormFFiled;
  CORV_RETURN_IF_ERROR(CheckAgeYears(form.age_years));
  // Her age as recorded; the form's fills a record that has none, and one
  // that differs from the record's is refused, both named, for whichever
  // is wrong to be corrected.
  if (study.age_years && form.age_years && *study.age_years != *form.age_years) {
    return Error::Wrapped("her record gives her age as " + std::to_string(*study.age_years) +
                              " but the form says " + std::to_string(*form.age_years) +
                              ": correct whichever is wrong",
                          ErrFormFAgeDiffers);
  }
  // The record's age comes first. It may still be missing here; the refusal further down must stay
  // ahead of the insert, which reads the age without asking again.
  const std::optional<int64_t> age = study.age_years ? study.age_years : form.age_years;

  // A clean copy of the fields taken from the sender. The number, the patient and the time of
  // filing are set here, whatever the form sent says.
  FormF f;
  f.relative_name = text::CleanName(form.relative_name);
  f.address = text::TrimSpace(form.address);
  f.mobile = text::TrimSpace(form.mobile);
  f.referred_by = text::TrimSpace(form.referred_by);
  f.children = text::TrimSpace(form.children);
  f.lmp = text::TrimSpace(form.lmp);
  f.indication = text::TrimSpace(form.indication);
  for (const std::string* field :
       {&f.relative_name, &f.address, &f.mobile, &f.referred_by, &f.children, &f.lmp, &f.indication}) {
    if (field->empty()) return ErrFormFIncomplete;
  }
  if (!age) return ErrFormFIncomplete;
  // Asked a second time because the first answer may have rested on an unknown age. A record
  // without an age passes above, and a form that then says 55 is refused here.
  if (!AsksPregnancy(age, study.sex)) return ErrFormFNotForScan;
  // Normalised before it is tested, so what is tested is also what is stored.
  f.mobile = NormalisePhone(f.mobile);
  const Time now = clock_.Now();
  auto lmp = ParseDate(f.lmp);
  if (!lmp.ok()) return ErrFormFIncomplete;
  const Time lmp_at = timeutil::LocalMidnight(*lmp);
  // Measured from the LMP's local midnight, so today's date passes. At 10:00 an LMP 314 days back
  // is 7546 hours old and passes; one 315 days back is 7570 hours, over the limit of 7560.
  if (lmp_at > now || now - lmp_at > kLongestPregnancy) return ErrFormFIncomplete;
  if (!IsIndianMobile(f.mobile)) return ErrFormFIncomplete;
  // An unknown or unset sonologist id has no rights, so it is refused here too.
  if (!RadiologyStaff(on, form.sonologist_id).pcpndt_listed) return ErrNotPCPNDTListed;

  // The year comes from the same instant that is stored as the filing time, so the number and the
  // register's month cannot fall in different years at New Year.
  const std::string prefix = "F-" + std::to_string(timeutil::LocalDate(now).year) + "-";
  CORV_RETURN_IF_ERROR(db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // Each try counts the year's forms again: a form filed meanwhile by
    // someone else is counted, so the serials stay without gaps; and a
    // try never repeats the serial the last one was refused.
    int64_t last = 0;
    for (int attempt = 0; attempt < kNumberingTries; ++attempt) {
      CORV_ASSIGN_OR_RETURN(auto count,
                            tx.QueryRow("SELECT COUNT(*) FROM form_f WHERE number LIKE ?", {prefix + "%"}));
      // With 41 forms this year the first try is 42. If someone else takes 42 meanwhile, the next
      // count is 42 and the try is 43.
      const int64_t serial = std::max(count.Int(0) + 1, last + 1);
      last = serial;
      // The savepoint confines a refused insert. On PostgreSQL a failed statement otherwise spoils
      // the whole transaction, and neither the next count nor the next try could run.
      Error inserted = tx.Savepoint([&](store::Tx& sp) -> Error {
        return sp
            .Exec(
                "INSERT INTO form_f (number, study_id, patient_id, relative_name, address, mobile, "
                "referred_by, children, lmp, indication, sonologist_id, created_by, created_at, age_years) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {prefix + Serial(serial), study_id, study.patient_id, f.relative_name, f.address, f.mobile,
                 f.referred_by, f.children, f.lmp, f.indication, form.sonologist_id, StaffOrNull(staff_id),
                 now, *age})
            .error();
      });
      // An empty error means the insert went in. The patient's record is filled in the same
      // transaction, so a failure there takes the form back with it. A sex or age already recorded
      // is passed as empty.
      if (!inserted) {
        // A Form F is a woman's: a record without a sex is filled as hers.
        CORV_RETURN_IF_ERROR(FillSexAndAge(tx, study.patient_id, study.sex.empty() ? "female" : "",
                                           study.age_years ? std::nullopt : age, store::SQLTime(now))
                                 .error());
        Changed(tx, study_id);
        return {};
      }
      // Only a clash of unique values is worth another try; any other failure ends the filing at
      // once.
      if (!store::IsUniqueViolation(inserted)) return inserted;
      // The scan's own form filed meanwhile is the one refusal that
      // another number cannot mend.
      auto filed = tx.QueryRow("SELECT id FROM form_f WHERE study_id = ?", {study_id});
      if (filed.ok()) return ErrFormFFiled;
      // No row here means that the number was what clashed, so the loop goes round with a higher
      // one.
      if (!filed.error().Is(store::ErrNoRows)) return filed.error();
    }
    return ErrFormFNumbering;
  }));
  if (study.pregnant != "yes" && study.pregnant != "unsure") {
    // Filed before the take-in: she is taken to be pregnant until the
    // take-in's own answer replaces it. The form stands either way.
    (void)db_->Exec(ctx, "UPDATE radiology_studies SET pregnant = 'yes' WHERE id = ?", {study_id});
  }
  return FormFFor(ctx, study_id);
}

Result<FormF> Radiology::AddFormFNote(const Ctx& ctx, int64_t study_id, std::string_view note,
                                      int64_t staff_id) {
  const std::string text = text::TrimSpace(note);
  if (text.empty()) return ErrEmptyCorrection;
  // One statement finds the form and adds the note to it. With no form the SELECT gives nothing,
  // no row is added, and the count of zero becomes the not found below.
  CORV_ASSIGN_OR_RETURN(auto added,
                        db_->Exec(ctx,
                                  "INSERT INTO form_f_notes (form_id, note, created_by, created_at) "
                                  "SELECT id, ?, ?, ? FROM form_f WHERE study_id = ?",
                                  {text, StaffOrNull(staff_id), clock_.Now(), study_id}));
  if (added.rows_affected == 0) return NotFound("Form F of study " + std::to_string(study_id));
  return FormFFor(ctx, study_id);
}

Result<FormFRegister> Radiology::Register(const Ctx& ctx, Time t) {
  const Date day = timeutil::LocalDate(t);
  // The month runs from its first midnight up to, but not including, the next month's first. For a
  // day in December 2026 that ends on 1 January 2027, and the due date is four days on, 5 January.
  const Date first{day.year, day.month, 1};
  const Date next = first.Add(0, 1, 0);
  const Time from = timeutil::LocalMidnight(first);
  const Time to = timeutil::LocalMidnight(next);
  FormFRegister reg;
  reg.month = timeutil::Format(from, "2006-01");
  reg.label = timeutil::Format(from, "January 2006");
  reg.due_by = timeutil::Format(timeutil::LocalMidnight(next.Add(0, 0, 4)), "2 January 2006");
  reg.centre_registration = CentreRegistration(ctx);

  auto on = db_->On(ctx);
  // Picks which forms belong to the month; their contents are read one by one below.
  auto rows = on.Query("SELECT study_id, number FROM form_f WHERE created_at >= ? AND created_at < ?",
                       {store::SQLTime(from), store::SQLTime(to)});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the Form F register");
  std::vector<std::pair<std::string, int64_t>> order;
  for (const store::Row& r : *rows) order.emplace_back(r.Text(1), r.Int(0));
  // By number as plain text on both engines, whatever the database's
  // collation.
  std::sort(order.begin(), order.end());
  // Read as FormFFor reads them, so the register shows what the form itself shows, corrections
  // included. One form that cannot be read fails the whole register, rather than leaving it out
  // unnoticed.
  for (const auto& [number, study_id] : order) {
    CORV_ASSIGN_OR_RETURN(service::Study study, ReadOne(on, study_id));
    CORV_ASSIGN_OR_RETURN(FormF form, ReadForm(on, study, reg.centre_registration));
    reg.forms.push_back(std::move(form));
  }
  return reg;
}

Error Radiology::RegisterCSV(const Ctx& ctx, Time t, std::ostream& out) {
  // The register is read in full before the header is written, so a failed read leaves the output
  // untouched.
  CORV_ASSIGN_OR_RETURN(FormFRegister reg, Register(ctx, t));
  domain::SafeCSV csv(out);
  CORV_RETURN_IF_ERROR(csv.Write({"Form F number", "Date", "Patient", "Age/sex", "Husband/father", "Address",
                                  "Mobile", "Referred by", "Children living", "LMP", "Weeks", "Indication",
                                  "Sonologist", "Centre registration", "Corrections"}));
  for (const FormF& f : reg.forms) {
    std::string corrections;
    // Corrections share one cell, as "time: note | time: note" in the order they were added; the
    // bar is put before every one but the first.
    for (const FormFNote& n : f.notes)
      corrections += (corrections.empty() ? "" : " | ") + (n.when ? timeutil::Format(*n.when, kPaperLayout) : "") +
                     ": " + n.note;
    const std::string filed = f.created ? timeutil::Format(*f.created, kPaperLayout) : "";
    CORV_RETURN_IF_ERROR(csv.Write({f.number, filed, f.patient_name, f.age_sex, f.relative_name,
                                    f.address, f.mobile, f.referred_by, f.children, f.lmp, f.weeks,
                                    f.indication, f.sonologist, reg.centre_registration, corrections}));
  }
  // Flushed before the error is asked for, so that a failure in writing out the last rows is
  // reported too.
  csv.Flush();
  return csv.Err();
}

}  // namespace corv::service
