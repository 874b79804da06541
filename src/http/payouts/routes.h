// The payouts area's routes in their groups: doctors' payout terms, the
// month's statements, payments, the bills behind a statement line, the
// printed statement, and a doctor's own statement.
#pragma once

#include "http/deps.h"
#include "http/routes.h"

namespace corv::http {

void RegisterPayoutRoutes(const Groups& g, const DepsPtr& d);

}  // namespace corv::http
