// Deps: the router's dependencies, and the request operations that need
// them (client address, secure request, session cookie, sign-in and role
// gates, clinic binding, the shared responder and the record-access log).
//
// One Deps is filled at start by the application's assembly and handed to
// NewRouter by value; the router and every handler then share one
// read-only copy (std::shared_ptr<const Deps>). All services are shared
// through the pointers in it. Every operation here is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/service.h"
#include "base/disk_space.h"
#include "base/embed.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "domain/values.h"
#include "http/message.h"
#include "realtime/hub.h"
#include "realtime/places.h"
#include "store/db.h"

namespace corv::auth {
class PasswordLinks;
class Setup;
}  // namespace corv::auth
namespace corv::branding {
class Branding;
}
namespace corv::service {
class Access;
struct AccessLine;
class Accounts;
class Analytics;
class Appointments;
class Backups;
class Billing;
class Casualty;
class Certificates;
class Checkins;
class Clinical;
class Messages;
class Packages;
class Payouts;
class Performance;
class Pharmacy;
class PrescriptionDocs;
class Radiology;
class Printing;
class RateCard;
class Reads;
class Reception;
class Samples;
class LabReports;
class Analysers;
class StaffManager;
class Tax;
class Templates;
class Vaccinations;
class Viewer;
class Updates;
}  // namespace corv::service

namespace corv::http {

// A route's own sentence for one kind of error, or for one fixed error
// recognised through any wrapping (see Deps::Respond); a status other than
// 0 answers with it in place of the kind's.
struct Says {
  Says(ErrorKind k, std::string_view t) : kind(k), text(t) {}
  Says(const Error& e, std::string_view t, int s = 0) : fixed(&e), text(t), status(s) {}

  ErrorKind kind = ErrorKind::kUnknown;
  const Error* fixed = nullptr;  // when set, kind is not looked at
  std::string_view text;
  int status = 0;
};

// A route's answer to every error its sentences do not name (see
// Deps::Respond); status 0 leaves those errors to their kind.
struct Otherwise {
  int status = 0;
  std::string_view text;
  std::string_view log = "request failed";
};

// How long a request of the API's groups may take (routes.h), and the
// restore upload's own bound (backup_handlers.h), which covers checking a
// whole clinic's database.
inline constexpr std::chrono::milliseconds kGroupTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kRestoreTimeout = std::chrono::minutes(30);

struct Deps {
  config::Config config;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<auth::Service> auth;
  std::shared_ptr<realtime::Hub> hub;
  // Places for live-update sockets; NewRouter puts one with the default
  // limits in place when none is given.
  std::shared_ptr<realtime::SocketPlaces> live_places;
  std::shared_ptr<service::Billing> billing;
  std::shared_ptr<service::Access> access;
  std::shared_ptr<service::Reception> reception;
  std::shared_ptr<service::Appointments> appointments;
  std::shared_ptr<service::Messages> messages;
  std::shared_ptr<service::Vaccinations> vaccinations;
  std::shared_ptr<service::Analytics> analytics;
  std::shared_ptr<service::Performance> performance;
  std::shared_ptr<service::Accounts> accounts;
  std::shared_ptr<service::Payouts> payouts;
  std::shared_ptr<service::Tax> tax;
  std::shared_ptr<service::Reads> reads;
  std::shared_ptr<service::Viewer> viewer;
  std::shared_ptr<service::Packages> packages;
  std::shared_ptr<service::RateCard> rate_card;
  std::shared_ptr<service::Pharmacy> pharmacy;
  std::shared_ptr<service::Clinical> clinical;
  std::shared_ptr<service::Printing> printing;
  std::shared_ptr<service::Templates> templates;
  std::shared_ptr<service::Certificates> certificates;
  std::shared_ptr<service::Casualty> casualty;
  std::shared_ptr<service::PrescriptionDocs> prescriptions;
  std::shared_ptr<service::Samples> samples;
  std::shared_ptr<service::LabReports> lab_reports;
  std::shared_ptr<service::Analysers> analysers;
  std::shared_ptr<service::Radiology> radiology;
  std::shared_ptr<auth::Setup> setup;
  std::shared_ptr<service::Backups> backups;
  std::shared_ptr<branding::Branding> branding;
  std::shared_ptr<service::StaffManager> staff;
  std::shared_ptr<service::Updates> updates;  // clinic edition only
  std::shared_ptr<service::Checkins> checkins;
  // Password links by e-mail (hosted edition). NewRouter puts one that only
  // logs its e-mails in place when none is given.
  std::shared_ptr<auth::PasswordLinks> links;
  // The web client's files linked into the executable (null or empty: not
  // built). Not read when config.web_dir is set.
  const EmbeddedSet* assets = nullptr;
  std::shared_ptr<Logger> logger;
  // The data folder's disk and its reserve, which the health route reports
  // on; null: not reported.
  std::shared_ptr<const DiskReserve> disk;
  // "Now" for the handlers: the clock the services were built with.
  const Clock* clock = &Clock::System();
  std::string version;
  // The bounds above; tests shorten them.
  std::chrono::milliseconds group_timeout = kGroupTimeout;
  std::chrono::milliseconds restore_timeout = kRestoreTimeout;
  // Tests only: runs in the restore route once an upload has passed its
  // check and before its answer is decided, to make the check last.
  std::function<void(const Ctx&)> restore_checked;

  bool hosted() const { return config.saas(); }

  // The client's address, for the rate limits and the logs. With
  // config.ProxyHops() n above 0 (the hosted edition's default is 1), the
  // n-th entry from the right of X-Forwarded-For (its lines taken in order
  // as one list): the one the nearest of the trusted proxies appended,
  // never what the client wrote ahead of it; at most 64 characters.
  // Otherwise, or without the header, the connection's remote host (the
  // clinic edition ignores the header). Given in one form: without port or
  // IPv6 brackets, an IPv4-mapped IPv6 address as its IPv4 address.
  std::string ClientIP(const Request& req) const;
  // What the per-client bounds count against (the rate limits, large and
  // spilled bodies): ClientIP, and in the hosted edition an IPv6 address
  // by its /64 ("2001:db8:1:2::/64"), which one subscriber holds whole.
  std::string ClientKey(const Request& req) const;
  // Arrived over TLS, or (hosted only) X-Forwarded-Proto is "https".
  bool SecureRequest(const Request& req) const;
  // The Set-Cookie value that opens a session, Secure as for the request.
  std::string NewSessionCookie(const Request& req, std::string_view token, Time expires) const;
  // The clearing cookie, Secure as for the request.
  void ClearSessionCookie(Response& res, const Request& req) const;

  // The one way a handler turns a service call's result into a reply: no
  // error runs ok; an error answers by its kind (base/error.h):
  //   not found     404 "That record no longer exists."
  //   invalid       400, unauthorized 401, forbidden 403, conflict 409,
  //   too large     413, too many 429: each with the error's whole text;
  //   no kind       400 with its text, logged as "request failed".
  // An error that Is ErrDiskFull (a write the data disk had no room for)
  // answers 503 with the edge's DiskFullText and Retry-After, whatever the
  // route's sentences and otherwise say.
  // A route words its errors with says: the first entry naming the error's
  // kind, or a fixed error it is or wraps, gives the text in place of the
  // kind's (the status stays the kind's unless the entry gives its own). With otherwise.status set, an
  // error no entry names is logged as otherwise.log and answered with
  // otherwise's status and text, whatever its kind.
  void Respond(Response& res, const Error& err, const std::function<void()>& ok,
               std::initializer_list<Says> says = {}, const Otherwise& otherwise = {}) const;

  // One line of the record-access log for the request's staff member. Does
  // nothing without the access service, a session or a patient; a failure
  // is logged ("record access not logged") and never fails the request.
  void LogAccess(const Request& req, int64_t patient_id, std::string_view action,
                 std::string_view context) const;
  // The line LogAccess would write, for a service that writes it with its
  // own reads; nullopt without the access service or a session.
  std::optional<service::AccessLine> AccessLineFor(const Request& req, std::string_view action,
                                                   std::string_view context) const;
  // Logs a line that could not be written ("record access not logged");
  // nothing when err is empty.
  void AccessNotLogged(const Error& err, int64_t patient_id) const;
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
// Lets a request through only before first-run setup: once the clinic is
// set up, and always in the hosted edition (where a clinic counts as set
// up), it answers 403 with refused; a setup state that cannot be read
// answers 500 "Setup could not be checked.". Decides from the head alone,
// so it serves as a route's gate (router.h).
Middleware BeforeSetup(DepsPtr d, std::string refused);
// Lets a request through only in the hosted edition; the clinic edition
// answers 404 with refused. A route's gate, like BeforeSetup.
Middleware HostedOnly(DepsPtr d, std::string refused);

// Hosted edition: a request whose session cookie names a live session is
// bound to the session's clinic for its whole life (released when the
// handler returns or throws); no or a dead cookie leaves it unbound; a
// binding that fails answers 503 "The clinic could not be reached. Try
// again.". The clinic edition passes everything through.
Middleware WithClinic(DepsPtr d);
// Binds the request to a clinic once a handler knows it (sign-in, reset,
// sign-up): req.ctx becomes the bound context; the caller calls the release
// function when done. The clinic edition changes nothing.
Result<std::function<void()>> BindTo(const Deps& d, Request& req, int64_t clinic_id);
// Hosted: the clinic of a sign-in address (0 when it has none).
Result<int64_t> ClinicForEmail(const Deps& d, const Request& req, std::string_view email);
// Hosted: the active clinic of a reset token as sent in the link (none:
// the no-rows error; the clinic edition: 0).
Result<int64_t> ClinicForResetToken(const Deps& d, const Request& req, std::string_view token);
// The clinic bound to the request, if any (never in the clinic edition).
std::optional<int64_t> ClinicOf(const Request& req);

// Per-client token buckets (see ratelimit.h) keyed by ClientIP; the limit is
// off when the configuration switches it off.
class Limiter;
Middleware RateLimitBy(DepsPtr d, std::shared_ptr<Limiter> limiter);

}  // namespace corv::http
