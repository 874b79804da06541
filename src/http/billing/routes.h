// The billing area's routes in their groups: bills and their lines, the
// package catalogue and the rate card, settlement and the bill lists,
// company accounts and UPI (each handler header lists its routes).
#pragma once

#include "http/deps.h"
#include "http/routes.h"

namespace corv::http {

void RegisterBillingRoutes(const Groups& g, const DepsPtr& d);

}  // namespace corv::http
