// The patient-message routes in their groups: the outbox and the staff's
// message actions (outbox_handlers.h lists them).
#pragma once

#include "http/deps.h"
#include "http/routes.h"

namespace corv::http {

void RegisterMessageRoutes(const Groups& g, const DepsPtr& d);

}  // namespace corv::http
