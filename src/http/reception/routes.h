// The front desk's routes in their groups: patients, registration, fee
// quotes, tokens and queues, message settings and consent, the referral
// report and the till's shift summary (frontdesk_handlers.h lists them).
#pragma once

#include "http/deps.h"
#include "http/routes.h"

namespace corv::http {

void RegisterReceptionRoutes(const Groups& g, const DepsPtr& d);

}  // namespace corv::http
