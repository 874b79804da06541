// The company-account routes:
//
//   GET  /api/accounts        owner: every payer (?all=1) or the active ones
//   GET  /api/payers          receptionist, owner: the same list, for the
//                             desk to pick from when it settles on account
//   POST /api/accounts        owner: add or change a payer
//   GET  /api/accounts/{id}   owner: one payer and its statements
//   GET  /api/accounts/{id}/{month}          owner: the month's statement
//                             on a letterhead (?letterhead=<id>, 0 or none:
//                             the default)
//   POST /api/accounts/{id}/{month}/receipt  owner: record money received
//   POST /api/accounts/{id}/{month}/sent     owner: mark the statement sent
//
// Handlers keep no state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler PayersHandler(DepsPtr d);
Handler SavePayerHandler(DepsPtr d);
Handler PayerHandler(DepsPtr d);
Handler AccountStatementHandler(DepsPtr d);
Handler AccountReceiptHandler(DepsPtr d);
Handler AccountSentHandler(DepsPtr d);

}  // namespace corv::http
