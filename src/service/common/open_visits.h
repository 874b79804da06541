// Which visits the day's lists hold: the desk's, the doctor's (open and
// closed), the nurse's and the pharmacy's read them through one condition,
// so a visit left open at midnight stays on each of them alike, and one
// closed on a later day than its own is that day's work on each of them.
#pragma once

#include <string_view>

#include "base/timeutil.h"
#include "store/db.h"

namespace corv::service {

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
inline constexpr std::string_view kQueuedVisits =
    "(v.token_date = ? OR (v.token_date < ? AND (v.status IN ('waiting', 'with_doctor', 'in_service') OR "
    "(v.status = 'registered' "
    "AND EXISTS (SELECT 1 FROM invoices pi WHERE pi.visit_id = v.id AND pi.status = 'paid') "
    "AND NOT EXISTS (SELECT 1 FROM invoices ui WHERE ui.visit_id = v.id "
    "AND ui.status IN ('pending_payment', 'due')) "
    "AND NOT EXISTS (SELECT 1 FROM home_collections hc WHERE hc.visit_id = v.id)) OR "
    "(v.status = 'closed' AND v.closed_at >= ?))))";

// kQueuedVisits's arguments for the local calendar day: the day twice and
// its first instant.
inline store::Args QueuedVisitsArgs(const Date& day) {
  return store::Args{day.String(), day.String(), timeutil::LocalMidnight(day)};
}

// When the visit was seen, over "visits v": its first consultation's time,
// else the time it was called in, else the time it was closed; NULL for a
// visit not seen yet.
inline constexpr std::string_view kVisitSeenAt =
    "COALESCE((SELECT MIN(c.created_at) FROM consultations c WHERE c.visit_id = v.id), v.called_at, "
    "v.closed_at)";

}  // namespace corv::service
