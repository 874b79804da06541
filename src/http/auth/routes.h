// The sign-in area's routes in their groups: sign-in and sign-out, the
// session's own record and PIN, the owner's sign-in log, first-run set-up
// and the live-update socket (auth_handlers.h lists them), the hosted
// password routes (password_handlers.h) and hosted sign-up
// (signup_handlers.h).
#pragma once

#include "http/deps.h"
#include "http/routes.h"

namespace corv::http {

void RegisterAuthRoutes(const Groups& g, const DepsPtr& d);

}  // namespace corv::http
