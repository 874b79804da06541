// Browser security headers, the per-request script nonce, whether a request
// counts as secure, whether it comes from this server's own pages, and the
// session cookie.
//
// SecurityHeaders is root middleware: for every request it makes a nonce
// (16 bytes from the secure random source, standard base64 without padding:
// 22 characters), sets the content-security policy for it and five fixed
// headers (and, in the hosted edition on a secure request, HSTS), and keeps
// the nonce in the request's context for the web client's index page. When
// the random source fails the request is answered 500 "The interface could
// not be served." and goes no further.
//
// A request is secure when it arrived over TLS, or, in the hosted edition
// only, when X-Forwarded-Proto (trimmed) is "https" in any letter case.
//
// SameOriginWrites is root middleware that refuses a POST, PUT, PATCH or
// DELETE that does not come from this server's own origin (SameOrigin,
// origin.h) with 403 "This request came from another website and was
// refused." and logs a warning "refused a request from another origin" with
// the reason; other methods, and every request in development mode, pass.
//
// Stateless; everything here is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/log.h"
#include "base/random.h"
#include "base/timeutil.h"
#include "http/message.h"

namespace corv::http {

inline constexpr const char* kSessionCookie = "corvantile_session";

// Fills out with n bytes from the secure random source; RandomBytes
// (base/random.h) unless a test gives another.
using RandomSource = std::function<Error(uint8_t* out, size_t n)>;

// Standard base64 without "=" padding.
std::string Base64NoPad(std::string_view bytes);

Result<std::string> NewNonce(const RandomSource& random = RandomBytes);
std::string ContentSecurityPolicy(std::string_view nonce);

// The nonce the security middleware kept for this request, or empty.
std::string NonceFrom(const Ctx& ctx);

bool SecureRequest(const Request& req, bool hosted);

Middleware SameOriginWrites(bool hosted, bool dev_mode, std::shared_ptr<Logger> log);

Middleware SecurityHeaders(bool hosted, std::shared_ptr<Logger> log, RandomSource random = RandomBytes);

// The Set-Cookie value that opens a session: the token, Path=/, Expires at
// the session's end, HttpOnly, SameSite=Lax, and Secure when secure.
std::string SessionCookie(std::string_view token, Time expires, bool secure);
// Adds the Set-Cookie that makes the browser drop the session cookie at
// once (Max-Age=0), with Secure when asked.
void ClearSessionCookie(Response& res, bool secure = false);

}  // namespace corv::http
