/*
 * Builds middleware that wraps the next handler, plus the small string builders it relies on.
 * SecurityHeaders draws a nonce, writes it into the policy header, then stores the same nonce in
 * the request's context, where NonceFrom finds it later in that request. SameOriginWrites either
 * answers a write itself or passes it on unchanged. The session cookie functions stand apart: one
 * returns a header value, the other adds its header to the response.
 */
#include "http/security.h"

#include "base/text.h"
#include "http/origin.h"
#include "http/reply.h"

namespace corv::http {

namespace {

// The context is searched by this type, so outside this file the nonce is reached through
// NonceFrom.
struct NonceValue {
  std::string nonce;
};

}  // namespace

std::string Base64NoPad(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds 4n/3 up: 16 bytes give (64 + 2) / 3 = 22 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the uint8_t casts a byte of 0x80 or more could be sign-extended and spoil the bits
    // of its neighbours.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // For 16 bytes, five full groups give 20 characters and the one byte left over gives two more.
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Result<std::string> NewNonce(const RandomSource& random) {
  uint8_t raw[16];
  CORV_RETURN_IF_ERROR(random(raw, sizeof raw));
  return Base64NoPad(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string ContentSecurityPolicy(std::string_view nonce) {
  std::string p;
  p.reserve(320);
  p += "default-src 'self'; script-src 'self' 'nonce-";
  p += nonce;
  p += "'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
       "connect-src 'self'; frame-src 'self'; object-src 'none'; base-uri 'none'; "
       "form-action 'self'; frame-ancestors 'none'";
  return p;
}

std::string NonceFrom(const Ctx& ctx) {
  auto v = ctx.Value<NonceValue>();
  return v ? v->nonce : std::string();
}

bool SecureRequest(const Request& req, bool hosted) {
  if (req.tls) return true;
  if (!hosted) return false;
  // The whole value is compared, so a list such as "https, http" does not count as secure.
  return text::EqualFoldASCII(text::TrimSpaceView(req.headers.Get("X-Forwarded-Proto")), "https");
}

Middleware SameOriginWrites(bool hosted, bool dev_mode, std::shared_ptr<Logger> log) {
  return [hosted, dev_mode, log](Handler next) -> Handler {
    return [hosted, dev_mode, log, next](Request& req, Response& res) {
      const bool writes =
          req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
      std::string why;
      // Reads and development mode are ruled out first, so SameOrigin runs, and fills why, just
      // for writes that need the check.
      if (writes && !dev_mode && !SameOrigin(req, hosted, &why)) {
        if (log) log->Warn("refused a request from another origin", {{"error", why}, {"path", req.path}});
        WriteError(res, 403, "This request came from another website and was refused.");
        return;
      }
      next(req, res);
    };
  };
}

Middleware SecurityHeaders(bool hosted, std::shared_ptr<Logger> log, RandomSource random) {
  return [hosted, log, random](Handler next) -> Handler {
    return [hosted, log, random, next](Request& req, Response& res) {
      auto nonce = NewNonce(random);
      if (!nonce.ok()) {
        if (log) log->Error("could not generate a content security nonce", {{"error", nonce.error()}});
        WriteError(res, 500, "The interface could not be served.");
        return;
      }
      // Must come before the nonce is moved into the context below, or the policy would carry an
      // emptied string.
      res.headers.Set("Content-Security-Policy", ContentSecurityPolicy(*nonce));
      res.headers.Set("X-Content-Type-Options", "nosniff");
      res.headers.Set("X-Frame-Options", "DENY");
      res.headers.Set("Referrer-Policy", "no-referrer");
      res.headers.Set("Cross-Origin-Opener-Policy", "same-origin");
      res.headers.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()");
      // SecureRequest is also true for direct TLS outside the hosted edition, so hosted is tested
      // here as well.
      if (hosted && SecureRequest(req, hosted)) {
        res.headers.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
      }
      // Set before next runs, so that the handlers inside can read the nonce.
      req.ctx = req.ctx.With(std::make_shared<NonceValue>(NonceValue{std::move(*nonce)}));
      next(req, res);
    };
  };
}

// The token is copied in unescaped, so it must not contain a semicolon, which would end the
// cookie's value.
std::string SessionCookie(std::string_view token, Time expires, bool secure) {
  std::string c = std::string(kSessionCookie) + "=" + std::string(token) +
                  "; Path=/; Expires=" + timeutil::Format(expires, "Mon, 02 Jan 2006 15:04:05 GMT", true) +
                  "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  return c;
}

void ClearSessionCookie(Response& res, bool secure) {
  // Name and path must match those in SessionCookie, or the browser would keep the old cookie.
  std::string c = std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  // Add, unlike Set, leaves other Set-Cookie headers on the response in place.
  res.headers.Add("Set-Cookie", std::move(c));
}

}  // namespace corv::http
