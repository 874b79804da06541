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
      // and bills (and the bills' lines, which tell a visit that waits for
      // a consultation), and the hours, timetables and leave of other days.
      counted_from_(std::make_shared<store::TableChanges>(
          *db_, std::vector<std::string>{"appointments", "visits", "consultations", "invoices", "invoice_items",
                                         "settings", "doctor_sessions", "doctor_leave"})) {}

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

  // The first session left open from timetable session i on (i < 0: none),
  // as its index among the open ones; -1 when the day has none left.
  int OpenFrom(int i) const {
    if (i < 0) return -1;
    for (size_t j = static_cast<size_t>(i); j < open_index.size(); ++j) {
      if (open_index[j] >= 0) return open_index[j];
    }
    return -1;
  }
};

OpenDay MakeOpenDay(std::vector<Session> before, const std::vector<std::string>& leave) {
  OpenDay day{std::move(before), {}};
  int open = 0;
  for (const Session& s : day.before) day.open_index.push_back(ApplyLeave({s}, leave).empty() ? -1 : open++);
  return day;
}

// The local clock "HH:MM" of an instant (one zone conversion, no layout).
std::string ClockAt(Time t) { return FormatClock(timeutil::LocalSecondsOfDay(t) / 60); }

// A walk-in with the doctor, over "visits v": an out-patient visit not made
// from an appointment and not cancelled, that waits for a consultation: one
// saved, or a consultation charged on its bills, or nothing charged at all
// (a visit registered only to pay a pharmacy bill or buy a kit waits for no
// consultation). The bills are asked once: over the lines of the visit's
// bills not cancelled, 1 when one is a consultation, 0 when none is, and
// no line at all reads as 1.
constexpr std::string_view kWalkInForConsultation =
    "v.doctor_id = ? AND v.kind = 'op' AND v.status <> 'cancelled' "
    "AND NOT EXISTS (SELECT 1 FROM appointments ap WHERE ap.visit_id = v.id) "
    "AND (EXISTS (SELECT 1 FROM consultations wc WHERE wc.visit_id = v.id) "
    "OR (SELECT COALESCE(MAX(CASE WHEN wl.category = 'consultation' THEN 1 ELSE 0 END), 1) "
    "FROM invoices wi JOIN invoice_items wl ON wl.invoice_id = wi.id "
    "WHERE wi.visit_id = v.id AND wi.status <> 'cancelled') = 1)";

}  // namespace

Result<std::vector<int64_t>> Appointments::WalkIns(store::Runner& on, int64_t doctor_id, std::string_view day,
                                                   const std::vector<Session>& before,
                                                   const std::vector<std::string>& leave) {
  auto counted = ParseDate(day);
  if (!counted.ok()) return Error::Wrap(counted.error(), "counting walk-ins");
  const Date target = *counted;
  const Date eve = target.Add(0, 0, -1);
  const OpenDay the_day = MakeOpenDay(before, leave);
  int open = 0;
  for (int i : the_day.open_index) open += i >= 0 ? 1 : 0;
  std::vector<int64_t> counts(static_cast<size_t>(open), 0);
  if (open == 0) return counts;

  // The doctor's timetable on another day, read as the booking reads it.
  std::optional<std::vector<Session>> hours;
  std::vector<TimetableSession> rows;
  auto timetable_on = [&](const Date& d) -> Result<std::vector<Session>> {
    if (!hours) {
      CORV_ASSIGN_OR_RETURN(std::string text, ClinicHours(on.ctx()));
      CORV_ASSIGN_OR_RETURN(hours, ParseClinicHours(text));
      CORV_ASSIGN_OR_RETURN(auto week, WeekSessions(on.ctx()));
      if (auto it = week.find(doctor_id); it != week.end()) rows = it->second;
    }
    return SessionsOn(rows, *hours, d);
  };
  std::optional<OpenDay> eve_day;

  // The day's walk-ins and the evening before's, and those of earlier days
  // seen on the day (SeenOn), each part through an index of its own. The
  // second part leaves out the two days the first reads whole, a test on
  // the row itself that comes before any question to another table, so no
  // visit is asked about twice.
  const Clause seen = SeenOn(target);
  const std::string columns = "SELECT v.id, v.arrived_at, v.token_date, " + kVisitSeenAt + " FROM visits v WHERE " +
                              std::string(kWalkInForConsultation) + " AND ";
  store::Args args{doctor_id, target.String(), eve.String(), doctor_id, target.String(), eve.String()};
  args.insert(args.end(), seen.args.begin(), seen.args.end());
  auto found = on.Query(
      columns + "v.token_date IN (?, ?) UNION ALL " + columns + "v.token_date NOT IN (?, ?) AND " + seen.sql, args);
  if (!found.ok()) return Error::Wrap(found.error(), "counting walk-ins");

  for (const store::Row& r : *found) {
    auto at = r.Instant(1);
    auto own = ParseDate(r.Text(2));
    if (!at || !own.ok()) continue;
    if (auto seen_at = r.Instant(3)) {
      // Seen: in the session of the day they were seen (their own, or a
      // later one) that held the time, none when leave now takes it; when
      // no session of that day held it, in their arrival's on their own day.
      const Date seen_day = std::max(*own, timeutil::LocalDate(*seen_at));
      const std::string clock = ClockAt(*seen_at);
      if (seen_day == target) {
        if (const int held = SessionHolding(before, clock); held >= 0) {
          if (const int i = the_day.open_index[static_cast<size_t>(held)]; i >= 0) ++counts[static_cast<size_t>(i)];
          continue;
        }
      } else {
        if (*own != target) continue;
        CORV_ASSIGN_OR_RETURN(std::vector<Session> then, timetable_on(seen_day));
        if (SessionHolding(then, clock) >= 0) continue;
      }
      if (*own != target) continue;
      const int arrived = SessionOf(before, ClockAt(*at));
      if (arrived >= 0) {
        if (const int i = the_day.open_index[static_cast<size_t>(arrived)]; i >= 0) ++counts[static_cast<size_t>(i)];
      }
      continue;
    }
    // Waiting: in the session their arrival falls to, or the next one the
    // leave leaves open that day; when their day has none left, in the
    // first open session of the next day, and never after it.
    if (*own == target) {
      if (const int i = the_day.OpenFrom(SessionOf(before, ClockAt(*at))); i >= 0) ++counts[static_cast<size_t>(i)];
      continue;
    }
    if (*own != eve) continue;
    if (!eve_day) {
      CORV_ASSIGN_OR_RETURN(std::vector<Session> then, timetable_on(eve));
      CORV_ASSIGN_OR_RETURN(auto leaves, LeavesOn(on, eve.String()));
      auto it = leaves.find(doctor_id);
      eve_day = MakeOpenDay(std::move(then), it == leaves.end() ? std::vector<std::string>{} : it->second);
    }
    if (eve_day->OpenFrom(SessionOf(eve_day->before, ClockAt(*at))) >= 0) continue;
    if (const int i = the_day.OpenFrom(0); i >= 0) ++counts[static_cast<size_t>(i)];
  }
  return counts;
}

}  // namespace corv::service
