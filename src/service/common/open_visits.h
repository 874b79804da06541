// Which visits the day's queues hold: the desk's, the doctor's and the
// nurse's read them through one condition, so a visit left open at midnight
// stays on each of them alike.
#pragma once

#include <string_view>

namespace corv::service {

// A condition over "visits v" taking today's local date (YYYY-MM-DD) twice:
// every visit of today, and the visits of earlier days still to be seen to,
// kept whatever their date until they are closed or cancelled: those
// waiting, with the doctor or in service, and those registered whose bills
// are paid but whose token call never came (at least one bill paid, none
// unpaid; a home collection's visit, which takes no token, left out). A
// registered visit of an earlier day with a bill still unpaid waits at the
// till instead. Leaving out today's cancelled or closed visits is the
// caller's.
//
// The earlier days' branch names the four unfinished statuses as the
// partial index idx_visits_unfinished does, word for word, so that SQLite
// reaches those days through that index alone and never walks the closed
// history; the home collection is asked first, the cheapest question that
// turns a registered visit away.
inline constexpr std::string_view kQueuedVisits =
    "(v.token_date = ? OR (v.token_date < ? "
    "AND v.status IN ('registered', 'waiting', 'with_doctor', 'in_service') "
    "AND (v.status IN ('waiting', 'with_doctor', 'in_service') OR "
    "(v.status = 'registered' "
    "AND NOT EXISTS (SELECT 1 FROM home_collections hc WHERE hc.visit_id = v.id) "
    "AND EXISTS (SELECT 1 FROM invoices pi WHERE pi.visit_id = v.id AND pi.status = 'paid') "
    "AND NOT EXISTS (SELECT 1 FROM invoices ui WHERE ui.visit_id = v.id "
    "AND ui.status IN ('pending_payment', 'due'))))))";

}  // namespace corv::service
