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

Result<std::map<int64_t, std::vector<std::string>>> Appointments::LeavesOn(store::Runner& on,
                                                                           std::string_view day) {
  auto rows = on.Query(
      "SELECT doctor_id, part FROM doctor_leave WHERE removed_at IS NULL AND from_day <= ? AND to_day >= ? "
      "ORDER BY id",
      {std::string(day), std::string(day)});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading leave");
  std::map<int64_t, std::vector<std::string>> parts;
  for (const store::Row& r : *rows) parts[r.Int(0)].push_back(r.Text(1));
  return parts;
}

Result<std::map<int64_t, std::vector<std::string>>> Appointments::LeavesOn(const Ctx& ctx,
                                                                           std::string_view day) {
  auto on = db_->On(ctx);
  return LeavesOn(on, day);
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
                                                   const std::vector<std::string>& leave) {
  // Each session of the day's timetable, by its index among those the
  // leave leaves open; -1 for one the leave takes whole.
  std::vector<int> open_index;
  int open = 0;
  for (const Session& s : before) open_index.push_back(ApplyLeave({s}, leave).empty() ? -1 : open++);
  std::vector<int64_t> counts(static_cast<size_t>(open), 0);
  if (open == 0) return counts;
  // Counted from the leave as it stands and whether each has been seen, so
  // leave marked, removed and marked again leaves the same counts as leave
  // marked once.
  auto rows = on.Query(
      "SELECT v.arrived_at, CASE WHEN v.status IN ('with_doctor', 'in_service', 'closed') OR EXISTS "
      "(SELECT 1 FROM consultations c WHERE c.visit_id = v.id) THEN 1 ELSE 0 END, "
      "COALESCE((SELECT MIN(c.created_at) FROM consultations c WHERE c.visit_id = v.id), v.called_at, "
      "v.closed_at) "
      "FROM visits v WHERE v.doctor_id = ? AND v.token_date = ? AND v.kind = 'op' "
      "AND v.status <> 'cancelled' AND NOT EXISTS (SELECT 1 FROM appointments ap WHERE ap.visit_id = v.id)",
      {doctor_id, std::string(day)});
  if (!rows.ok()) return Error::Wrap(rows.error(), "counting walk-ins");
  for (const store::Row& r : *rows) {
    auto at = r.Instant(0);
    if (!at) continue;
    int index = SessionOf(before, timeutil::Format(*at, "15:04"));
    if (index < 0) continue;
    if (r.Int(1) != 0) {
      // Seen: where they were seen, when that was inside a session.
      if (auto seen = r.Instant(2)) {
        const int held = SessionHolding(before, timeutil::Format(*seen, "15:04"));
        if (held >= 0) index = held;
      }
      if (const int now_open = open_index[static_cast<size_t>(index)]; now_open >= 0) {
        ++counts[static_cast<size_t>(now_open)];
      }
      continue;
    }
    // Waiting: in their own session, else the next the leave leaves open.
    for (size_t i = static_cast<size_t>(index); i < before.size(); ++i) {
      if (open_index[i] >= 0) {
        ++counts[static_cast<size_t>(open_index[i])];
        break;
      }
    }
  }
  return counts;
}

}  // namespace corv::service
