// The day book and the desk's badges (receptionist; the owner passes every
// gate):
//
//   GET /api/appointments?day=YYYY-MM-DD  DayBook (missing or empty day: today)
//   GET /api/appointments/counts          {"followUpsDue", "remindersToSend"}
//
// Handlers keep no state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler DayBookHandler(DepsPtr d);
Handler DeskCountsHandler(DepsPtr d);

}  // namespace corv::http
