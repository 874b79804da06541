#include "bench/benchkit.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/log.h"
#include "config/config.h"
#include "http/client.h"
#include "store/postgres.h"

namespace corv::bench {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corv-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double PeakRSSMB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

double LoadAverage() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : 0;
}

void Must(const Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
    std::exit(1);
  }
}

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// url with its database name replaced.
std::string WithDatabase(const std::string& url, const std::string& db) {
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos) return url + "/" + db;
  size_t end = url.find('?', slash);
  return url.substr(0, slash + 1) + db + (end == std::string::npos ? "" : url.substr(end));
}

}  // namespace

bool Server::Available(bool postgres) { return !postgres || !Env("CORV_TEST_PG_ADMIN_URL").empty(); }

Server::Server(bool postgres) {
  config::Config cfg;
  cfg.data_dir = dir_.path();
  port_ = FreePort();
  cfg.addr = "127.0.0.1:" + std::to_string(port_);
  cfg.tls_addr = "off";
  cfg.rate_limit_off = true;
  Ctx bg;
  if (postgres) {
    pg_name_ = "corv_bench_" + std::to_string(getpid());
    auto admin = store::postgres::OpenForMigration(bg, Env("CORV_TEST_PG_ADMIN_URL"));
    Must(admin.error(), "admin connection");
    pg_admin_ = *admin;
    Must(pg_admin_->Exec(bg, "CREATE DATABASE " + pg_name_).error(), "creating the database");
    const std::string migrator = store::postgres::RoleOf(Env("CORV_TEST_PG_MIGRATION_URL"));
    if (!migrator.empty()) (void)pg_admin_->Exec(bg, "ALTER DATABASE " + pg_name_ + " OWNER TO " + migrator);
    cfg.edition = config::Edition::Saas;
    cfg.database_url = WithDatabase(Env("CORV_TEST_PG_APP_URL"), pg_name_);
    cfg.migration_database_url = WithDatabase(Env("CORV_TEST_PG_MIGRATION_URL"), pg_name_);
  } else {
    cfg.edition = config::Edition::Offline;
  }
  auto app = app::App::New(bg, Logger::Discard(), cfg, nullptr);
  Must(app.error(), "building the server");
  app_ = std::move(*app);
}

void Server::Serve() {
  auto [ctx, stop] = Ctx().WithCancel();
  stop_ = stop;
  serving_ = std::thread([this, ctx = ctx] { Must(app_->Serve(ctx), "serving"); });
  for (int i = 0; i < 200 && testhttp::Fetch(port_, "GET", "/api/health").status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Server::~Server() {
  if (serving_.joinable()) {
    stop_();
    serving_.join();
  }
  app_.reset();
  if (pg_admin_) {
    (void)pg_admin_->Exec(Ctx(), "DROP DATABASE IF EXISTS " + pg_name_ + " WITH (FORCE)");
    pg_admin_->Close();
  }
}

}  // namespace corv::bench
