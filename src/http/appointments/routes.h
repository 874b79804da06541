// The appointment book's routes in their groups: clinic hours, booking,
// arrival and status moves, the follow-up list, doctors' timetables, leave
// and running late, and the day book
// (each handler header lists its routes).
#pragma once

#include "http/deps.h"
#include "http/routes.h"

namespace corv::http {

void RegisterAppointmentRoutes(const Groups& g, const DepsPtr& d);

}  // namespace corv::http
