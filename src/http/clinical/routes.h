// The clinical area's routes in their groups: the doctor's consultation,
// visit close and lists, the benches' work, the pathologist's sign-off,
// vitals and vaccination cards (each handler header lists its routes).
#pragma once

#include "http/deps.h"
#include "http/routes.h"

namespace corv::http {

void RegisterClinicalRoutes(const Groups& g, const DepsPtr& d);

}  // namespace corv::http
