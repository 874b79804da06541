/*
 * Builds the program from its configuration and runs it until the caller's context ends or the
 * HTTP server stops. App::New opens the database, gives a clinic its first owner, creates the
 * services so that each finds those it needs, and hands them to the router. Serve then binds the
 * address, starts the background loops, the analysers' ports and one thread per server, and takes
 * them down again before it returns. Close releases the database and belongs after Serve, whose
 * loops still use it. Throughout, cfg.saas() separates the hosted edition from the clinic edition,
 * and services that one edition lacks stay null.
 */
#include "app/app.h"

#include "base/disk_space.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/daily_backup.h"
#include "app/day_registers.h"
#include "app/entry.h"
#include "auth/mailer.h"
#include "auth/password_links.h"
#include "app/loop.h"
#include "app/message_loop.h"
#include "base/disk_space.h"
#include "base/random.h"
#include "base/text.h"
#include "service/branding/branding.h"
#include "http/deps.h"
#include "http/routes.h"
#include "http/server.h"
#include "service/system/access.h"
#include "service/system/staff_manager.h"
#include "service/system/backup.h"
#include "service/system/updates.h"
#include "service/system/certificate_authority.h"
#include "service/system/checkins.h"
#include "store/settings.h"
#include "service/billing/accounts.h"
#include "service/billing/tax.h"
#include "service/appointments/appointments.h"
#include "service/payouts/payouts.h"
#include "service/reports/analytics.h"
#include "service/reports/performance.h"
#include "service/billing/billing.h"
#include "service/messages/messages.h"
#include "service/billing/packages.h"
#include "service/billing/printing.h"
#include "service/billing/rate_card.h"
#include "service/billing/reads.h"
#include "service/clinical/vaccinations.h"
#include "service/lab/analysers.h"
#include "service/lab/lab_reports.h"
#include "service/radiology/radiology.h"
#include "service/lab/samples.h"
#include "service/pharmacy/pharmacy.h"
#include "service/clinical/clinical.h"
#include "service/clinical/templates.h"
#include "service/clinical/casualty.h"
#include "service/clinical/certificates.h"
#include "service/clinical/prescription_doc.h"
#include "service/clinical/viewer.h"
#include "service/reception/reception.h"
#include "service/common/secret_box.h"
#include "store/open.h"
#include "store/owner.h"

namespace corv::app {

namespace {

// Removes the bodies an earlier run left in the folder large uploads
// arrive in (see http::BodyFile).
void ClearIncoming(const std::string& dir) {
  // With an error code, a folder that does not exist gives an empty loop instead of an exception,
  // and a file that cannot be removed does not stop the rest.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    // rfind from position 0 tests the prefix only, so files with other names stay.
    if (e.path().filename().string().rfind("body-", 0) == 0) std::filesystem::remove(e.path(), ec);
  }
}

// Versions in one log field: "a" and "b" give "[a b]".
std::string VersionList(const std::vector<std::string>& versions) {
  return "[" + text::Join(versions, " ") + "]";
}

// Takes the address in host byte order, because the shifts expect its first number in the top
// byte. The middle test compares 12 bits: 172, then the upper half of the second number, which is
// 1 for 16 to 31. So 172.16 and 172.31 pass and 172.32 does not.
bool PrivateIPv4(uint32_t host_order) {
  return (host_order >> 24) == 10 || (host_order >> 20) == ((172u << 4) | 1) ||
         (host_order >> 16) == ((192u << 8) | 168);
}

// Takes the address in network byte order, unlike PrivateIPv4. The zeroed buffer makes a failed
// conversion an empty string.
std::string IPv4Text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// The key update packages are verified with, set when the program is built.
Result<service::Verifier> BuiltInVerifier() {
  // A build without a key still starts, with the refusing verifier; a key that cannot be read is
  // an error, which App::New turns into a failed start.
  std::string_view key = CORV_UPDATE_PUBLIC_KEY;
  if (key.empty()) return service::Verifier::Refusing();
  return service::Verifier::New(key);
}

// The check-in's endpoints: the maker's, or the configured one, whose own
// site then serves the latest-version notice as well.
service::CheckinOptions CheckinOptionsFor(const config::Config& cfg) {
  service::CheckinOptions o{
      .version = kVersion,
      .edition = config::EditionName(cfg.edition),
      .url = cfg.checkin_url.empty() ? service::kCheckinURL : cfg.checkin_url,
      .website = cfg.checkin_website.empty() ? service::kCheckinWebsite : cfg.checkin_website,
      .latest = service::kLatestURL};
  if (!cfg.checkin_url.empty()) {
    // The site is everything before the first slash after the scheme. Starting three characters
    // past the match skips the slashes of "://" itself. When no slash follows, path is npos and
    // substr keeps the whole URL.
    size_t scheme = cfg.checkin_url.find("://");
    size_t path = cfg.checkin_url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    o.latest = cfg.checkin_url.substr(0, path) + "/downloads/corvantile/latest.json";
  }
  return o;
}

// How often CheckIn asks Checkins::Due, which is given the current time on each round.
constexpr auto kCheckinPeriod = std::chrono::hours(1);

}  // namespace

// Checks against the key and the version of the running program. A key that cannot be read is
// reported before the manifest is looked at.
Result<std::string> CheckStagedManifest(std::string_view manifest) {
  CORV_ASSIGN_OR_RETURN(service::Verifier verifier, BuiltInVerifier());
  return service::VerifyStagedManifest(verifier, manifest, kVersion);
}

// Draws eight bytes at a time and keeps the usable ones until there are six digits: bytes 7, 253
// and 138 give "7", nothing and "8". The PIN stays text so that leading zeros survive. If the
// random source fails, the call fails and no partial PIN is returned.
Result<std::string> RandomPIN() {
  std::string pin;
  while (pin.size() < 6) {
    uint8_t b[8];
    if (Error err = RandomBytes(b, sizeof b)) return Error::Wrap(err, "generating a PIN");
    for (uint8_t v : b) {
      // 250 is the largest multiple of 10 within a byte: no digit is favoured.
      if (v < 250 && pin.size() < 6) pin.push_back(static_cast<char>('0' + v % 10));
    }
  }
  return pin;
}

// Runs at each start of the clinic edition and does nothing once the staff table has a row. The
// new owner must change the PIN; only its hash is stored, and the log line names the account
// without the PIN.
Error BootstrapOwner(const Ctx& ctx, store::DB& db, const Logger& logger) {
  auto count = db.QueryRow(ctx, "SELECT COUNT(*) FROM staff");
  if (!count.ok()) return Error::Wrap(count.error(), "checking for existing staff");
  // An empty Error means success; an Error tests true only when it holds a failure.
  if (count->Int(0) > 0) return Error();
  CORV_ASSIGN_OR_RETURN(std::string pin, RandomPIN());
  CORV_ASSIGN_OR_RETURN(std::string hash, auth::HashPIN(pin));
  auto on = db.On(ctx);
  auto owner =
      store::CreateOwner(on, {.name = auth::kPlaceholderOwner, .pin_hash = hash, .must_change_pin = true});
  if (!owner.ok()) return owner.error();
  logger.Warn("first run: an owner account was created", {{"name", auth::kPlaceholderOwner}});
  return Error();
}

// A specific host gives exactly one URL. An empty or wildcard host gives localhost first, then the
// private IPv4 addresses of the running interfaces, ordered by interface index.
std::vector<std::string> LANAddresses(const std::string& host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  if (!host.empty() && host != "0.0.0.0" && host != "::") {
    // A colon in the host means an IPv6 address, which needs brackets so that its own colons are
    // not taken for the one before the port.
    if (host.find(':') != std::string::npos) return {"http://[" + host + "]" + suffix};
    return {"http://" + host + suffix};
  }
  std::vector<std::string> out = {"http://localhost" + suffix};
  ifaddrs* list = nullptr;
  // The list is a convenience for the log, so a failure here still leaves the localhost URL.
  // Nothing has been allocated yet that needs freeing.
  if (getifaddrs(&list) != 0) return out;
  struct Found {
    unsigned index;
    size_t seq;
    std::string url;
  };
  std::vector<Found> found;
  size_t seq = 0;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface may have no address at all, so the null test has to come before sa_family is
    // read. Loopback is left out because localhost already stands for it.
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      // Of the IPv6 addresses only those carrying an IPv4 one are used: its four bytes are the
      // last of the sixteen, already in network order.
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&v4, v6.s6_addr + 12, 4);
    } else {
      continue;
    }
    if (!PrivateIPv4(ntohl(v4.s_addr))) continue;
    found.push_back({if_nametoindex(a->ifa_name), seq++, "http://" + IPv4Text(v4) + suffix});
  }
  // The URLs are copies, so nothing in found points into the list any more.
  freeifaddrs(list);
  // A stable sort keeps addresses of one interface in the order the system gave them: indexes 3,
  // 2, 3 become 2, 3, 3 with the first 3 still ahead.
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& x, const Found& y) { return x.index < y.index; });
  for (auto& f : found) out.push_back(std::move(f.url));
  return out;
}

// Returns a complete App or an error, and starts no listening; that is left to Serve. Until the
// App is returned nobody else can close the database, so the failure paths after store::Open close
// it themselves. A null logger is replaced by a default one, since logger is dereferenced
// throughout.
Result<std::unique_ptr<App>> App::New(const Ctx& ctx, std::shared_ptr<Logger> logger, config::Config cfg,
                                      const EmbeddedSet* assets) {
  if (!logger) logger = std::make_shared<Logger>();
  CORV_ASSIGN_OR_RETURN(store::Opened opened, store::Open(ctx, cfg, *logger));
  if (!opened.applied.empty()) {
    logger->Info("database migrations applied", {{"count", static_cast<int64_t>(opened.applied.size())},
                                                 {"versions", VersionList(opened.applied)}});
  }
  std::shared_ptr<store::DB> db = opened.db;
  if (!cfg.saas()) {
    if (Error err = BootstrapOwner(ctx, *db, *logger)) {
      db->Close();
      return err;
    }
  }

  std::unique_ptr<App> app(new App());
  app->config_ = cfg;
  app->db_ = db;
  app->logger_ = logger;
  // The services, in the order of building.
  // The clinic edition keeps sessions in memory; the hosted edition reads
  // them on every request.
  app->auth_ = std::make_shared<auth::Service>(db, logger, Clock::System(),
                                               cfg.saas() ? nullptr : auth::SessionCache::Following(*db));
  // The function tells the hub which clinic a context belongs to; a context without one counts as
  // clinic 0.
  app->hub_ =
      std::make_shared<realtime::Hub>(logger, [](const Ctx& c) { return store::ClinicFrom(c).value_or(0); });
  app->billing_ = std::make_shared<service::Billing>(db, app->hub_);
  app->access_ = std::make_shared<service::Access>(db);
  // From here the order matters: services receive earlier ones as pointers at construction.
  // Reception takes billing_ and Appointments takes reception, so moving one above what it needs
  // would hand it a null pointer or not compile.
  auto reception = std::make_shared<service::Reception>(db, app->hub_, app->billing_);
  auto appointments = std::make_shared<service::Appointments>(db, app->hub_, reception);
  app->appointments_ = appointments;
  // The WhatsApp access token is sealed under a key kept in the data
  // folder, outside the database.
  auto messages = std::make_shared<service::Messages>(
      db, app->hub_, logger,
      std::make_shared<service::SecretBox>(cfg.data_dir + "/" + service::kSecretsKeyFile),
      cfg.whatsapp_api_base);
  // Messages is built after Appointments, so it is joined on afterwards and not passed to the
  // constructor.
  appointments->WithMessages(messages);
  app->messages_ = messages;
  auto analytics = std::make_shared<service::Analytics>(db);
  auto reads = std::make_shared<service::Reads>(db);
  auto packages = std::make_shared<service::Packages>(db);
  auto rate_card = std::make_shared<service::RateCard>(db, logger);
  auto clinical = std::make_shared<service::Clinical>(db, app->hub_, app->billing_);
  app->setup_ = std::make_shared<auth::Setup>(db, app->auth_, cfg.data_dir);
  app->setup_->WithVersion(kVersion);
  app->backups_ = std::make_shared<service::Backups>(db, kVersion);
  // Update packages replace the program that serves every clinic: only the
  // clinic edition takes them from its owner.
  std::shared_ptr<service::Updates> updates;
  if (!cfg.saas()) {
    auto verifier = BuiltInVerifier();
    if (!verifier.ok()) {
      db->Close();
      return Error::Wrap(verifier.error(), "reading the update-signing key");
    }
    // The callback outlives this function, so it holds its own share of the backups service and
    // its own copy of the configuration.
    auto pre_update = [backups = app->backups_, cfg](const Ctx& c, int64_t staff) {
      return backups->Backup(c, cfg.DBPath(), cfg.data_dir, "pre_update", staff);
    };
    updates = std::make_shared<service::Updates>(
        db, *verifier, pre_update, kVersion, cfg.data_dir + "/updates",
        std::vector<std::string>{"/media", "/mnt", "/run/media", cfg.data_dir});
  }
  auto staff = std::make_shared<service::StaffManager>(db, app->auth_, logger, cfg.saas());
  auto mail = auth::NewMailer({.host = cfg.smtp_host,
                               .port = cfg.smtp_port,
                               .username = cfg.smtp_username,
                               .password = cfg.smtp_password,
                               .from = cfg.smtp_from,
                               .from_name = cfg.smtp_from_name},
                              logger);
  // Stays null in the clinic edition, just as updates and listeners stay null in the hosted one.
  // These nulls travel on through deps or into the services, so whoever uses them must allow for
  // it.
  std::shared_ptr<auth::PasswordLinks> links;
  if (cfg.saas()) {
    links = std::make_shared<auth::PasswordLinks>(db, app->auth_, mail, cfg.public_host, logger);
  }
  app->checkins_ = std::make_shared<service::Checkins>(db, CheckinOptionsFor(cfg));

  // Everything the routes need in one bundle. App keeps its own pointers to the services that its
  // loops and Serve use; others, such as reception, are held only through deps and the services
  // built on them.
  http::Deps deps;
  deps.config = cfg;
  deps.db = db;
  deps.auth = app->auth_;
  deps.hub = app->hub_;
  deps.billing = app->billing_;
  deps.access = app->access_;
  deps.reception = reception;
  deps.appointments = appointments;
  deps.messages = messages;
  deps.vaccinations = std::make_shared<service::Vaccinations>(db);
  deps.analytics = analytics;
  deps.payouts = std::make_shared<service::Payouts>(db, app->hub_);
  // Reads deps.payouts, so it must come after the line that sets it.
  deps.performance = std::make_shared<service::Performance>(db, Clock::System(), analytics, appointments, deps.payouts);
  deps.reads = reads;
  app->printing_ = std::make_shared<service::Printing>(db, app->billing_, reads);
  deps.printing = app->printing_;
  deps.packages = packages;
  deps.rate_card = rate_card;
  deps.pharmacy = std::make_shared<service::Pharmacy>(db, app->hub_, app->billing_);
  deps.clinical = clinical;
  deps.templates = std::make_shared<service::Templates>(db);
  deps.casualty = std::make_shared<service::Casualty>(db, app->hub_, app->billing_);
  deps.samples = std::make_shared<service::Samples>(db, app->hub_, app->billing_);
  deps.lab_reports = std::make_shared<service::LabReports>(db, cfg.LabReportsDir());
  // Analysers reach the clinic edition over TCP; the hosted edition takes
  // imported files only.
  std::shared_ptr<analyser::Listeners> listeners;
  if (!cfg.saas()) {
    analyser::ListenerOptions listen;
    listen.bind_host = analyser::BindHost(cfg.addr);
    listeners = std::make_shared<analyser::Listeners>(logger, listen);
  }
  // Analyser messages from the network stop before the data disk's reserve.
  // One reading of the data disk's reserve serves the analysers and the
  // edge (App::Serve).
  app->disk_ = std::make_shared<DiskReserve>(cfg.data_dir);
  service::IngestLimits ingest;
  ingest.disk = app->disk_;
  app->analysers_ = std::make_shared<service::Analysers>(db, app->hub_, clinical, listeners, logger,
                                                         Clock::System(), ingest);
  deps.analysers = app->analysers_;
  deps.setup = app->setup_;
  deps.backups = app->backups_;
  // Set before the accounts, certificates, prescriptions and radiology services below, which all
  // take it. The viewer in turn needs lab_reports and radiology.
  deps.branding = std::make_shared<branding::Branding>(db, cfg.BrandingDir());
  deps.accounts = std::make_shared<service::Accounts>(db, deps.branding);
  deps.tax = std::make_shared<service::Tax>(db);
  deps.certificates = std::make_shared<service::Certificates>(db, deps.branding);
  deps.prescriptions = std::make_shared<service::PrescriptionDocs>(db, deps.branding);
  deps.radiology =
      std::make_shared<service::Radiology>(db, app->hub_, cfg.LabReportsDir(), deps.branding);
  deps.viewer = std::make_shared<service::Viewer>(db, deps.lab_reports, deps.radiology);
  deps.staff = staff;
  deps.updates = updates;
  deps.checkins = app->checkins_;
  deps.links = links;
  deps.assets = assets;
  deps.logger = logger;
  deps.version = kVersion;
  deps.disk = app->disk_;
  // Serve needs this copy later for ConfigureEdge. It has to be made before the next line moves
  // deps away.
  app->deps_ = std::make_shared<const http::Deps>(deps);
  app->router_ = http::NewRouter(std::move(deps));
  return app;
}

App::~App() = default;

// Falls back from the branding setting to the clinic's row and then to a fixed name, so the result
// is never empty. A failed read counts as no name, and so does one made only of blanks.
std::string App::ClinicName(const Ctx& ctx) {
  auto on = db_->On(ctx);
  auto brand = store::ReadSettings(on, {"brand.hospital_name"});
  std::string name = brand.ok() ? text::TrimSpace(brand->Get("brand.hospital_name")) : "";
  if (name.empty()) {
    auto row = db_->QueryRow(ctx, "SELECT COALESCE(name, '') FROM clinic WHERE id = 1");
    if (row.ok()) name = text::TrimSpace(row->Text(0));
  }
  return name.empty() ? "Corvantile clinic" : name;
}

// Returns null when HTTPS is not wanted or cannot be set up. A failure is only logged, so the
// clinic still gets plain HTTP.
std::unique_ptr<http::Server> App::TLSServer(const http::ServerOptions& plain) {
  if (config_.saas() || config_.tls_addr.empty() || config_.TLSOff()) return nullptr;
  const Ctx ctx = Ctx::Background();
  auto paths = service::EnsureCertificates(config_.TLSDir(), ClinicName(ctx), service::LocalHosts(),
                                           Clock::System().Now());
  if (!paths.ok()) {
    logger_->Warn("the clinic's certificate could not be prepared", {{"error", paths.error()}});
    return nullptr;
  }
  for (const auto& url : LANAddresses("", config_.TLSPort())) {
    logger_->Info("installable from https://" + url.substr(std::string_view("http://").size()));
  }
  logger_->Info("install the clinic's certificate on phones and laptops from /corvantile-ca.crt");
  auto tls = http::LoadTLS(paths->cert, paths->key);
  if (!tls.ok()) {
    logger_->Warn("the clinic's certificate could not be loaded", {{"error", tls.error()}});
    return nullptr;
  }
  // Only the address and the certificate differ from the plain server. The copy brings along the
  // timeouts, the disk reserve and the shared edge counts.
  http::ServerOptions opts = plain;
  opts.addr = config_.tls_addr;
  opts.tls = *tls;
  auto server = http::Server::Listen(std::move(opts));
  if (!server.ok()) {
    logger_->Warn("the secure address could not be served", {{"error", server.error()}});
    return nullptr;
  }
  return std::move(*server);
}

// One round of upkeep, run by the housekeeping loop. Each failed purge or closing is logged and
// the round goes on, so one broken step does not hold up the others.
void App::Housekeep(const Ctx& ctx) {
  if (Error err = auth_->PurgeExpired(ctx)) {
    logger_->Warn("could not clear expired sessions", {{"error", err}});
  }
  if (config_.saas()) {
    if (Error err = auth_->PurgeExpiredResets(ctx)) {
      logger_->Warn("could not clear expired reset links", {{"error", err}});
    }
  }
  if (!config_.saas()) {
    AutoBackup(ctx, *backups_, config_, *logger_, Clock::System());
    WriteDayRegisters(ctx, *printing_, config_, *logger_, Clock::System());
  }
  // CloseDays gets the context c made for each clinic, not the outer ctx, because the context is
  // what carries the clinic.
  ForEachClinic(ctx, *db_, config_.saas(), *logger_, [&](const Ctx& c) {
    auto closed = appointments_->CloseDays(c);
    if (!closed.ok()) logger_->Warn("could not close past appointment days", {{"error", closed.error()}});
  });
}

void App::CheckIn(const Ctx& ctx) {
  auto counted = checkins_->Due(ctx, Clock::System().Now());
  if (!counted.ok()) logger_->Warn("the daily check-in was not counted", {{"error", counted.error()}});
}

// Blocks until ctx ends or the HTTP server stops by itself. The result is empty after an orderly
// shutdown; otherwise it holds the server's error or the failed shutdown. The threads use locals
// of this function, so each must be joined before it returns.
Error App::Serve(const Ctx& ctx) {
  http::ServerOptions opts;
  opts.addr = config_.addr;
  router_->Configure(&opts);
  opts.read_header_timeout = std::chrono::seconds(10);
  opts.idle_timeout = std::chrono::seconds(120);
  // Large uploads arrive into the data folder; what a crash left there is
  // of no more use.
  opts.body_dir = (std::filesystem::path(config_.data_dir) / "incoming").string();
  // Must run before the server listens, or it could delete uploads that are just arriving.
  ClearIncoming(opts.body_dir);
  // Under the data disk's reserve only signed-in staff's bodies are kept.
  opts.reserve = disk_;
  http::ConfigureEdge(deps_, &opts);
  // The HTTPS listener counts connections, uploads and their memory
  // together with this one.
  opts.share = http::NewEdgeShare();
  opts.log = logger_;
  // Kept for TLSServer, because the next line moves opts away.
  const http::ServerOptions plain_opts = opts;
  // Binds the address before any thread or loop starts, so an address already in use can return an
  // error with nothing to stop.
  CORV_ASSIGN_OR_RETURN(std::unique_ptr<http::Server> server, http::Server::Listen(std::move(opts)));

  if (config_.saas()) {
    logger_->Info("Corvantile is running", {{"version", kVersion},
                                            {"edition", config::EditionName(config_.edition)},
                                            {"database", std::string(db_->dialect().Name())},
                                            {"addr", server->Addr()},
                                            {"host", config_.public_host}});
  } else {
    logger_->Info("Corvantile is running", {{"version", kVersion},
                                            {"edition", config::EditionName(config_.edition)},
                                            {"database", config_.DBPath()},
                                            {"data", config_.data_dir}});
    for (const auto& url : LANAddresses(server->Host(), server->Port())) {
      logger_->Info("reachable from the clinic network at " + url);
    }
  }

  // The hub's closer drops every live-update client when serving ends.
  auto [serve_ctx, stop_tasks] = ctx.WithCancel();
  std::thread closer([hub = hub_, c = serve_ctx] { hub->Run(c); });
  Loop housekeeping;
  housekeeping.Start(serve_ctx, kHousekeepingPeriod, [this](const Ctx& c) { Housekeep(c); });
  Loop checkins;
  if (!config_.saas()) checkins.Start(serve_ctx, kCheckinPeriod, [this](const Ctx& c) { CheckIn(c); });
  // Patient messages: queued and sent every five minutes, for every clinic.
  Loop message_loop;
  message_loop.Start(serve_ctx, kMessagePeriod, [this](const Ctx& c) {
    ForEachClinic(c, *db_, config_.saas(), *logger_,
                  [this](const Ctx& clinic) { PassMessages(clinic, *messages_, Clock::System(), *logger_); });
  });

  // The analysers' ports, once the loops run and before HTTP is served.
  analysers_->Listen(ctx);

  // Set only after http_err is written; a reader that sees true may therefore read http_err while
  // the thread is still ending.
  std::atomic<bool> http_done{false};
  Error http_err;
  std::thread http_thread([&] {
    http_err = server->Serve();
    http_done = true;
  });

  // Called once plain HTTP is already being served, so preparing certificates does not delay it.
  std::unique_ptr<http::Server> secure = TLSServer(plain_opts);
  std::thread https_thread;
  if (secure) {
    https_thread = std::thread([&] {
      if (Error err = secure->Serve()) {
        logger_->Warn("the secure address could not be served", {{"error", err}});
      }
    });
  }

  // Looks every 100 ms whether the HTTP server has stopped, and leaves as soon as a wait reports
  // that ctx has ended.
  while (!http_done && !ctx.WaitFor(std::chrono::milliseconds(100))) {
  }
  Error result;
  // If both happened, the server's own result counts.
  if (http_done) {
    result = http_err;
  } else {
    logger_->Info("shutting down");
    // One deadline covers both servers in turn: with ten seconds allowed and four spent on HTTPS,
    // six remain for HTTP.
    const auto deadline = Ctx::Clock::now() + config_.shutdown_timeout;
    if (secure) (void)secure->Shutdown(deadline);
    Error err = server->Shutdown(deadline);
    if (err) result = Error::Wrap(err, "shutting down");
  }
  // When the HTTP server stopped by itself, the HTTPS one is still running and join would wait for
  // it without end. A deadline of now makes it stop without further grace.
  if (secure) {
    (void)secure->Shutdown(Ctx::Clock::now());
    https_thread.join();
    secure.reset();
  }
  // The thread uses server and http_err by reference, so it must finish before server is reset
  // below.
  http_thread.join();
  analysers_->Close();
  server.reset();
  // ctx may still be live if the HTTP server stopped by itself. Without this the hub would keep
  // running and closer.join() would never return.
  stop_tasks();
  housekeeping.Stop();
  // In the hosted edition this loop was never started, so Stop has to work on an idle Loop too.
  checkins.Stop();
  message_loop.Stop();
  closer.join();
  return result;
}

// Does nothing without a database and reports success in either case.
Error App::Close() {
  if (db_) db_->Close();
  return Error();
}

}  // namespace corv::app
