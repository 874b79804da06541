// Which visits the day's lists hold: the desk's, the doctor's (open and
// closed), the nurse's and the pharmacy's read them through one condition,
// so a visit left open at midnight stays on each of them alike, and one
// closed on a later day than its own is that day's work on each of them.
#pragma once

#include <string>
#include <string_view>

#include "base/timeutil.h"
#include "store/db.h"

namespace corv::service {

// A visit not yet finished, word for word as the partial index
// idx_visits_unfinished holds it: a condition that names this text can reach
// the earlier days' open visits through that index. A home collection's
// visit stays registered for good (it takes no token and is never called)
// and is marked on the visit, so the index leaves it out while registered.
inline constexpr std::string_view kUnfinishedVisit =
    "v.status IN ('registered', 'waiting', 'with_doctor', 'in_service') "
    "AND (v.home_collection = 0 OR v.status <> 'registered')";

// A condition over "visits v" taking the arguments of QueuedVisitsArgs(day):
// every visit of the day, and the visits of earlier days still to be seen
// to, kept whatever their date until they are closed or cancelled: those
// waiting, with the doctor or in service, and those registered whose bills
// are paid but whose token call never came (at least one bill paid, none
// unpaid; a home collection's visit, which takes no token, left out). A
// registered visit of an earlier day with a bill still unpaid waits at the
// till instead. A visit of an earlier day closed on the day or since is the
// day's too, as the day's own closed visits are. Leaving out cancelled or
// closed visits is the caller's.
//
// Each branch is reached through an index of its own, so a list costs the
// rows it holds and never the clinic's history: the day by its date, the
// earlier days' unfinished visits through the partial index
// idx_visits_unfinished (kUnfinishedVisit), and the earlier days' visits
// closed since the day began through idx_visits_closed.
inline const std::string kQueuedVisits =
    "(v.token_date = ? "
    "OR (v.token_date < ? AND " +
    std::string(kUnfinishedVisit) +
    " AND (v.status IN ('waiting', 'with_doctor', 'in_service') OR "
    "(v.status = 'registered' "
    "AND EXISTS (SELECT 1 FROM invoices pi WHERE pi.visit_id = v.id AND pi.status = 'paid') "
    "AND NOT EXISTS (SELECT 1 FROM invoices ui WHERE ui.visit_id = v.id "
    "AND ui.status IN ('pending_payment', 'due'))))) "
    "OR (v.status = 'closed' AND v.closed_at >= ? AND v.token_date < ?))";

// kQueuedVisits's arguments for the local calendar day: the day twice, its
// first instant and the day again.
inline store::Args QueuedVisitsArgs(const Date& day) {
  return store::Args{day.String(), day.String(), timeutil::LocalMidnight(day), day.String()};
}

// When the visit was seen, over "visits v": its first consultation's time,
// else the time it was called in, else the time it was closed; NULL for a
// visit not seen yet.
inline constexpr std::string_view kVisitSeenAt =
    "COALESCE((SELECT MIN(c.created_at) FROM consultations c WHERE c.visit_id = v.id), v.called_at, "
    "v.closed_at)";

// The count of one doctor's visits seen on the day, taking the arguments of
// SeenOnDayArgs: the day's visits seen (with the doctor, in service or
// closed), and those of earlier days closed on the day or seen on it and
// still open. A visit is closed after it is seen, so an earlier day's visit
// closed before the day began was not seen on it. Each part is reached
// through an index of its own (the day's, the closed visits' and the
// unfinished visits'), so the count never walks the doctor's history.
inline std::string SeenOnDaySQL() {
  return "SELECT (SELECT COUNT(*) FROM visits v WHERE v.token_date = ? AND v.doctor_id = ? "
         "AND v.status IN ('with_doctor', 'in_service', 'closed')) "
         "+ (SELECT COUNT(*) FROM visits v WHERE v.status = 'closed' AND v.closed_at >= ? "
         "AND v.token_date < ? AND v.doctor_id = ?) "
         "+ (SELECT COUNT(*) FROM visits v WHERE v.token_date < ? AND " +
         std::string(kUnfinishedVisit) + " AND v.status IN ('with_doctor', 'in_service') AND v.doctor_id = ? AND " +
         std::string(kVisitSeenAt) + " >= ?)";
}

inline store::Args SeenOnDayArgs(const Date& day, int64_t doctor_id) {
  const Time midnight = timeutil::LocalMidnight(day);
  return store::Args{day.String(), doctor_id, midnight, day.String(), doctor_id, day.String(), doctor_id, midnight};
}

}  // namespace corv::service
