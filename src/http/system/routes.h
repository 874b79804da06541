// The system area's routes in their groups: the health check, the owner's
// record-access log and staff screen, and at the site root the installable
// app's manifest, icons and certificate (system_handlers.h,
// staff_handlers.h and app_handlers.h list them).
#pragma once

#include "http/deps.h"
#include "http/routes.h"

namespace corv::http {

void RegisterSystemRoutes(const Groups& g, const DepsPtr& d);

}  // namespace corv::http
