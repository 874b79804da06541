// The branding area's routes in their groups: the public branding record,
// files and fonts, the first-run logo, and the owner's edits
// (branding_handlers.h lists them).
#pragma once

#include "http/deps.h"
#include "http/routes.h"

namespace corv::http {

void RegisterBrandingRoutes(const Groups& g, const DepsPtr& d);

}  // namespace corv::http
