// The application: assembly of every service around one database handle
// and one live-update hub, and serving.
//
// App::New opens the edition's database (with its migrations), makes sure
// the clinic edition has an owner account, builds each service once, fills
// the router's dependencies and builds the router. App::Serve listens for
// plain HTTP, says where the server can be reached, starts the hub's closer
// and the loops, each with its first pass at once: housekeeping every 30
// minutes (expired sessions, in the hosted edition expired reset links; in
// the clinic edition the daily backup and the day registers; then past
// appointment days closed once per clinic), the message loop every 5
// minutes and, in the clinic edition, the check-in every hour; in the
// clinic edition the analysers' listeners (stopped again when serving ends)
// and HTTPS with the clinic's own certificate (unless switched off; every
// failure there is a warning and plain HTTP goes on); and serves until the
// root context ends (then shuts HTTPS and then HTTP down within the
// configured time-out) or the HTTP listener fails.
//
// Threads: New, Serve and Close are called once each, from the program's
// main thread. Serve starts the HTTP and HTTPS servers' threads, the hub's
// closer and the loops and ends them all before it returns (a backup in
// progress is waited for).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/service.h"
#include "auth/setup.h"
#include "base/ctx.h"
#include "base/disk_space.h"
#include "base/embed.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "http/router.h"
#include "realtime/hub.h"
#include "store/db.h"

namespace corv::http {
struct Deps;
class Server;
struct ServerOptions;
}
namespace corv::service {
class Access;
class Analysers;
class Appointments;
class Backups;
class Billing;
class Checkins;
class Messages;
class Printing;
}  // namespace corv::service

namespace corv::app {

class App {
 public:
  // Builds everything; a failure after the database opened closes it again.
  // assets: the web client linked into the executable (null: not built).
  static Result<std::unique_ptr<App>> New(const Ctx& ctx, std::shared_ptr<Logger> logger, config::Config cfg,
                                          const EmbeddedSet* assets);
  ~App();

  // Serves until ctx ends (success, or "shutting down: <cause>" when the
  // requests in progress did not finish in time) or the HTTP server fails
  // (its error). A listen failure is "listening on <addr>: <cause>" and
  // nothing has been started then.
  Error Serve(const Ctx& ctx);
  // Closes the database handle.
  Error Close();

  // One housekeeping pass and one check-in pass (what the loops run).
  void Housekeep(const Ctx& ctx);
  void CheckIn(const Ctx& ctx);

  const config::Config& config() const { return config_; }
  const std::shared_ptr<store::DB>& db() const { return db_; }
  const std::shared_ptr<http::Router>& router() const { return router_; }
  const std::shared_ptr<auth::Service>& auth() const { return auth_; }
  const std::shared_ptr<realtime::Hub>& hub() const { return hub_; }
  // The router's dependencies as the router got them.
  const std::shared_ptr<const http::Deps>& deps() const { return deps_; }

 private:
  App() = default;

  // The HTTPS server, listening, or null (switched off, hosted, or a
  // failure, which is logged).
  std::unique_ptr<http::Server> TLSServer(const http::ServerOptions& plain);
  // The name written into the clinic's certificate.
  std::string ClinicName(const Ctx& ctx);

  config::Config config_;
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<auth::Service> auth_;
  std::shared_ptr<realtime::Hub> hub_;
  std::shared_ptr<http::Router> router_;
  std::shared_ptr<const http::Deps> deps_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<auth::Setup> setup_;
  std::shared_ptr<service::Billing> billing_;
  std::shared_ptr<service::Access> access_;
  std::shared_ptr<service::Backups> backups_;
  std::shared_ptr<service::Messages> messages_;  // also run by the message loop
  std::shared_ptr<service::Analysers> analysers_;
  std::shared_ptr<DiskReserve> disk_;  // the data disk's reserve
  std::shared_ptr<service::Appointments> appointments_;
  std::shared_ptr<service::Checkins> checkins_;
  std::shared_ptr<service::Printing> printing_;
};

// Clinic edition, every start: when the staff table is empty, creates the
// placeholder owner "Clinic Owner" with a random PIN that is neither logged
// nor shown (must_change_pin set), and warns "first run: an owner account
// was created". First-run setup replaces it with the clinic's real owner.
Error BootstrapOwner(const Ctx& ctx, store::DB& db, const Logger& logger);

// Six decimal digits from the secure random source, leading zeros kept.
Result<std::string> RandomPIN();

// The check of an update staged for installing at start
// (platform::StagedManifestCheck): the manifest verified with the key this
// program was built with, of a version newer than kVersion; answers the
// digest it vouches for.
Result<std::string> CheckStagedManifest(std::string_view manifest);

// The URLs at which the clinic network reaches a listener: for a specific
// IP just that one; for an unspecified one (empty, 0.0.0.0, ::) localhost
// first, then every private IPv4 address (10/8, 172.16/12, 192.168/16) of
// each interface that is up and not a loopback, in the system's order.
std::vector<std::string> LANAddresses(const std::string& host, int port);

}  // namespace corv::app
