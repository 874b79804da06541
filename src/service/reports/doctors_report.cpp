// The doctors' performance report.
#include "service/reports/doctors_report.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "base/json.h"
#include "service/appointments/appointments.h"
#include "service/appointments/sessions.h"
#include "service/payouts/payouts.h"
#include "service/reports/performance.h"
#include "service/reports/report_json.h"
#include "service/reports/report_math.h"

namespace corv::service {

namespace {

// A doctor's leave that overlaps the counted days.
struct LeaveSpan {
  std::string from, to, part;  // days as YYYY-MM-DD
  // The zero time lies long before the day being checked, so a leave with an unreadable mark never
  // counts as short notice.
  Time marked{};               // the zero time when it does not read
};

// Runs q with " AND <column> = ?" added when one doctor is asked for
// (doctor_id not 0), then tail.
Result<store::Rows> ForDoctor(store::Runner& on, std::string q, store::Args args, std::string_view column,
                              int64_t doctor_id, std::string_view tail = "") {
  // The query must already have a WHERE for the AND to follow. The id is bound last, so q's own
  // placeholders come first and tail must hold none; an ORDER BY belongs in tail, since nothing
  // can be filtered after it.
  if (doctor_id != 0) {
    q += " AND " + std::string(column) + " = ?";
    args.emplace_back(doctor_id);
  }
  return on.Query(q + std::string(tail), args);
}

// The first insight that holds for the row, or "".
std::string InsightOf(const DoctorRow& r) {
  // The order sets the priority, as a doctor gets at most one line. Capacity is -1 for a doctor
  // without a limit or a held session, which can never pass this test.
  if (r.capacity >= 95 && r.wait_minutes >= 40) {
    return r.name + " is full every session and patients wait " + std::to_string(r.wait_minutes) +
           " minutes. A second session, or longer appointments, would be worth asking about.";
  }
  if (r.short_notice >= 3) {
    return std::to_string(r.short_notice) + " of " + r.name + "'s sessions were lost at short notice.";
  }
  // The minimum of 10 bookings keeps small numbers from looking like a pattern: 1 missed of 2 is
  // 50 percent but gives no line.
  if (r.no_show >= 15 && r.bookings >= 10) {
    return std::to_string(r.no_show) + "% of " + r.name +
           "'s booked patients did not come. A reminder the evening before may help.";
  }
  return "";
}

}  // namespace

void DoctorDayStat::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("day", day)
      .Field("held", held)
      .Field("planned", planned)
      .Field("patients", patients)
      .Field("waitMinutes", wait_minutes)
      .EndObject();
}

void DoctorRow::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .OptInt("doctorId", doctor_id)
      .Field("name", name)
      .Field("speciality", speciality)
      .Field("sessionsHeld", sessions_held)
      .Field("sessionsPlanned", sessions_planned)
      .Field("lostToLeave", lost_to_leave)
      .Field("shortNotice", short_notice)
      .Field("patients", patients)
      .Field("new", new_patients)
      .Field("capacity", capacity)
      .Field("noShow", no_show)
      .Field("waitMinutes", wait_minutes)
      .Field("collectedPaise", collected_paise)
      .Field("paidOutPaise", paid_out_paise)
      .Field("keepsPaise", keeps_paise)
      .Field("salaried", salaried)
      .Field("noTerms", no_terms);
  if (!days.empty()) WriteList(w, "days", days);
  w.EndObject();
}

void DoctorsReport::DropMoney() {
  // The rows stay, with their money at 0. Specialities go entirely because they carry sums of the
  // same money, and WriteJSON then sends null for both lists.
  for (DoctorRow& r : doctors) r.collected_paise = r.paid_out_paise = r.keeps_paise = 0;
  specialities.reset();
  insights.reset();
}

void DoctorsReport::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("period", period)
      .Field("previous", previous)
      .Field("sessionsHeld", sessions_held)
      .Field("sessionsPlanned", sessions_planned)
      .Field("lostToLeave", lost_to_leave)
      .Field("shortNotice", short_notice)
      .Field("capacity", capacity)
      .Field("capacityChange", capacity_change)
      .Field("waitMinutes", wait_minutes)
      .Field("waitChange", wait_change)
      .Field("cameBack", came_back)
      .Field("followUpsDue", follow_ups_due);
  WriteList(w, "doctors", doctors);
  // Null means the section is withheld; an empty list means it was worked out and has nothing in
  // it.
  if (specialities) {
    WriteList(w, "specialities", *specialities);
  } else {
    w.Key("specialities").Null();
  }
  w.Key("insights");
  if (insights) {
    w.BeginArray();
    for (const auto& s : *insights) w.String(s);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

// One pass over a period: the doctor rows and the clinic's total.
struct Performance::Pass {
  std::vector<DoctorRow> rows;
  DoctorRow total;
  // Kept as sums so that the total's percentage can be taken over all these doctors together.
  int64_t capacity_patients = 0;  // of the doctors with a limit and a held session
  int64_t capacity = 0;           // their limit x sessions held
};

// Loads the doctors, walks the calendar for planned and held sessions, adds visits and bookings,
// and only then works out medians and percentages, which need the full counts. Without with_money
// it leaves out both the money and the per-day list: the previous period is read only for its
// totals.
Result<Performance::Pass> Performance::DoctorsPass(const Ctx& ctx, int64_t doctor_id, const Period& period,
                                                   bool with_money) {
  Pass pass;
  auto on = db_->On(ctx);
  // This list, index and days all refer to a doctor by position in pass.rows, so the rows must not
  // be sorted or removed during the pass.
  std::vector<std::string> first_days;  // per row: the local day the doctor was added
  {
    auto rows = ForDoctor(on,
                          "SELECT id, name, speciality, session_limit, created_at FROM staff WHERE active = 1 AND "
                          "(role = 'doctor' OR practises = 1)",
                          {}, "id", doctor_id, " ORDER BY name, id");
    if (!rows.ok()) return Error::Wrap(rows.error(), "reading the doctors");
    for (const store::Row& r : *rows) {
      DoctorRow d;
      d.doctor_id = r.Int(0);
      d.name = r.Text(1);
      d.speciality = r.Text(2);
      d.session_limit = r.Int(3);
      pass.rows.push_back(std::move(d));
      // No timetable ran before the doctor was added: no session of an
      // earlier day was planned, or held.
      const std::optional<Time> added = r.Instant(4);
      // An unreadable date becomes the empty string, which sorts before any day, so none of that
      // doctor's days are skipped.
      first_days.push_back(added ? timeutil::LocalDate(*added).String() : std::string());
    }
  }
  std::map<int64_t, size_t> index;
  for (size_t i = 0; i < pass.rows.size(); ++i) index[pass.rows[i].doctor_id] = i;
  std::vector<std::map<std::string, DoctorDayStat>> days(pass.rows.size());

  const Time tomorrow = timeutil::LocalMidnight(timeutil::LocalDate(clock_.Now()).Add(0, 0, 1));
  // A period still running is counted to the end of today, so later sessions are not yet taken as
  // held. For 1 to 31 March seen on 10 March, counting stops at midnight before 11 March.
  const Time counting_end = period.to > clock_.Now() ? tomorrow : period.to;
  const std::string first_day = timeutil::LocalDate(period.from).String();
  const std::string end_day = timeutil::LocalDate(counting_end).String();

  CORV_ASSIGN_OR_RETURN(std::string hours_text, appointments_->ClinicHours(ctx));
  auto parsed_hours = ParseClinicHours(hours_text);
  // Clinic hours that do not parse become an empty list instead of failing the report.
  const std::vector<Session> hours = parsed_hours.ok() ? *parsed_hours : std::vector<Session>{};
  CORV_ASSIGN_OR_RETURN(auto week, appointments_->WeekSessions(ctx));

  std::map<int64_t, std::vector<LeaveSpan>> leave;
  {
    // The usual overlap test: the leave ends on or after the first day and starts before the
    // exclusive end day.
    auto rows = on.Query(
        "SELECT doctor_id, from_day, to_day, part, created_at FROM doctor_leave WHERE removed_at IS NULL "
        "AND to_day >= ? AND from_day < ?",
        {first_day, end_day});
    if (!rows.ok()) return Error::Wrap(rows.error(), "reading leave");
    for (const store::Row& r : *rows) {
      leave[r.Int(0)].push_back(LeaveSpan{r.Text(1), r.Text(2), r.Text(3), r.Instant(4).value_or(Time{})});
    }
  }

  static const std::vector<TimetableSession> kNoRows;
  for (Date d = timeutil::LocalDate(period.from); timeutil::LocalMidnight(d) < counting_end;
       d = d.Add(0, 0, 1)) {
    const std::string day = d.String();
    // A leave is short notice when marked after the start of the day before. For a session on 10
    // March, marking it on 9 March at 08:00 counts, and on 8 March at 23:00 does not.
    const Time day_before = timeutil::LocalMidnight(d) - std::chrono::hours(24);
    for (size_t i = 0; i < pass.rows.size(); ++i) {
      DoctorRow& doc = pass.rows[i];
      // Days written YYYY-MM-DD sort as text in date order, which this and the leave test below
      // rely on.
      if (day < first_days[i]) continue;
      auto w = week.find(doc.doctor_id);
      const std::vector<Session> planned = SessionsOn(w == week.end() ? kNoRows : w->second, hours, d);
      std::vector<std::string> parts;
      bool short_notice = false;
      for (const LeaveSpan& l : leave[doc.doctor_id]) {
        if (l.from > day || l.to < day) continue;
        parts.push_back(l.part);
        // One late leave is enough: all sessions lost that day then count as short notice, even
        // where another leave covering it was marked early.
        if (l.marked > day_before) short_notice = true;
      }
      // What remains of the plan after leave is taken as held; no record of attendance is
      // consulted. With 2 planned and one part on leave that removes 1, held is 1 and lost is 1.
      const auto held = static_cast<int64_t>(ApplyLeave(planned, parts).size());
      const auto plan = static_cast<int64_t>(planned.size());
      doc.sessions_planned += plan;
      doc.sessions_held += held;
      doc.lost_to_leave += plan - held;
      if (short_notice) doc.short_notice += plan - held;
      // Only days with a planned session get an entry. A visit on any other day still counts for
      // the doctor, but appears in no day below.
      if (plan != 0) days[i][day] = DoctorDayStat{day, held, plan, 0, 0};
    }
  }

  const auto [from_day, to_day] = period.Dates();
  {
    CORV_ASSIGN_OR_RETURN(
        store::Rows rows,
        ForDoctor(
            on,
            "SELECT v.doctor_id, v.token_date, v.patient_id, v.arrived_at, v.called_at, "
            "CASE WHEN v.token_date = (SELECT MIN(f.token_date) FROM visits f WHERE f.patient_id = "
            "v.patient_id AND f.status <> 'cancelled') THEN 1 ELSE 0 END FROM visits v WHERE v.token_date "
            ">= ? AND v.token_date < ? AND v.status <> 'cancelled' AND v.kind = 'op' AND v.doctor_id IS NOT "
            "NULL",
            {from_day, to_day}, "v.doctor_id", doctor_id));
    // A patient is new on the day of their first visit that was not cancelled, and may have
    // several visits that day. The set counts them once across all doctors in the pass, for the
    // doctor whose row is read first.
    std::set<int64_t> counted_new;
    for (const store::Row& r : rows) {
      auto it = index.find(r.Int(0));
      // Visits to doctors not in the list, such as inactive ones, are dropped here, before they
      // can use up a patient's place in counted_new.
      if (it == index.end()) continue;
      DoctorRow& doc = pass.rows[it->second];
      ++doc.patients;
      if (r.Int(5) == 1 && counted_new.insert(r.Int(2)).second) ++doc.new_patients;
      auto day = days[it->second].find(r.Text(1));
      if (day != days[it->second].end()) ++day->second.patients;
      auto arrived = r.Instant(3), called = r.Instant(4);
      // Only a visit with both times, called after arrival, gives a wait; others still count as
      // patients but leave the median alone.
      if (arrived && called && *called > *arrived) {
        const double wait = std::chrono::duration<double>(*called - *arrived).count() / 60;
        doc.waits.push_back(wait);
        if (day != days[it->second].end()) {
          day->second.wait_minutes = std::max(day->second.wait_minutes, static_cast<int64_t>(wait));
        }
      }
    }
  }
  {
    // Not narrowed to the doctor asked for; the index lookup below drops the rest. Only bookings
    // that ended as arrived or no_show are counted, so open or cancelled ones do not dilute the
    // no-show rate.
    CORV_ASSIGN_OR_RETURN(
        store::Rows rows,
        on.Query(
            "SELECT doctor_id, COUNT(*), COALESCE(SUM(CASE WHEN status = 'no_show' THEN 1 ELSE 0 END), 0) "
            "FROM appointments WHERE day >= ? AND day < ? AND status IN ('arrived', 'no_show') "
            "GROUP BY doctor_id",
            {from_day, to_day}));
    for (const store::Row& r : rows) {
      auto it = index.find(r.Int(0));
      if (it == index.end()) continue;
      pass.rows[it->second].bookings += r.Int(1);
      pass.rows[it->second].no_shows += r.Int(2);
    }
  }

  for (size_t i = 0; i < pass.rows.size(); ++i) {
    DoctorRow& doc = pass.rows[i];
    doc.wait_minutes = MedianMinutes(doc.waits);
    doc.no_show = Percent(doc.no_shows, doc.bookings);
    // A limit of 20 over 5 held sessions is room for 100, so 80 patients make 80 percent. Without
    // a limit or a held session, capacity keeps its -1 and the doctor stays out of the clinic's
    // sums too.
    if (doc.session_limit > 0 && doc.sessions_held > 0) {
      doc.capacity = Percent(doc.patients, doc.session_limit * doc.sessions_held);
      pass.capacity_patients += doc.patients;
      pass.capacity += doc.session_limit * doc.sessions_held;
    }
    if (with_money) {
      if (payouts_) {
        CORV_ASSIGN_OR_RETURN(Earned e, payouts_->EarnedBetween(ctx, doc.doctor_id, period.from, period.to));
        doc.collected_paise = e.collected.value();
        doc.salaried = e.salaried;
        doc.no_terms = !e.has_terms;
        // For a salaried doctor, paid out and kept both stay 0, as no share is worked out against
        // what they collected.
        if (!e.salaried) {
          doc.paid_out_paise = e.share.value();
          doc.keeps_paise = doc.collected_paise - doc.paid_out_paise;
        }
      }
      // The map is ordered by day text, so the list comes out in date order.
      for (auto& [day, stat] : days[i]) doc.days.push_back(stat);
    }
    pass.total.sessions_held += doc.sessions_held;
    pass.total.sessions_planned += doc.sessions_planned;
    pass.total.lost_to_leave += doc.lost_to_leave;
    pass.total.short_notice += doc.short_notice;
    pass.total.waits.insert(pass.total.waits.end(), doc.waits.begin(), doc.waits.end());
  }
  // Sums are divided, not percentages averaged: 10 of 10 and 10 of 90 make 20 of 100, so 20
  // percent, not 55.
  pass.total.capacity = pass.capacity > 0 ? Percent(pass.capacity_patients, pass.capacity) : -1;
  // Taken over all single waits, because a median of the doctors' medians would give a doctor with
  // two patients the weight of one with two hundred.
  pass.total.wait_minutes = MedianMinutes(pass.total.waits);
  return pass;
}

Result<DoctorsReport> Performance::Doctors(const Ctx& ctx, int64_t doctor_id, const Period& period) {
  const Period prev = DashPeriods(period).second;
  CORV_ASSIGN_OR_RETURN(Pass now, DoctorsPass(ctx, doctor_id, period, true));
  CORV_ASSIGN_OR_RETURN(Pass before, DoctorsPass(ctx, doctor_id, prev, false));

  DoctorsReport report;
  report.period = period.label;
  report.previous = prev.label;
  report.sessions_held = now.total.sessions_held;
  report.sessions_planned = now.total.sessions_planned;
  report.lost_to_leave = now.total.lost_to_leave;
  report.short_notice = now.total.short_notice;
  report.capacity = now.total.capacity;
  report.wait_minutes = now.total.wait_minutes;
  // -1 stands for no figure, so subtracting it would invent a change; the change stays 0 unless
  // both periods have one.
  if (report.capacity >= 0 && before.total.capacity >= 0) {
    report.capacity_change = report.capacity - before.total.capacity;
  }
  // A previous wait of 0 can mean that nothing was measured, so no change is shown against it.
  if (before.total.wait_minutes > 0) report.wait_change = report.wait_minutes - before.total.wait_minutes;

  {
    const auto [from_day, to_day] = period.Dates();
    auto on = db_->On(ctx);
    // Reviews dated after today are not yet due and are left out, even if the period runs on. The
    // inner query finds the patient's earliest later visit to the same doctor that was not
    // cancelled; a visit to another doctor does not count.
    CORV_ASSIGN_OR_RETURN(
        store::Rows rows,
        ForDoctor(
            on,
            "SELECT c.review_on, (SELECT MIN(n.token_date) FROM visits n WHERE n.patient_id = v.patient_id "
            "AND n.doctor_id = c.doctor_id AND n.status <> 'cancelled' AND n.token_date > v.token_date) "
            "FROM consultations c JOIN visits v ON v.id = c.visit_id WHERE c.review_on >= ? "
            "AND c.review_on < ? AND c.review_on <= ?",
            {from_day, to_day, timeutil::LocalDate(clock_.Now()).String()}, "c.doctor_id", doctor_id));
    int64_t back = 0;
    for (const store::Row& r : rows) {
      ++report.follow_ups_due;
      auto review = ParseDate(r.Text(0));
      const std::string next = r.Text(1);
      // Up to a week late still counts, and so does coming early: for a review on 3 March, a visit
      // by 10 March counts and one on 11 March does not. A review date that does not parse stays
      // in the due count without counting as a return.
      if (review.ok() && !next.empty() && next <= review->Add(0, 0, 7).String()) ++back;
    }
    report.came_back = Percent(back, report.follow_ups_due);
  }

  struct Group {
    DoctorRow row;
    int64_t capacity_patients = 0;
    int64_t capacity = 0;
  };
  std::map<std::string, Group> groups;
  for (const DoctorRow& d : now.rows) {
    // Doctors without a speciality share one group with any whose speciality is literally
    // "General".
    const std::string name = d.speciality.empty() ? "General" : d.speciality;
    Group& g = groups[name];
    g.row.name = g.row.speciality = name;
    g.row.sessions_held += d.sessions_held;
    g.row.sessions_planned += d.sessions_planned;
    g.row.patients += d.patients;
    g.row.new_patients += d.new_patients;
    g.row.collected_paise += d.collected_paise;
    g.row.paid_out_paise += d.paid_out_paise;
    g.row.keeps_paise += d.keeps_paise;
    g.row.waits.insert(g.row.waits.end(), d.waits.begin(), d.waits.end());
    g.row.bookings += d.bookings;
    g.row.no_shows += d.no_shows;
    // Leaves out doctors without a capacity on both sides; their patients would otherwise raise
    // the percentage with no room to set against them.
    if (d.capacity != -1) {
      g.capacity += d.session_limit * d.sessions_held;
      g.capacity_patients += d.patients;
    }
  }
  // Created before the loop, so that a report with no doctors sends an empty list instead of null.
  report.specialities.emplace();
  for (auto& [name, g] : groups) {
    // Worked out again from the pooled waits and counts, since the doctors' own medians and
    // percentages cannot be added up.
    g.row.wait_minutes = MedianMinutes(g.row.waits);
    g.row.no_show = Percent(g.row.no_shows, g.row.bookings);
    g.row.capacity = g.capacity > 0 ? Percent(g.capacity_patients, g.capacity) : -1;
    report.specialities->push_back(std::move(g.row));
  }
  report.insights.emplace();
  for (const DoctorRow& d : now.rows) {
    if (std::string line = InsightOf(d); !line.empty()) report.insights->push_back(std::move(line));
  }
  // Must come last: the groups and insights above read now.rows, which is empty of use once moved.
  report.doctors = std::move(now.rows);
  return report;
}

}  // namespace corv::service
