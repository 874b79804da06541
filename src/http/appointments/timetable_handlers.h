// The owner's routes for a doctor's weekly timetable.
//
//   GET  /api/staff/{id}/timetable   owner   Timetable
//   POST /api/staff/{id}/timetable   owner   {"stranded": [Appointment, ...]}
//
// Handlers keep no state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler TimetableHandler(DepsPtr d);
Handler SaveTimetableHandler(DepsPtr d);

}  // namespace corv::http
