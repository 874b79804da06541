// The calendar the book works on: clinic hours, timetables, leave, delays,
// a doctor's sessions on a day and the walk-ins those sessions hold.
#include <algorithm>

#include "base/text.h"
#include "realtime/hub.h"
#include "service/appointments/appointments.h"
#include "service/common/open_visits.h"
#include "service/reception/reception.h"
#include "store/settings.h"

namespace corv::service {

namespace {

constexpr std::string_view kHoursKey = "appointments.hours";

}  // namespace

Appointments::Appointments(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub,
                           std::shared_ptr<Reception> reception, const Clock& clock)
    : db_(std::move(db)),
      hub_(std::move(hub)),
      reception_(std::move(reception)),
      clock_(clock),
      // Taken's reads: the bookings, the walk-ins with their consultations
      // and bills, and the hours, timetables and leave of other days.
      counted_from_(std::make_shared<store::TableChanges>(
          *db_, std::vector<std::string>{"appointments", "visits", "consultations", "invoices", "settings",
                                         "doctor_sessions", "doctor_leave"})) {}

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

namespace {

// One day of a doctor's sessions: the timetable's, and each one's index
// among those the day's leave leaves open (-1 for one the leave takes whole).
struct OpenDay {
  std::vector<Session> before;
  std::vector<int> open_index;
};

OpenDay MakeOpenDay(std::vector<Session> before, const std::vector<std::string>& leave) {
  OpenDay day{std::move(before), {}};
  int open = 0;
  for (const Session& s : day.before) day.open_index.push_back(ApplyLeave({s}, leave).empty() ? -1 : open++);
  return day;
}

// The local clock "HH:MM" of an instant.
std::string ClockAt(Time t) { return timeutil::Format(t, "15:04"); }

}  // namespace

Result<std::vector<int64_t>> Appointments::WalkIns(store::Runner& on, int64_t doctor_id, std::string_view day,
                                                   const std::vector<Session>& before,
                                                   const std::vector<std::string>& leave) {
  auto counted = ParseDate(day);
  if (!counted.ok()) return Error::Wrap(counted.error(), "counting walk-ins");
  const Date target = *counted;
  const Date today = timeutil::LocalDate(clock_.Now());
  std::map<Date, OpenDay> days;
  days.emplace(target, MakeOpenDay(before, leave));
  int open = 0;
  for (int i : days[target].open_index) open += i >= 0 ? 1 : 0;
  std::vector<int64_t> counts(static_cast<size_t>(open), 0);
  if (open == 0) return counts;

  // The doctor's sessions on another day, read as the booking reads them.
  std::optional<std::vector<Session>> hours;
  std::vector<TimetableSession> rows;
  auto day_of = [&](const Date& d) -> Result<const OpenDay*> {
    if (auto it = days.find(d); it != days.end()) return &it->second;
    if (!hours) {
      CORV_ASSIGN_OR_RETURN(std::string text, ClinicHours(on.ctx()));
      CORV_ASSIGN_OR_RETURN(hours, ParseClinicHours(text));
      CORV_ASSIGN_OR_RETURN(auto week, WeekSessions(on.ctx()));
      if (auto it = week.find(doctor_id); it != week.end()) rows = it->second;
    }
    CORV_ASSIGN_OR_RETURN(auto leaves, LeavesOn(on, d.String()));
    auto it = leaves.find(doctor_id);
    return &days.emplace(d, MakeOpenDay(SessionsOn(rows, *hours, d),
                                        it == leaves.end() ? std::vector<std::string>{} : it->second))
                .first->second;
  };
  // One in session index of day d's timetable, when that is one of the
  // target's sessions left open.
  auto count = [&](const Date& d, int index) {
    const OpenDay& od = days[target];
    if (d != target || index < 0 || static_cast<size_t>(index) >= od.open_index.size()) return;
    if (const int now_open = od.open_index[static_cast<size_t>(index)]; now_open >= 0) {
      ++counts[static_cast<size_t>(now_open)];
    }
  };
  // A patient waiting from session index of day d on: in the first session
  // left open from there, and past the day's last into the next day's
  // first while carry holds; counted when that is a session of the target.
  auto wait_from = [&](Date d, int index, bool carry) -> Error {
    for (; d <= target; d = d.Add(0, 0, 1), index = 0) {
      CORV_ASSIGN_OR_RETURN(const OpenDay* od, day_of(d));
      for (size_t i = static_cast<size_t>(std::max(index, 0)); i < od->open_index.size(); ++i) {
        if (od->open_index[i] >= 0) {
          if (d == target) ++counts[static_cast<size_t>(od->open_index[i])];
          return Error();
        }
      }
      if (!carry) return Error();
    }
    return Error();
  };

  // The candidates: the doctor's walk-ins of the day, those of earlier days
  // seen on it, and, from today on, those still waiting that the day's
  // lists carry (today's, and earlier days' kQueuedVisits holds).
  const std::string seen_at(kVisitSeenAt);
  const std::string seen =
      "(v.status IN ('with_doctor', 'in_service', 'closed') OR EXISTS "
      "(SELECT 1 FROM consultations c WHERE c.visit_id = v.id))";
  std::string sql = "SELECT v.arrived_at, v.token_date, CASE WHEN " + seen + " THEN 1 ELSE 0 END, " +
                    seen_at + ", CASE WHEN " + std::string(kQueuedVisits) +
                    " THEN 1 ELSE 0 END "
                    "FROM visits v WHERE v.doctor_id = ? AND v.kind = 'op' AND v.status <> 'cancelled' "
                    "AND NOT EXISTS (SELECT 1 FROM appointments ap WHERE ap.visit_id = v.id) "
                    "AND (v.token_date = ? "
                    "OR (v.token_date < ? AND " + std::string(kUnfinishedVisit) +
                    " AND v.status IN ('with_doctor', 'in_service') AND " + seen_at + " >= ? AND " + seen_at +
                    " < ?) "
                    "OR (v.status = 'closed' AND v.closed_at >= ? AND v.token_date < ? AND " +
                    seen_at + " >= ? AND " + seen_at + " < ?)";
  store::Args args = QueuedVisitsArgs(today);
  // Each earlier-day branch names what its index holds (the unfinished
  // visits; the visits closed since the day began), so a booking costs the
  // doctor's open work, never the clinic's history. A closed visit seen on
  // the day was closed on it or since (saving a consultation opens a closed
  // visit again).
  const Time from = timeutil::LocalMidnight(target);
  const Time until = timeutil::LocalMidnight(target.Add(0, 0, 1));
  for (store::Value v : store::Args{doctor_id, target.String(), target.String(), from, until, from,
                                    target.String(), from, until}) {
    args.push_back(std::move(v));
  }
  if (target >= today) {
    sql += " OR (v.token_date < ? AND " + std::string(kUnfinishedVisit) +
           " AND v.status IN ('registered', 'waiting') AND NOT " + seen + " AND " + std::string(kQueuedVisits) + ")";
    args.emplace_back(target.String());
    for (store::Value& v : QueuedVisitsArgs(today)) args.push_back(std::move(v));
  }
  sql += ")";
  auto found = on.Query(sql, args);
  if (!found.ok()) return Error::Wrap(found.error(), "counting walk-ins");

  for (const store::Row& r : *found) {
    auto at = r.Instant(0);
    auto own = ParseDate(r.Text(1));
    if (!at || !own.ok()) continue;
    const Date d = *own;
    if (r.Int(2) != 0) {
      // Seen: in the session of the day they were seen that held the time
      // (on a later day than their own, that day's); else where they
      // arrived.
      if (auto seen_time = r.Instant(3)) {
        const Date seen_day = std::max(d, timeutil::LocalDate(*seen_time));
        CORV_ASSIGN_OR_RETURN(const OpenDay* od, day_of(seen_day));
        const int held = SessionHolding(od->before, ClockAt(*seen_time));
        if (held >= 0) {
          count(seen_day, held);
          continue;
        }
      }
      if (d != target) continue;
      count(d, SessionOf(before, ClockAt(*at)));
      continue;
    }
    // Waiting: in their own session, else the next the leave leaves open;
    // one the day's lists carry past their day waits on in the days after
    // it, from today's first session when they were carried into today.
    const bool carried = r.Int(4) != 0;
    if (d < today) {
      if (carried) {
        CORV_RETURN_IF_ERROR(wait_from(today, 0, true));
      } else if (d == target) {
        CORV_RETURN_IF_ERROR(wait_from(d, SessionOf(before, ClockAt(*at)), false));
      }
      continue;
    }
    CORV_ASSIGN_OR_RETURN(const OpenDay* od, day_of(d));
    const int index = SessionOf(od->before, ClockAt(*at));
    // A day with no session at all: they wait for the next day's.
    if (index < 0) {
      CORV_RETURN_IF_ERROR(wait_from(d.Add(0, 0, 1), 0, true));
    } else {
      CORV_RETURN_IF_ERROR(wait_from(d, index, true));
    }
  }
  return counts;
}

}  // namespace corv::service
