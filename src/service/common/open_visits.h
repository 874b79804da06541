// Which visits a day's work holds and when a visit was seen. The desk's
// list, the doctor's (open and closed), the nurse's, the pharmacy's queue,
// the leave page's waiting patients, a desk bill's visit, a doctor's count
// of the patients seen and a session's walk-ins all read these pieces by
// name, so a visit left open at midnight is on each of them alike and a
// visit keeps the day it was seen on.
//
// Each piece is a condition over "visits v" that carries its own
// arguments, in the order its text names them: splice its sql into the
// statement and its args into the statement's where the sql stands.
#pragma once

#include <string>
#include <string_view>

#include "base/timeutil.h"
#include "store/db.h"

namespace corv::service {

// A piece of SQL with its arguments, in the order its text names them.
struct Clause {
  std::string sql;
  store::Args args;
};

// A visit not yet finished, word for word as the partial index
// idx_visits_unfinished holds it: a condition that names this text can reach
// the earlier days' open visits through that index. A home collection's
// visit stays registered for good (it takes no token and is never called)
// and is marked on the visit, so the index leaves it out while registered.
inline constexpr std::string_view kUnfinishedVisit =
    "v.status IN ('registered', 'waiting', 'with_doctor', 'in_service') "
    "AND (v.home_collection = 0 OR v.status <> 'registered')";

// When the visit was seen, over "visits v": its first consultation's time
// (saving one again later leaves it), else the time it was called in, else
// the time it was first closed; a visit its status says was seen with none
// of those (a casualty, in service from its arrival) at its arrival; NULL
// for a visit not seen yet.
inline const std::string kVisitSeenAt =
    "COALESCE((SELECT MIN(c.created_at) FROM consultations c WHERE c.visit_id = v.id), v.called_at, v.closed_at, "
    "CASE WHEN v.status IN ('with_doctor', 'in_service', 'closed') THEN v.arrived_at END)";

// The day's work, what the day's lists hold: every visit of the day, and
// of earlier days
// - those still waiting to be seen, kept until they are closed or
//   cancelled: waiting for their call, or registered with their bills paid
//   (at least one paid, none unpaid) and their token call not yet come (a
//   registered visit with a bill unpaid waits at the till instead);
// - those seen and still open (with the doctor or in service) until the
//   day after the one they were seen on ends, so a patient seen late in
//   the evening is still at the pharmacy and with the doctor after
//   midnight, and a visit nobody closed leaves the lists the day after;
// - those closed on the day that the day still held (seen on it or the day
//   before), as the day's own closed visits are.
// A visit closed once and opened again by a later consultation (a
// correction) is its own day's, never a later day's work: it keeps its
// first close time. Leaving out cancelled or closed visits is the caller's.
//
// Each branch is reached through an index of its own, so a list costs the
// rows it holds and never the clinic's history: the day by its date, the
// earlier days' unfinished visits through the partial index
// idx_visits_unfinished (kUnfinishedVisit), the earlier days' visits closed
// since the day began through idx_visits_closed, and whether a registered
// visit's bills are paid through idx_invoices_visit, one visit at a time (a
// scalar question, which PostgreSQL cannot turn into a hash of every paid
// bill the clinic has, as it does an EXISTS inside an OR).
inline Clause DaysWork(const Date& day) {
  const Time midnight = timeutil::LocalMidnight(day);
  const Time day_before = timeutil::LocalMidnight(day.Add(0, 0, -1));
  const std::string seen = kVisitSeenAt + " >= ?";
  return Clause{
      "(v.token_date = ? "
      "OR (v.token_date < ? AND " +
          std::string(kUnfinishedVisit) +
          " AND v.closed_at IS NULL AND (v.status = 'waiting' OR (v.status = 'registered' "
          "AND (SELECT 1 FROM invoices pi WHERE pi.visit_id = v.id AND pi.status = 'paid' LIMIT 1) IS NOT NULL "
          "AND (SELECT 1 FROM invoices ui WHERE ui.visit_id = v.id "
          "AND ui.status IN ('pending_payment', 'due') LIMIT 1) IS NULL) "
          "OR (v.status IN ('with_doctor', 'in_service') AND " +
          seen +
          "))) "
          "OR (v.status = 'closed' AND v.closed_at >= ? AND v.token_date < ? AND " +
          seen + "))",
      store::Args{day.String(), day.String(), day_before, midnight, day.String(), day_before}};
}

// The visits seen on the day (kVisitSeenAt within it): of the day itself,
// and of earlier days still open or closed since the day began (a visit is
// closed after it is seen), each reached through an index of its own, so
// a count never walks a doctor's history.
inline Clause SeenOn(const Date& day) {
  const Time midnight = timeutil::LocalMidnight(day);
  return Clause{"((v.token_date = ? "
                     "OR (v.token_date < ? AND " +
                         std::string(kUnfinishedVisit) +
                         " AND v.status IN ('with_doctor', 'in_service')) "
                         "OR (v.status = 'closed' AND v.closed_at >= ? AND v.token_date < ?)) "
                         "AND " +
                         kVisitSeenAt + " >= ? AND " + kVisitSeenAt + " < ?)",
                     store::Args{day.String(), day.String(), midnight, day.String(), midnight,
                                 timeutil::LocalMidnight(day.Add(0, 0, 1))}};
}

// One doctor's count of the patients seen on the day (SeenOn).
inline Clause SeenCount(const Date& day, int64_t doctor_id) {
  Clause seen = SeenOn(day);
  seen.sql = "SELECT COUNT(*) FROM visits v WHERE v.doctor_id = ? AND " + seen.sql;
  seen.args.insert(seen.args.begin(), doctor_id);
  return seen;
}

}  // namespace corv::service
