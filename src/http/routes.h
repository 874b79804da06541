// The program's one HTTP handler: the root middleware, the API's groups and
// their routes, and the web client for every other path.
//
// Root middleware, outermost first: request id, panic recovery, security
// headers with the request's nonce, clinic binding (hosted). Under /api:
//   public     time-out 30 s, public limiter (attempt limiters on sign-in,
//              sign-up, forgotten and reset password)
//   signed-in  sign-in gate, time-out 30 s; nested role groups add a role
//              gate admitting their roles and the owner
//   live       sign-in gate only
// A path that matches no route, under /api or not, is the web client's.
//
// Each area's routes join the table when its handlers are built; a route
// never stands in for a handler that does not exist.
#pragma once

#include <memory>

#include "http/deps.h"
#include "http/message.h"
#include "http/router.h"

namespace corv::http {

inline constexpr auto kGroupTimeout = std::chrono::seconds(30);

// Builds the router from a copy of d. Never fails.
std::shared_ptr<Router> NewRouter(Deps d);

// The frame's own handlers.
Handler HealthHandler(DepsPtr d);
Handler RecordAccessHandler(DepsPtr d);

}  // namespace corv::http
