// The clinical routes in their groups (each handler header lists its
// routes).
#pragma once

#include "http/deps.h"
#include "http/routes.h"

namespace corv::http {

void RegisterClinicalRoutes(const Groups& g, const DepsPtr& d);

}  // namespace corv::http
