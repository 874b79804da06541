// Reading studies: the worklist, one study with its files, and who may do
// what in the room.
#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "realtime/hub.h"
#include "service/common/age_sex.h"
#include "service/common/errors.h"
#include "service/common/publish.h"
#include "service/radiology/radiology.h"
#include "store/collect.h"

namespace corv::service {

const Error ErrStudyMovedOn = Error::Sentinel(
    ErrorKind::kInvalid, "that study is not at that step any more — the worklist has moved on");
const Error ErrAskPregnancy = Error::Sentinel(ErrorKind::kInvalid, "ask first: could she be pregnant?");
const Error ErrScanNeedsReporter =
    Error::Sentinel(ErrorKind::kInvalid, "an ultrasound is done by a doctor who reports scans");
const Error ErrNotPCPNDTListed =
    Error::Sentinel(ErrorKind::kInvalid,
                    "only a doctor listed on the centre's PCPNDT registration may scan a pregnant woman");
const Error ErrFormFFirst =
    Error::Sentinel(ErrorKind::kInvalid, "Form F must be complete before this scan starts");
const Error ErrAskOrderingDoctor = Error::Sentinel(
    ErrorKind::kInvalid, "she may be pregnant: ask the ordering doctor before taking the X-ray");
const Error ErrNotReporter =
    Error::Sentinel(ErrorKind::kInvalid, "reports are written by a doctor who reports X-rays and scans");
const Error ErrReportSigned =
    Error::Sentinel(ErrorKind::kInvalid, "that report is signed and released; it is not edited");
const Error ErrReportIncomplete =
    Error::Sentinel(ErrorKind::kInvalid, "a signed report has findings and an impression");
const Error ErrRadiologyTemplateNameTaken =
    Error::Sentinel(ErrorKind::kInvalid, "you already have a template with that name");
const Error ErrFormFNotForScan =
    Error::Sentinel(ErrorKind::kInvalid, "Form F is for a pregnant woman's scan");
const Error ErrFormFFiled =
    Error::Sentinel(ErrorKind::kInvalid, "this scan already has its Form F; correct it with a note");
const Error ErrFormFIncomplete =
    Error::Sentinel(ErrorKind::kInvalid, "Form F needs every field the Act asks for");
const Error ErrFormFAgeDiffers =
    Error::Sentinel(ErrorKind::kInvalid, "the age on the form is not the age on her record");
const Error ErrFormFNumbering = Error::Sentinel(ErrorKind::kInvalid, "could not number the Form F");
const Error ErrEmptyCorrection = Error::Sentinel(ErrorKind::kInvalid, "a correction says what was wrong");

// An unknown age counts as within the range, so a woman with no age recorded is asked. Both ends
// are included: 12 and 50 are asked about, 11 and 51 are not. The comparison is exact, so any
// recorded sex other than "female" skips the question whatever the age.
bool AsksPregnancy(std::optional<int64_t> age_years, std::string_view sex) {
  // A patient whose sex was never recorded (a booking asks none) is asked
  // about as a woman would be: the question and Form F are not skipped on
  // a blank.
  return (sex == "female" || sex.empty()) && (!age_years || (*age_years >= 12 && *age_years <= 50));
}

namespace {

// The columns every read of a study selects, in the order StudyFromRow
// reads them.
constexpr std::string_view kStudySelect =
    "SELECT rs.id, rs.visit_id, rs.patient_id, p.name, p.code, p.sex, p.age_years, COALESCE(v.token, ''), "
    "rs.modality, rs.description, COALESCE(o.name, ''), COALESCE(rs.ordered_by, 0), rs.reporting, rs.status, "
    "rs.pregnant, COALESCE(t.name, ''), rs.taken_at, rs.clinical, rs.findings, rs.impression, rs.number, "
    "COALESCE(r.name, ''), COALESCE(rs.reported_by, 0), rs.reported_at, rs.released_at, "
    "COALESCE(f.number, ''), COALESCE(v.token_date, '') "
    "FROM radiology_studies rs JOIN patients p ON p.id = rs.patient_id "
    "LEFT JOIN visits v ON v.id = rs.visit_id "
    "LEFT JOIN staff o ON o.id = rs.ordered_by "
    "LEFT JOIN staff t ON t.id = rs.taken_by "
    "LEFT JOIN staff r ON r.id = rs.reported_by "
    "LEFT JOIN form_f f ON f.study_id = rs.id ";

// The time in column i as the web client writes a time, short as now's
// local day allows: "15:04" on now's day, "2 Jan, 15:04" on another day of
// its year, "2 Jan 2006, 15:04" in another year; "" when none.
std::string WhenText(const store::Row& r, size_t i, Time now) {
  auto at = r.Instant(i);
  if (!at) return "";
  // Local calendar days are compared, not elapsed time: a study taken at 23:50 and read at 00:10
  // already shows its date, and one taken on 31 December shows its year from 1 January.
  const Date day = timeutil::LocalDate(*at), today = timeutil::LocalDate(now);
  if (day == today) return timeutil::Format(*at, "15:04");
  return timeutil::Format(*at, day.year == today.year ? "2 Jan, 15:04" : "2 Jan 2006, 15:04");
}

// Columns are read by position, so a column put into the middle of kStudySelect shifts every index
// after it; a new one goes at the end of the list. The caller passes now, so that the time texts,
// the waiting minutes and the token date of a row are all worked out from the same moment.
Study StudyFromRow(const store::Row& r, Time now) {
  Study s;
  s.id = r.Int(0);
  s.visit_id = r.Int(1);
  s.patient_id = r.Int(2);
  s.patient_name = r.Text(3);
  s.patient_code = r.Text(4);
  s.sex = r.Text(5);
  s.age_years = r.OptInt(6);
  s.age_sex = AgeSex(s.age_years, s.sex);
  // Worked out from the age and sex read just above, so those two have to be set first.
  s.asks_pregnancy = AsksPregnancy(s.age_years, s.sex);
  s.token = r.Text(7);
  s.modality = r.Text(8);
  s.description = r.Text(9);
  s.ordered_by = r.Text(10);
  s.ordered_by_id = r.Int(11);
  s.reporting = r.Text(12);
  s.status = r.Text(13);
  s.pregnant = r.Text(14);
  s.taken_by = r.Text(15);
  s.taken = r.Instant(16);
  // The same column is kept twice: taken holds the instant itself, and taken_at the short text
  // that depends on the day of reading.
  s.taken_at = WhenText(r, 16, now);
  s.clinical = r.Text(17);
  s.findings = r.Text(18);
  s.impression = r.Text(19);
  s.number = r.Text(20);
  s.reported_by = r.Text(21);
  s.reported_by_id = r.Int(22);
  s.reported = r.Instant(23);
  s.reported_at = WhenText(r, 23, now);
  // Minutes are counted only while the study is waiting. A missing release time, or one later than
  // now, leaves waiting_minutes at its default instead of giving a negative number. The cast drops
  // part minutes: released 9 minutes 59 seconds ago gives 9.
  if (s.status == "waiting") {
    if (auto released = r.Instant(24); released && now > *released) {
      s.waiting_minutes =
          static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(now - *released).count());
    }
  }
  // The number comes through a left join and is "" while no Form F row exists; needs_form_f below
  // relies on that, so this is read before it.
  s.form_f = r.Text(25);
  // token_date is filled only for a visit of another day. A study without a visit reads "" here,
  // which differs from today but leaves the field empty all the same.
  if (std::string day = r.Text(26); day != timeutil::LocalDate(now).String()) s.token_date = std::move(day);
  // "unsure" is treated like "yes". For example, a usg study marked "unsure" needs the form until
  // a form_f row with a number is joined to it; an X-ray never sets this flag.
  s.needs_form_f = s.modality == "usg" && (s.pregnant == "yes" || s.pregnant == "unsure") && s.form_f.empty();
  return s;
}

}  // namespace

// An unknown staff id and a failed read both give a default RadiologyRights, and no error reaches
// the caller to tell the two apart.
RadiologyRights RadiologyStaff(store::Runner& on, int64_t staff_id) {
  auto row = on.QueryRow("SELECT reports_radiology, pcpndt_listed FROM staff WHERE id = ?", {staff_id});
  if (!row.ok()) return {};
  return RadiologyRights{row->Bool(0), row->Bool(1)};
}

// Both conditions must hold, so a listed doctor who is no longer active drops out. The id settles
// the order of two doctors with the same name. With nobody listed the result is an empty list, not
// an error.
Result<std::vector<Sonologist>> Sonologists(store::Runner& on) {
  auto rows = on.Query("SELECT id, name FROM staff WHERE active = 1 AND pcpndt_listed = 1 ORDER BY name, id");
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the sonologists");
  return store::Collect(*rows, [](const store::Row& r) { return Sonologist{r.Int(0), r.Text(1)}; });
}

Radiology::Radiology(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub, std::string folder,
                     std::shared_ptr<branding::Branding> branding, const Clock& clock)
    : db_(std::move(db)),
      hub_(std::move(hub)),
      folder_(std::move(folder)),
      branding_(std::move(branding)),
      clock_(clock) {}

// The event goes out on the lab topic under the given kind and carries only the study's id, so a
// listener that needs more has to read the study again. It is tied to tx, so call this inside the
// transaction that makes the change.
void Radiology::Changed(store::Tx& tx, int64_t study_id, std::string_view kind) {
  json::Writer w;
  w.BeginObject().Field("studyId", study_id).EndObject();
  PublishAfterCommit(tx, hub_, realtime::topic::kLab, std::string(kind), w.Take());
}

// The where text is joined into the SQL as it stands: it must bring its own WHERE, must not bring
// an ORDER BY, and should leave values to args through ? marks. The oldest release comes first,
// and the id settles ties.
Result<std::vector<Study>> Radiology::ReadStudies(store::Runner& on, std::string_view where,
                                                  const store::Args& args) {
  auto rows =
      on.Query(std::string(kStudySelect) + std::string(where) + " ORDER BY rs.released_at, rs.id", args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading studies");
  // The clock is read once for the whole list, so two rows released at the same instant show the
  // same waiting minutes.
  const Time now = clock_.Now();
  return store::Collect(*rows, [&](const store::Row& r) { return StudyFromRow(r, now); });
}

// Patients are joined with an inner join, so a study whose patient row is missing also ends as not
// found.
Result<Study> Radiology::ReadOne(store::Runner& on, int64_t id) {
  CORV_ASSIGN_OR_RETURN(auto found, ReadStudies(on, "WHERE rs.id = ?", {id}));
  if (found.empty()) return NotFound("study " + std::to_string(id));
  return std::move(found.front());
}

Result<std::vector<Study>> Radiology::Worklist(const Ctx& ctx) {
  // The cut is local midnight, not 24 hours back. A scan taken yesterday but reported at 00:05
  // today is listed all day; one reported at 23:50 yesterday is gone ten minutes later. Unfinished
  // studies have no time limit and stay until their status changes.
  const Time midnight = timeutil::LocalMidnight(timeutil::LocalDate(clock_.Now()));
  auto on = db_->On(ctx);
  // The studies finished today are reached through idx_radiology_studies_done
  // (status, done_at: COALESCE(reported_at, taken_at) as a column), never
  // every study done.
  return ReadStudies(on,
                     "WHERE rs.status IN ('waiting', 'in_room', 'to_report') "
                     "OR (rs.status IN ('done', 'reported') AND rs.done_at >= ?)",
                     {store::SQLTime(midnight)});
}

Result<Study> Radiology::Study(const Ctx& ctx, int64_t id) {
  auto on = db_->On(ctx);
  // Inside this method the name Study means the method itself, so the type has to be written with
  // its namespace.
  CORV_ASSIGN_OR_RETURN(service::Study s, ReadOne(on, id));
  // The left join keeps a file whose attaching staff member is not found, with an empty name.
  auto files = on.Query(
      "SELECT f.original_name, f.attached_at, COALESCE(st.name, '') FROM radiology_files f "
      "LEFT JOIN staff st ON st.id = f.attached_by WHERE f.study_id = ? ORDER BY f.id",
      {id});
  if (!files.ok()) return Error::Wrap(files.error(), "reading the study's files");
  for (const store::Row& r : *files) {
    // The number is the file's place in id order, counted from 1, and not its row id: rows 7 and 9
    // become files 1 and 2.
    s.files.push_back(StudyFile{static_cast<int>(s.files.size()) + 1, r.Text(0),
                                WhenText(r, 1, clock_.Now()), r.Text(2)});
  }
  // With no clinical note on the study, the visit's first consultation stands in for it. The text
  // is only put into the answer and is not saved, and the worklist's rows do not get it.
  if (s.clinical.empty()) {
    auto first =
        on.QueryRow("SELECT complaint, diagnosis FROM consultations WHERE visit_id = ? ORDER BY id LIMIT 1",
                    {s.visit_id});
    if (first.ok()) {
      std::string note = first->Text(0);
      // Complaint "Cough" and diagnosis "Bronchitis" give "Cough. Bronchitis"; with no diagnosis
      // the separator is left out too.
      if (!first->Text(1).empty()) note += ". " + first->Text(1);
      // Having no consultation yet is normal and leaves the note empty; any other failure fails
      // the whole read.
      s.clinical = std::string(text::TrimSpace(note));
    } else if (!first.error().Is(store::ErrNoRows)) {
      return Error::Wrap(first.error(), "reading the consultation");
    }
  }
  return s;
}

}  // namespace corv::service
