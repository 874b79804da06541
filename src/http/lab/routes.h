// The laboratory's routes in their groups: samples and labels
// (samples_handlers.h), home collections (home_handlers.h), report files
// (report_handlers.h).
#pragma once

#include "http/deps.h"
#include "http/routes.h"

namespace corv::http {

void RegisterLabRoutes(const Groups& g, const DepsPtr& d);

}  // namespace corv::http
