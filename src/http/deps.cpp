#include "http/deps.h"

#include <algorithm>

#include "base/text.h"
#include "http/ratelimit.h"
#include "http/reply.h"
#include "http/security.h"
#include "service/system/access.h"
#include "service/common/errors.h"
#include "service/reception/reception.h"
#include "store/provision.h"

namespace corv::http {

namespace {

struct SessionValue {
  std::shared_ptr<const auth::Session> session;
};

// Errors of the domain services that answer with a status of their own.
struct KnownError {
  const Error* err;
  int status;
};

const KnownError kConflicts[] = {
    {&service::ErrAlreadySettled, 409},
};

const KnownError kValidation[] = {
    {&service::ErrDiscountAboveLimit, 400},
    {&service::ErrCustomChargeNeedsPrice, 400},
    {&service::ErrNothingToPay, 400},
    {&service::ErrDiscountNeedsReason, 400},
    {&service::ErrUnpaidBills, 400},
};

}  // namespace

std::string Deps::ClientIP(const Request& req) const {
  if (hosted()) {
    auto lines = req.headers.Values("X-Forwarded-For");
    if (!lines.empty() && !lines.back().empty()) {
      const std::string& last = lines.back();
      size_t comma = last.rfind(',');
      return text::TrimSpace(comma == std::string::npos ? std::string_view(last)
                                                        : std::string_view(last).substr(comma + 1));
    }
  }
  const std::string& a = req.remote_addr;
  size_t colon = a.rfind(':');
  if (colon == std::string::npos) return a;
  std::string host = a.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) return a;  // an IPv6 address without brackets
  return host;
}

bool Deps::SecureRequest(const Request& req) const { return http::SecureRequest(req, hosted()); }

std::string Deps::NewSessionCookie(const Request& req, std::string_view token, Time expires) const {
  return SessionCookie(token, expires, SecureRequest(req));
}

void Deps::ClearSessionCookie(Response& res, const Request& req) const {
  http::ClearSessionCookie(res, SecureRequest(req));
}

void Deps::Respond(Response& res, const Error& err, const std::function<void()>& ok) const {
  if (!err) {
    ok();
    return;
  }
  if (err.Is(service::ErrNotFound)) return WriteError(res, 404, "That record no longer exists.");
  for (const auto& k : kConflicts) {
    if (err.Is(*k.err)) return WriteError(res, k.status, err.message());
  }
  for (const auto& k : kValidation) {
    if (err.Is(*k.err)) return WriteError(res, k.status, err.message());
  }
  if (logger) logger->Error("request failed", {{"error", err}});
  WriteError(res, 400, err.message());
}

void Deps::LogAccess(const Request& req, int64_t patient_id, std::string_view action,
                     std::string_view context) const {
  if (!access || patient_id == 0) return;
  auto session = SessionFrom(req.ctx);
  if (!session) return;
  Error err = access->Record(req.ctx, session->staff.id, patient_id, action, context, ClientIP(req));
  if (err && logger) logger->Warn("record access not logged", {{"error", err}, {"patient", patient_id}});
}

int64_t Deps::PatientOfInvoice(const Request& req, int64_t invoice_id) const {
  if (!db) return 0;
  auto row = db->QueryRow(req.ctx, "SELECT patient_id FROM invoices WHERE id = ?", {invoice_id});
  return row.ok() ? row->Int(0) : 0;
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

Result<int64_t> ClinicForSession(const Deps& d, const Ctx& ctx, std::string_view token) {
  auto row =
      d.db->QueryRow(ctx, "SELECT clinic_id FROM sessions WHERE token = ? AND expires_at > CURRENT_TIMESTAMP",
                     {auth::TokenDigest(token)});
  if (!row.ok()) return row.error();
  return row->Int(0);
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

std::optional<int64_t> ClinicOf(const Request& req) { return store::ClinicFrom(req.ctx); }

Middleware RateLimitBy(DepsPtr d, std::shared_ptr<Limiter> limiter) {
  return RateLimit(std::move(limiter), d->config.rate_limit_off,
                   [d](const Request& req) { return d->ClientIP(req); });
}

}  // namespace corv::http
