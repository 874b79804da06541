// The sign-in, first-run setup and live-update routes, as handler factories
// over the router's dependencies (registered by RegisterAuthRoutes):
//
//   GET  /api/auth/staff          public: the clinic edition's sign-in picker
//   POST /api/auth/signin         public, attempt limiter, body at most 4096 bytes
//   POST /api/auth/signout        public
//   GET  /api/auth/me             signed in: own record, menu, PIN flag,
//                                 for the owner the update notice and a
//                                 restore that failed at the last start
//                                 ("restoreFailed", else null)
//   POST /api/auth/change-pin     signed in
//   GET  /api/system/sign-ins     owner: the latest 50 attempts
//   GET  /api/setup               public: the first-run setup state, with
//                                 a restore that failed at the last start
//                                 while set-up is not done ("restoreFailed",
//                                 else null)
//   POST /api/setup/install       public: first-run setup
//   GET  /api/ws                  live group: the live-update socket
//
// The handlers keep no state and run on any worker thread.
#pragma once

#include <cstddef>

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

inline constexpr size_t kSignInBodyLimit = 4096;

Handler SignInOptionsHandler(DepsPtr d);
Handler SignInHandler(DepsPtr d);
Handler SignOutHandler(DepsPtr d);
Handler MeHandler(DepsPtr d);
Handler ChangePinHandler(DepsPtr d);
Handler RecentSignInsHandler(DepsPtr d);
Handler SetupStateHandler(DepsPtr d);
Handler InstallHandler(DepsPtr d);
Handler LiveSocketHandler(DepsPtr d);

}  // namespace corv::http
