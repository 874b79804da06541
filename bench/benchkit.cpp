#include "bench/benchkit.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/log.h"
#include "config/config.h"
#include "http/client.h"
#include "store/postgres.h"

namespace corv::bench {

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

bool Server::Available(bool postgres) { return !postgres || !testkit::PostgresAdminURL().empty(); }

Server::Server(bool postgres) {
  config::Config cfg;
  cfg.data_dir = dir_.path();
  port_ = testkit::FreePort();
  cfg.addr = "127.0.0.1:" + std::to_string(port_);
  cfg.tls_addr = "off";
  cfg.rate_limit_off = true;
  Ctx bg;
  if (postgres) {
    pg_name_ = "corv_bench_" + std::to_string(getpid());
    auto admin = store::postgres::OpenForMigration(bg, testkit::PostgresAdminURL());
    Must(admin.error(), "admin connection");
    pg_admin_ = *admin;
    Must(pg_admin_->Exec(bg, "CREATE DATABASE " + pg_name_).error(), "creating the database");
    const std::string migrator = store::postgres::RoleOf(testkit::PostgresMigrationURL());
    if (!migrator.empty()) (void)pg_admin_->Exec(bg, "ALTER DATABASE " + pg_name_ + " OWNER TO " + migrator);
    cfg.edition = config::Edition::Saas;
    cfg.database_url = testkit::WithDatabase(testkit::PostgresAppURL(), pg_name_);
    cfg.migration_database_url = testkit::WithDatabase(testkit::PostgresMigrationURL(), pg_name_);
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
