// Doctors' weekly timetables: reading, checking and saving a doctor's week,
// and the bookings a new week strands.
#include "service/appointments/timetable.h"

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/text.h"
#include "realtime/hub.h"
#include "service/appointments/appointments.h"
#include "service/common/errors.h"
#include "service/common/publish.h"

namespace corv::service {

const Error ErrBookingStyle =
    Error::Sentinel(ErrorKind::kInvalid, "a doctor takes bookings by time slot or by token");
const Error ErrSlotLength =
    Error::Sentinel(ErrorKind::kInvalid, "an appointment is between 5 and 120 minutes long");
const Error ErrSessionLimit =
    Error::Sentinel(ErrorKind::kInvalid, "a session takes up to 500 patients; zero is no limit");
const Error ErrReviewDays =
    Error::Sentinel(ErrorKind::kInvalid, "a review is charged within 1 to 90 days, or not at all");
const Error ErrSessionTimes = Error::Sentinel(
    ErrorKind::kInvalid, "a session runs from a start to a later end, like \"17:00\" to \"20:00\"");
const Error ErrWeeks = Error::Sentinel(ErrorKind::kInvalid, "weeks of the month are numbered 1 to 5");
const Error ErrSessionsOverlap = Error::Sentinel(ErrorKind::kInvalid, "two sessions on the same day overlap");
const Error ErrFeeItem =
    Error::Sentinel(ErrorKind::kInvalid, "a doctor's fee must be a consultation still on the rate card");

namespace {

// Whether two rows can fall in the same week of the month.
bool ShareAWeek(const TimetableSession& a, const TimetableSession& b) {
  // Empty weeks stands for every week, so such a row meets whatever weeks the other has.
  if (a.weeks.empty() || b.weeks.empty()) return true;
  return std::any_of(a.weeks.begin(), a.weeks.end(),
                     [&](int w) { return std::find(b.weeks.begin(), b.weeks.end(), w) != b.weeks.end(); });
}

// Checks one row and rewrites it in the single form that Check compares and SaveTimetable stores.
// The times are rewritten before the weeks are checked, so a row refused with ErrWeeks has its
// times already changed.
Error NormaliseSession(TimetableSession& s) {
  auto from = ParseClock(text::TrimSpaceView(s.starts));
  auto to = ParseClock(text::TrimSpaceView(s.ends));
  // The end must be later on the same day, so a session cannot cross midnight: 22:00 to 02:00
  // reads as 1320 and 120 and is refused. The weekday range matters beyond the message, because
  // Check uses it as an array index.
  if (!from || !to || s.weekday < 0 || s.weekday > 6 || *to <= *from) return ErrSessionTimes;
  s.starts = FormatClock(*from);
  s.ends = FormatClock(*to);
  for (int w : s.weeks) {
    if (w < 1 || w > 5) return ErrWeeks;
  }
  // Sorting comes first because unique drops only neighbouring repeats: {3, 1, 3} becomes {1, 3,
  // 3}, then {1, 3}.
  std::sort(s.weeks.begin(), s.weeks.end());
  s.weeks.erase(std::unique(s.weeks.begin(), s.weeks.end()), s.weeks.end());
  // With repeats gone and each number within 1 to 5, five entries can only be all the weeks, which
  // is written as the empty list.
  if (s.weeks.size() == 5) s.weeks.clear();
  return {};
}

}  // namespace

// Goes from the plain settings to the rows and then to the comparison between rows, because that
// last step relies on normalised times and weekdays already known to be in range. A failure part
// way leaves the earlier rows rewritten.
Error Timetable::Check() {
  if (booking != "slots" && booking != "tokens") return ErrBookingStyle;
  if (slot_minutes < 5 || slot_minutes > 120) return ErrSlotLength;
  if (session_limit < 0 || session_limit > 500) return ErrSessionLimit;
  // Zero days is accepted only when no review item is set; an item with zero days would never have
  // a period to apply in.
  if (review_days < 0 || review_days > 90 || (review_item_id && review_days == 0)) return ErrReviewDays;
  for (TimetableSession& s : sessions) CORV_RETURN_IF_ERROR(NormaliseSession(s));

  // Holds pointers into sessions, so sessions must not grow or shrink until the comparison is
  // done.
  std::array<std::vector<const TimetableSession*>, 7> days;
  for (const TimetableSession& s : sessions) days[s.weekday].push_back(&s);
  for (auto& day : days) {
    // Starts are compared as text, which gives clock order only because both are now two-digit:
    // "9:00" would sort after "10:00".
    std::stable_sort(day.begin(), day.end(), [](auto* a, auto* b) { return a->starts < b->starts; });
    for (size_t i = 1; i < day.size(); ++i) {
      const TimetableSession& a = *day[i - 1];
      const TimetableSession& b = *day[i];
      if (b.starts < a.ends && ShareAWeek(a, b)) {
        return Error::Wrapped(ErrSessionsOverlap.message() + ": " + timeutil::kDayNames[a.weekday] + ", " +
                                  a.starts + "–" + a.ends + " and " + b.starts + "–" + b.ends,
                              ErrSessionsOverlap);
      }
    }
  }
  return {};
}

void Timetable::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("doctorId", doctor_id)
      .Field("doctorName", doctor_name)
      .Field("speciality", speciality);
  w.Key("sessions").BeginArray();
  for (const TimetableSession& s : sessions) s.WriteJSON(w);
  w.EndArray();
  w.Field("booking", booking)
      .Field("slotMinutes", slot_minutes)
      .Field("sessionLimit", session_limit)
      .Field("room", room)
      .NullableInt("consultationItemId", consultation_item_id)
      .NullableInt("reviewItemId", review_item_id)
      .Field("reviewDays", review_days)
      .Field("clinicHours", clinic_hours)
      .EndObject();
}

void Timetable::Read(json::Fields& f) {
  // Rows are appended below, so clearing first makes a second Read replace the week. The doctor's
  // id is not read here; SaveTimetable takes it as an argument of its own.
  sessions.clear();
  f.Objects("sessions", [&](json::Fields& s) {
    TimetableSession row;
    row.Read(s);
    sessions.push_back(std::move(row));
  });
  f.Str("booking", &booking)
      .Int("slotMinutes", &slot_minutes)
      .Int("sessionLimit", &session_limit)
      .Str("room", &room)
      .OptInt("consultationItemId", &consultation_item_id)
      .OptInt("reviewItemId", &review_item_id)
      .Int("reviewDays", &review_days);
}

// Puts together the staff row, the doctor's own sessions and the clinic hours. The clinic hours go
// along because they are what applies while sessions is empty.
Result<Timetable> Appointments::DoctorTimetable(const Ctx& ctx, int64_t doctor_id) {
  auto row = db_->QueryRow(ctx,
                           "SELECT name, speciality, booking, appointment_minutes, session_limit, room, "
                           "consultation_item_id, review_item_id, review_days FROM staff "
                           "WHERE id = ? AND (role = 'doctor' OR practises = 1)",
                           {doctor_id});
  if (!row.ok()) {
    // No row covers both an unknown id and a staff member who is neither a doctor nor marked as
    // practising.
    if (row.error().Is(store::ErrNoRows)) return ErrNotADoctor;
    return Error::Wrap(row.error(), "reading the doctor");
  }
  Timetable t;
  t.doctor_id = doctor_id;
  t.doctor_name = row->Text(0);
  t.speciality = row->Text(1);
  t.booking = row->Text(2);
  t.slot_minutes = row->Int(3);
  t.session_limit = row->Int(4);
  t.room = row->Text(5);
  t.consultation_item_id = row->OptInt(6);
  t.review_item_id = row->OptInt(7);
  t.review_days = row->Int(8);
  CORV_ASSIGN_OR_RETURN(auto week, WeekSessions(ctx));
  // A doctor missing from the map has no rows of their own, and sessions stays empty.
  if (auto it = week.find(doctor_id); it != week.end()) t.sessions = std::move(it->second);
  CORV_ASSIGN_OR_RETURN(t.clinic_hours, ClinicHours(ctx));
  return t;
}

Error Appointments::CheckFeeItem(const Ctx& ctx, std::optional<int64_t> item_id) {
  if (!item_id) return {};
  CORV_ASSIGN_OR_RETURN(auto row, db_->QueryRow(ctx,
                                                "SELECT COUNT(*) FROM rate_items WHERE id = ? AND active = 1 "
                                                "AND category = 'consultation'",
                                                {*item_id}));
  // The count is zero for an unknown item, an inactive one and one of another category alike, so
  // all three get the same answer.
  return row.Int(0) == 0 ? ErrFeeItem : Error();
}

// Replaces the doctor's whole week and settings, then answers with the bookings that no longer
// fit. The timetable is taken by value because Check rewrites it, and the rewritten rows are what
// gets stored.
Result<std::vector<Appointment>> Appointments::SaveTimetable(const Ctx& ctx, int64_t doctor_id, Timetable t) {
  // Called only for its error, so that an id that is no doctor is refused before anything is
  // written.
  CORV_RETURN_IF_ERROR(DoctorTimetable(ctx, doctor_id).error());
  CORV_RETURN_IF_ERROR(t.Check());
  CORV_RETURN_IF_ERROR(CheckFeeItem(ctx, t.consultation_item_id));
  CORV_RETURN_IF_ERROR(CheckFeeItem(ctx, t.review_item_id));
  // Without a review item the days mean nothing and are stored as 0, whatever was sent.
  const int64_t review_days = t.review_item_id ? t.review_days : 0;

  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // Old rows are deleted and new ones inserted in one transaction, so a failed insert brings the
    // old week back. An empty list leaves no rows, which puts the doctor on the clinic hours.
    auto cleared = tx.Exec("DELETE FROM doctor_sessions WHERE doctor_id = ?", {doctor_id});
    if (!cleared.ok()) return Error::Wrap(cleared.error(), "clearing the old week");
    for (const TimetableSession& s : t.sessions) {
      auto saved = tx.Exec(
          "INSERT INTO doctor_sessions (doctor_id, weekday, starts, ends, weeks) VALUES (?, ?, ?, ?, ?)",
          {doctor_id, s.weekday, s.starts, s.ends, FormatWeeks(s.weeks)});
      if (!saved.ok()) return Error::Wrap(saved.error(), "saving a session");
    }
    auto updated = tx.Exec(
        "UPDATE staff SET booking = ?, appointment_minutes = ?, session_limit = ?, room = ?, "
        "consultation_item_id = ?, review_item_id = ?, review_days = ?, updated_at = ? WHERE id = ?",
        {t.booking, t.slot_minutes, t.session_limit, text::TrimSpace(t.room), t.consultation_item_id,
         t.review_item_id, review_days, store::SQLTime(clock_.Now()), doctor_id});
    if (!updated.ok()) return updated.error();
    json::Writer w;
    w.BeginObject().Field("doctorId", doctor_id).EndObject();
    PublishAfterCommit(tx, hub_, realtime::topic::kAppointments, "timetable_changed", w.Take());
    return {};
  });
  CORV_RETURN_IF_ERROR(err);
  // Runs after the commit so that it reads the new week. An error from here therefore comes back
  // although the timetable is already saved.
  return Stranded(ctx, doctor_id);
}

// Tests each booking from today onwards against the sessions of its own day. Nothing is cancelled
// or moved; the list is for the caller to act on.
Result<std::vector<Appointment>> Appointments::Stranded(const Ctx& ctx, int64_t doctor_id) {
  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(
      auto booked, List(on, "a.doctor_id = ? AND a.status = 'booked' AND a.day >= ?", {doctor_id, Today()}));
  std::vector<Appointment> stranded;
  for (Appointment& a : booked) {
    auto day = ParseDate(a.day);
    // A booking whose day cannot be read is left out of the list and does not fail the call.
    if (!day.ok()) continue;
    CORV_ASSIGN_OR_RETURN(auto sessions, DoctorDay(ctx, doctor_id, *day));
    // The end of a session is outside it, so a 13:00 booking is stranded by a 09:00-13:00 session.
    if (!InSessions(sessions, a.slot)) stranded.push_back(std::move(a));
  }
  return stranded;
}

}  // namespace corv::service
