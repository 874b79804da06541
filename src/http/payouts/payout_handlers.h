// The payout routes ({id} is the doctor's staff id; day=YYYY-MM-DD names the
// period holding that day, the current one when missing or unreadable):
//
//   GET  /api/staff/{id}/payout          owner: the terms to edit and the kinds of work
//   POST /api/staff/{id}/payout          owner: save a new version of the terms
//   GET  /api/payouts?month=YYYY-MM      owner: every doctor's statements of the month
//   POST /api/payouts/{id}/pay           owner: pay a statement
//   GET  /api/payouts/{id}/bills?day&key owner: the bills behind one statement line
//   GET  /api/print/payout/{id}.pdf?day  owner: the statement printed
//   GET  /api/payouts/mine?day           doctor, owner: one's own statement, or null
//                                        without terms
//
// Handlers keep no state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler PayoutTermsHandler(DepsPtr d);
Handler SavePayoutTermsHandler(DepsPtr d);
Handler PayoutMonthHandler(DepsPtr d);
Handler PayStatementHandler(DepsPtr d);
Handler StatementBillsHandler(DepsPtr d);
Handler PrintStatementHandler(DepsPtr d);
Handler MyStatementHandler(DepsPtr d);

}  // namespace corv::http
