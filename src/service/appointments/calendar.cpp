// The calendar the book works on: clinic hours, timetables, leave, delays,
// a doctor's sessions on a day and the walk-ins those sessions hold.
#include "base/text.h"
#include "realtime/hub.h"
#include "service/appointments/appointments.h"
#include "service/reception/reception.h"
#include "store/settings.h"

namespace corv::service {

namespace {

constexpr std::string_view kHoursKey = "appointments.hours";

}  // namespace

Appointments::Appointments(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub,
                           std::shared_ptr<Reception> reception, const Clock& clock)
    : db_(std::move(db)), hub_(std::move(hub)), reception_(std::move(reception)), clock_(clock) {}

std::string Appointments::Today() const { return timeutil::LocalDate(clock_.Now()).String(); }

Result<std::string> Appointments::ClinicHours(const Ctx& ctx) {
  auto on = db_->On(ctx);
  auto settings = store::ReadSettings(on, {kHoursKey});
  if (!settings.ok()) return Error::Wrap(settings.error(), "reading the clinic hours");
  const std::string& hours = settings->Get(kHoursKey);
  if (text::TrimSpaceView(hours).empty()) return std::string(kDefaultClinicHours);
  return hours;
}

Error Appointments::SetClinicHours(const Ctx& ctx, std::string_view hours) {
  CORV_RETURN_IF_ERROR(ParseClinicHours(hours).error());
  return store::SaveSettings(ctx, *db_, {{std::string(kHoursKey), text::TrimSpace(hours)}}, clock_.Now());
}

Result<std::map<int64_t, std::vector<TimetableSession>>> Appointments::WeekSessions(const Ctx& ctx) {
  auto rows = db_->Query(ctx,
                         "SELECT doctor_id, weekday, starts, ends, weeks FROM doctor_sessions ORDER BY "
                         "doctor_id, weekday, starts");
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the doctors' timetables");
  std::map<int64_t, std::vector<TimetableSession>> week;
  for (const store::Row& r : *rows) {
    week[r.Int(0)].push_back(
        TimetableSession{static_cast<int>(r.Int(1)), r.Text(2), r.Text(3), ParseWeeks(r.Text(4))});
  }
  return week;
}

std::vector<std::string> LeaveParts(const std::vector<LeaveMark>& marks) {
  std::vector<std::string> parts;
  parts.reserve(marks.size());
  for (const LeaveMark& m : marks) parts.push_back(m.part);
  return parts;
}

Result<std::map<int64_t, std::vector<LeaveMark>>> Appointments::LeaveMarksOn(store::Runner& on,
                                                                             std::string_view day) {
  auto rows = on.Query(
      "SELECT doctor_id, part, created_at FROM doctor_leave WHERE removed_at IS NULL AND from_day <= ? "
      "AND to_day >= ? ORDER BY id",
      {std::string(day), std::string(day)});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading leave");
  std::map<int64_t, std::vector<LeaveMark>> marks;
  for (const store::Row& r : *rows) marks[r.Int(0)].push_back(LeaveMark{r.Text(1), r.Instant(2)});
  return marks;
}

Result<std::map<int64_t, std::vector<std::string>>> Appointments::LeavesOn(const Ctx& ctx,
                                                                           std::string_view day) {
  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(auto marks, LeaveMarksOn(on, day));
  std::map<int64_t, std::vector<std::string>> parts;
  for (const auto& [doctor, m] : marks) parts[doctor] = LeaveParts(m);
  return parts;
}

Result<std::map<int64_t, int64_t>> Appointments::DelaysOn(const Ctx& ctx, std::string_view day) {
  auto rows =
      db_->Query(ctx, "SELECT doctor_id, minutes FROM doctor_delays WHERE day = ?", {std::string(day)});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading delays");
  std::map<int64_t, int64_t> delays;
  for (const store::Row& r : *rows) delays[r.Int(0)] = r.Int(1);
  return delays;
}

Result<std::vector<Session>> Appointments::DoctorDayBeforeLeave(const Ctx& ctx, int64_t doctor_id,
                                                                const Date& d) {
  CORV_ASSIGN_OR_RETURN(std::string text, ClinicHours(ctx));
  CORV_ASSIGN_OR_RETURN(std::vector<Session> hours, ParseClinicHours(text));
  CORV_ASSIGN_OR_RETURN(auto week, WeekSessions(ctx));
  auto it = week.find(doctor_id);
  return SessionsOn(it == week.end() ? std::vector<TimetableSession>{} : it->second, hours, d);
}

Result<std::vector<Session>> Appointments::DoctorDay(const Ctx& ctx, int64_t doctor_id, const Date& d) {
  CORV_ASSIGN_OR_RETURN(std::vector<Session> sessions, DoctorDayBeforeLeave(ctx, doctor_id, d));
  CORV_ASSIGN_OR_RETURN(auto leave, LeavesOn(ctx, d.String()));
  auto it = leave.find(doctor_id);
  if (it == leave.end()) return sessions;
  return ApplyLeave(sessions, it->second);
}

Result<std::vector<int64_t>> Appointments::WalkIns(store::Runner& on, int64_t doctor_id, std::string_view day,
                                                   const std::vector<Session>& before,
                                                   const std::vector<LeaveMark>& leave) {
  // Each session of the day's timetable, by its index among those the
  // day's leave leaves open; -1 for one the leave takes whole.
  const std::vector<std::string> parts = LeaveParts(leave);
  std::vector<int> open_index;
  int open = 0;
  for (const Session& s : before) open_index.push_back(ApplyLeave({s}, parts).empty() ? -1 : open++);
  std::vector<int64_t> counts(static_cast<size_t>(open), 0);
  if (open == 0) return counts;
  auto rows = on.Query(
      "SELECT v.arrived_at FROM visits v WHERE v.doctor_id = ? AND v.token_date = ? AND v.kind = 'op' "
      "AND v.status <> 'cancelled' AND NOT EXISTS (SELECT 1 FROM appointments ap WHERE ap.visit_id = v.id)",
      {doctor_id, std::string(day)});
  if (!rows.ok()) return Error::Wrap(rows.error(), "counting walk-ins");
  for (const store::Row& r : *rows) {
    auto at = r.Instant(0);
    if (!at) continue;
    // The sessions open when they came: what the leave marked by then
    // left, each with the timetable session it is part of.
    std::vector<std::string> then;
    for (const LeaveMark& m : leave) {
      if (!m.marked_at || *m.marked_at <= *at) then.push_back(m.part);
    }
    std::vector<Session> open_then;
    std::vector<size_t> source;
    for (size_t i = 0; i < before.size(); ++i) {
      for (const Session& s : ApplyLeave({before[i]}, then)) {
        open_then.push_back(s);
        source.push_back(i);
      }
    }
    const int index = SessionOf(open_then, timeutil::Format(*at, "15:04"));
    if (index < 0) continue;
    const int now_open = open_index[source[static_cast<size_t>(index)]];
    if (now_open >= 0) ++counts[static_cast<size_t>(now_open)];
  }
  return counts;
}

}  // namespace corv::service
