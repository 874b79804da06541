// Deps: the router's dependencies, and the request operations that need
// them (client address, secure request, session cookie, sign-in and role
// gates, clinic binding, the shared responder and the record-access log).
//
// One Deps is filled at start by the application's assembly and handed to
// NewRouter by value; the router and every handler then share one
// read-only copy (std::shared_ptr<const Deps>). All services are shared
// through the pointers in it. Every operation here is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/service.h"
#include "base/embed.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "domain/values.h"
#include "http/message.h"
#include "realtime/hub.h"
#include "store/db.h"

namespace corv::auth {
class Setup;
}
namespace corv::branding {
class Branding;
}
namespace corv::service {
class Access;
class Accounts;
class Analytics;
class Billing;
class Messages;
class Reads;
class Reception;
}  // namespace corv::service

namespace corv::http {

struct Deps {
  config::Config config;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<auth::Service> auth;
  std::shared_ptr<realtime::Hub> hub;
  std::shared_ptr<service::Billing> billing;
  std::shared_ptr<service::Access> access;
  std::shared_ptr<service::Reception> reception;
  std::shared_ptr<service::Messages> messages;
  std::shared_ptr<service::Analytics> analytics;
  std::shared_ptr<service::Accounts> accounts;
  std::shared_ptr<service::Reads> reads;
  std::shared_ptr<auth::Setup> setup;
  std::shared_ptr<branding::Branding> branding;
  // The web client's files linked into the executable (null or empty: not
  // built). Not read when config.web_dir is set.
  const EmbeddedSet* assets = nullptr;
  std::shared_ptr<Logger> logger;
  std::string version;

  bool hosted() const { return config.saas(); }

  // The client's address: in the hosted edition the last entry of the last
  // X-Forwarded-For line (the one the reverse proxy appended); otherwise the
  // connection's remote host without port or IPv6 brackets.
  std::string ClientIP(const Request& req) const;
  // Arrived over TLS, or (hosted only) X-Forwarded-Proto is "https".
  bool SecureRequest(const Request& req) const;
  // The Set-Cookie value that opens a session, Secure as for the request.
  std::string NewSessionCookie(const Request& req, std::string_view token, Time expires) const;
  // The clearing cookie, Secure as for the request.
  void ClearSessionCookie(Response& res, const Request& req) const;

  // The one way a handler turns a service call's result into a reply: no
  // error runs ok; a not-found error answers 404 "That record no longer
  // exists."; a known conflict 409 and a known validation failure 400, each
  // with the error's whole text; any other error is logged as "request
  // failed" and answered 400 with its text.
  void Respond(Response& res, const Error& err, const std::function<void()>& ok) const;

  // One line of the record-access log for the request's staff member. Does
  // nothing without the access service, a session or a patient; a failure
  // is logged ("record access not logged") and never fails the request.
  void LogAccess(const Request& req, int64_t patient_id, std::string_view action,
                 std::string_view context) const;
  // The patient of a bill, 0 when it does not exist or cannot be read.
  int64_t PatientOfInvoice(const Request& req, int64_t invoice_id) const;
};

using DepsPtr = std::shared_ptr<const Deps>;

// The request's session, stored by RequireAuth; null when there is none.
std::shared_ptr<const auth::Session> SessionFrom(const Ctx& ctx);
// The session of a request behind RequireAuth (never null there).
std::shared_ptr<const auth::Session> MustSession(const Request& req);

// The sign-in gate: looks the session cookie up (the staff member read
// afresh); any failure clears the cookie and answers 401 "Please sign in
// again.".
Middleware RequireAuth(DepsPtr d);
// Admits the listed roles and always the owner; others get 403 "Your role
// does not have access to this.".
Middleware RequireRole(DepsPtr d, std::vector<domain::Role> roles);

// Hosted edition: a request whose session cookie names a live session is
// bound to the session's clinic for its whole life (released when the
// handler returns or throws); no or a dead cookie leaves it unbound; a
// binding that fails answers 503 "The clinic could not be reached. Try
// again.". The clinic edition passes everything through.
Middleware WithClinic(DepsPtr d);
// The clinic of a live session's cookie value (the hosted sessions table).
Result<int64_t> ClinicForSession(const Deps& d, const Ctx& ctx, std::string_view token);
// Binds the request to a clinic once a handler knows it (sign-in, reset,
// sign-up): req.ctx becomes the bound context; the caller calls the release
// function when done. The clinic edition changes nothing.
Result<std::function<void()>> BindTo(const Deps& d, Request& req, int64_t clinic_id);
// Hosted: the clinic of a sign-in address (0 when it has none).
Result<int64_t> ClinicForEmail(const Deps& d, const Request& req, std::string_view email);
// The clinic bound to the request, if any (never in the clinic edition).
std::optional<int64_t> ClinicOf(const Request& req);

// Per-client token buckets (see ratelimit.h) keyed by ClientIP; the limit is
// off when the configuration switches it off.
class Limiter;
Middleware RateLimitBy(DepsPtr d, std::shared_ptr<Limiter> limiter);

}  // namespace corv::http
