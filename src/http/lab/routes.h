// The laboratory's routes in their groups: samples and labels
// (samples_handlers.h), home collections (home_handlers.h), analysers and
// their runs (analyser_handlers.h), report files (report_handlers.h), and
// the bench's queue.
#pragma once

#include "http/deps.h"
#include "http/routes.h"

namespace corv::http {

void RegisterLabRoutes(const Groups& g, const DepsPtr& d);

}  // namespace corv::http
