// The password routes of the hosted edition (registered by
// RegisterAuthRoutes, each behind its own attempt limiter):
//
//   POST /api/auth/forgot-password   {"email"}: always the same 200 reply
//        once the address is readable; the link is issued and e-mailed
//        after the reply (auth::PasswordLinks)
//   POST /api/auth/reset-password    {"token", "password"}: sets the
//        password through a link, once
//
// The clinic edition answers both 404 kAskOwner, from their gate
// (HostedOnly), before the body is read. Handlers keep no state and run on
// any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

inline constexpr const char* kAskOwner = "Ask the owner to reset your PIN from the Staff screen.";

Handler ForgotPasswordHandler(DepsPtr d);
Handler ResetPasswordHandler(DepsPtr d);

}  // namespace corv::http
