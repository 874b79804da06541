// The day registers as inline PDFs (receptionist, owner):
//
//   GET /api/print/register/op/{date}.pdf     the OP register of the day
//   GET /api/print/register/bills/{date}.pdf  the bill register of the day
//
// The date is YYYY-MM-DD in local time: one that is not a calendar date,
// or whose day has not begun, is refused before anything is read; today
// may be drawn while it runs. The signed-in member is the preparer. A
// register makes no record-access entry. Handlers keep no state and run on
// any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler OPRegisterHandler(DepsPtr d);
Handler BillRegisterHandler(DepsPtr d);

}  // namespace corv::http
