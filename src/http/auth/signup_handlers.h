// Hosted clinic sign-up (registered by RegisterAuthRoutes, behind its own
// attempt limiter):
//
//   POST /api/register   a multipart form (clinicName, ownerName, email,
//        password, an optional logo file) of at most kSignUpBodyLimit
//        bytes (a logo within the branding limit, and room for the
//        fields): creates the clinic and its owner, stores the logo, signs
//        the owner in; 201 {"ok": true, "staff": ...} with the session
//        cookie, or 201 {"ok": true, "signIn": true} when the automatic
//        sign-in did not work
//
// The clinic edition answers 404 kNotHosted from the route's gate
// (HostedOnly), before the body is read. The handler keeps no state and
// runs on any worker thread.
#pragma once

#include <cstddef>

#include "http/deps.h"
#include "http/message.h"
#include "service/branding/branding.h"

namespace corv::http {

inline constexpr size_t kSignUpBodyLimit = branding::kMaxUpload + (64 << 10);
inline constexpr const char* kNotHosted = "This is not the hosted edition.";

Handler RegisterClinicHandler(DepsPtr d);

}  // namespace corv::http
