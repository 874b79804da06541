#include "http/deps.h"

#include <arpa/inet.h>

#include <algorithm>

#include "auth/setup.h"
#include "base/disk_space.h"
#include "base/text.h"
#include "http/ratelimit.h"
#include "http/reply.h"
#include "http/security.h"
#include "http/server.h"
#include "service/reception/reception.h"
#include "service/system/access.h"
#include "store/provision.h"

namespace corv::http {

namespace {

struct SessionValue {
  std::shared_ptr<const auth::Session> session;
};

// Longer than any address a proxy writes: keys the limiters and the audit
// and keeps them small however the header was filled.
constexpr size_t kMaxClientAddress = 64;

// The status of an error of this kind; 400 for an error of no kind.
int StatusOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalid: return 400;
    case ErrorKind::kUnauthorized: return 401;
    case ErrorKind::kForbidden: return 403;
    case ErrorKind::kNotFound: return 404;
    case ErrorKind::kConflict: return 409;
    case ErrorKind::kTooLarge: return 413;
    case ErrorKind::kTooMany: return 429;
    case ErrorKind::kNoSpace: return 503;
    case ErrorKind::kUnknown: break;
  }
  return 400;
}

// An address in one form: an IPv4-mapped IPv6 address as its IPv4 address,
// without brackets or a port ("[::ffff:10.71.0.1]:5555" -> "10.71.0.1"),
// other IPv6 addresses in their shortest form, or with by_prefix their /64
// ("2001:db8:1:2::/64"). Text that is no address (or a link-local one with
// its scope) is kept, without brackets or a port.
std::string OneForm(std::string_view text, bool by_prefix) {
  std::string_view a = text::TrimSpaceView(text);
  const size_t colon = a.find(':');
  if (!a.empty() && a.front() == '[') {
    const size_t end = a.find(']');
    a = a.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  } else if (colon != std::string_view::npos && a.find(':', colon + 1) == std::string_view::npos) {
    a = a.substr(0, colon);  // IPv4 with a port
  }
  const std::string addr(a);
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, addr.c_str(), bytes) == 1) {
    return inet_ntop(AF_INET, bytes, out, sizeof out) ? std::string(out) : addr;
  }
  if (inet_pton(AF_INET6, addr.c_str(), bytes) != 1) return addr;  // a scoped address, or no address
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, bytes)) {
    return inet_ntop(AF_INET, bytes + 12, out, sizeof out) ? std::string(out) : addr;
  }
  if (by_prefix) std::fill(bytes + 8, bytes + 16, 0);
  if (!inet_ntop(AF_INET6, bytes, out, sizeof out)) return addr;
  return by_prefix ? std::string(out) + "/64" : std::string(out);
}

// True when a route's sentence is for this error.
bool Names(const Says& s, const Error& err) { return s.fixed ? err.Is(*s.fixed) : s.kind == err.kind(); }

// The clinic of a live session's cookie value (the hosted sessions table).
Result<int64_t> ClinicForSession(const Deps& d, const Ctx& ctx, std::string_view token) {
  auto row = d.db->QueryRow(ctx, "SELECT clinic_id FROM sessions WHERE token = ? AND expires_at > ?",
                            {auth::TokenDigest(token), store::SQLTime(d.clock->Now())});
  if (!row.ok()) return row.error();
  return row->Int(0);
}

// The client's address as the trusted proxy or the connection wrote it.
std::string ClientText(const Deps& d, const Request& req) {
  // Each trusted proxy appends the address it was reached from, so the
  // client is the entry as many places from the right as there are
  // proxies; what lies further left is the client's own writing. A chain
  // shorter than that gives its leftmost entry.
  const size_t hops = static_cast<size_t>(std::max(d.config.ProxyHops(), 0));
  if (hops > 0) {
    std::vector<std::string> chain;
    for (const std::string& line : req.headers.Values("X-Forwarded-For")) {
      for (const std::string& entry : text::Split(line, ",")) {
        std::string_view e = text::TrimSpaceView(entry);
        if (!e.empty()) chain.emplace_back(e.substr(0, kMaxClientAddress));
      }
    }
    if (!chain.empty()) return chain[chain.size() >= hops ? chain.size() - hops : 0];
  }
  return req.remote_addr;  // "ip:port" or "[ip]:port": OneForm takes the port off
}

}  // namespace

std::string Deps::ClientIP(const Request& req) const { return OneForm(ClientText(*this, req), false); }

std::string Deps::ClientKey(const Request& req) const { return OneForm(ClientText(*this, req), hosted()); }

bool Deps::SecureRequest(const Request& req) const { return http::SecureRequest(req, hosted()); }

std::string Deps::NewSessionCookie(const Request& req, std::string_view token, Time expires) const {
  return SessionCookie(token, expires, SecureRequest(req));
}

void Deps::ClearSessionCookie(Response& res, const Request& req) const {
  http::ClearSessionCookie(res, SecureRequest(req));
}

void Deps::Respond(Response& res, const Error& err, const std::function<void()>& ok,
                   std::initializer_list<Says> says, const Otherwise& otherwise) const {
  if (!err) {
    ok();
    return;
  }
  // However the route words its errors: a write the disk had no room for
  // is the disk's, and succeeds once space is freed.
  if (err.Is(ErrDiskFull)) {
    if (logger) logger->Error("a write found the data disk full", {{"error", err}});
    res.headers.Set("Retry-After", kRetryAfterSeconds);
    return WriteError(res, 503, DiskFullText(hosted()));
  }
  const int status = StatusOf(err.kind());
  for (const Says& s : says) {
    if (Names(s, err)) return WriteError(res, s.status != 0 ? s.status : status, s.text);
  }
  if (otherwise.status != 0) {
    if (logger) logger->Error(otherwise.log, {{"error", err}});
    return WriteError(res, otherwise.status, otherwise.text);
  }
  if (err.kind() == ErrorKind::kNotFound) return WriteError(res, status, "That record no longer exists.");
  if (err.kind() == ErrorKind::kUnknown && logger) logger->Error("request failed", {{"error", err}});
  WriteError(res, status, err.message());
}

void Deps::LogAccess(const Request& req, int64_t patient_id, std::string_view action,
                     std::string_view context) const {
  if (patient_id == 0) return;
  auto line = AccessLineFor(req, action, context);
  if (!line) return;
  AccessNotLogged(access->Record(req.ctx, line->staff_id, patient_id, line->action, line->context, line->ip),
                  patient_id);
}

std::optional<service::AccessLine> Deps::AccessLineFor(const Request& req, std::string_view action,
                                                       std::string_view context) const {
  if (!access) return std::nullopt;
  auto session = SessionFrom(req.ctx);
  if (!session) return std::nullopt;
  return service::AccessLine{session->staff.id, std::string(action), std::string(context), ClientIP(req)};
}

void Deps::AccessNotLogged(const Error& err, int64_t patient_id) const {
  if (err && logger) logger->Warn("record access not logged", {{"error", err}, {"patient", patient_id}});
}

std::shared_ptr<const auth::Session> SessionFrom(const Ctx& ctx) {
  auto v = ctx.Value<SessionValue>();
  return v ? v->session : nullptr;
}

std::shared_ptr<const auth::Session> MustSession(const Request& req) { return SessionFrom(req.ctx); }

Middleware RequireAuth(DepsPtr d) {
  return [d](Handler next) -> Handler {
    return [d, next](Request& req, Response& res) {
      auto session = d->auth ? d->auth->Lookup(req.ctx, req.Cookie(kSessionCookie))
                             : Result<auth::Session>(auth::ErrSessionEnded);
      if (!session.ok()) {
        d->ClearSessionCookie(res, req);
        WriteError(res, 401, "Please sign in again.");
        return;
      }
      auto value = std::make_shared<SessionValue>();
      value->session = std::make_shared<const auth::Session>(std::move(*session));
      req.ctx = req.ctx.With(std::move(value));
      next(req, res);
    };
  };
}

Middleware RequireRole(DepsPtr d, std::vector<domain::Role> roles) {
  roles.push_back(domain::Role("owner"));
  auto set = std::make_shared<const std::vector<domain::Role>>(std::move(roles));
  return [set](Handler next) -> Handler {
    return [set, next](Request& req, Response& res) {
      auto session = SessionFrom(req.ctx);
      if (session && std::find(set->begin(), set->end(), session->staff.role) != set->end()) {
        return next(req, res);
      }
      WriteError(res, 403, "Your role does not have access to this.");
    };
  };
}

Middleware BeforeSetup(DepsPtr d, std::string refused) {
  return [d, refused = std::move(refused)](Handler next) -> Handler {
    return [d, refused, next](Request& req, Response& res) {
      if (d->hosted()) return WriteError(res, 403, refused);
      auto state = d->setup->State(req.ctx);
      if (!state.ok()) {
        d->logger->Error("reading the setup state", {{"error", state.error()}});
        return WriteError(res, 500, "Setup could not be checked.");
      }
      if (state->completed) return WriteError(res, 403, refused);
      next(req, res);
    };
  };
}

Middleware HostedOnly(DepsPtr d, std::string refused) {
  return [d, refused = std::move(refused)](Handler next) -> Handler {
    return [d, refused, next](Request& req, Response& res) {
      if (!d->hosted()) return WriteError(res, 404, refused);
      next(req, res);
    };
  };
}

Middleware WithClinic(DepsPtr d) {
  return [d](Handler next) -> Handler {
    return [d, next](Request& req, Response& res) {
      if (!d->hosted()) return next(req, res);
      std::string token = req.Cookie(kSessionCookie);
      if (token.empty()) return next(req, res);
      auto clinic = ClinicForSession(*d, req.ctx, token);
      if (!clinic.ok() || *clinic == 0) return next(req, res);
      auto bound = d->db->Bind(req.ctx, *clinic);
      if (!bound.ok()) {
        if (d->logger) {
          d->logger->Error("could not bind the request to a clinic",
                           {{"error", bound.error()}, {"clinic", *clinic}});
        }
        WriteError(res, 503, "The clinic could not be reached. Try again.");
        return;
      }
      struct Release {
        std::function<void()> fn;
        ~Release() {
          if (fn) fn();
        }
      } release{bound->release};
      req.ctx = bound->ctx;
      next(req, res);
    };
  };
}

Result<std::function<void()>> BindTo(const Deps& d, Request& req, int64_t clinic_id) {
  if (!d.hosted()) return std::function<void()>([] {});
  auto bound = d.db->Bind(req.ctx, clinic_id);
  if (!bound.ok()) return bound.error();
  req.ctx = bound->ctx;
  return bound->release;
}

Result<int64_t> ClinicForEmail(const Deps& d, const Request& req, std::string_view email) {
  if (!d.hosted()) return int64_t{0};
  return store::postgres::ClinicForLogin(req.ctx, *d.db, email);
}

Result<int64_t> ClinicForResetToken(const Deps& d, const Request& req, std::string_view token) {
  if (!d.hosted()) return int64_t{0};
  return store::postgres::ClinicForReset(req.ctx, *d.db, auth::TokenDigest(token));
}

std::optional<int64_t> ClinicOf(const Request& req) { return store::ClinicFrom(req.ctx); }

Middleware RateLimitBy(DepsPtr d, std::shared_ptr<Limiter> limiter) {
  return RateLimit(std::move(limiter), d->config.rate_limit_off,
                   [d](const Request& req) { return d->ClientKey(req); });
}

}  // namespace corv::http
