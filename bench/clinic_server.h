// The assembled server the request benchmarks run against: the clinic
// edition on a SQLite file in a fresh folder, or (ClinicServer(true)) the
// hosted edition on a fresh database of the PostgreSQL test cluster
// (addresses from CORV_TEST_PG_*, scripts/pg-test-cluster start), dropped
// again at the end; served on 127.0.0.1 from a thread of its own, with the
// rate limits off; and the seeding the benchmarks share (patients,
// sessions).
//
// Start and Stop are called from the benchmark's main thread; requests may
// come from any thread in between.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "auth/service.h"
#include "base/ctx.h"
#include "base/log.h"
#include "http/client.h"
#include "latency.h"
#include "store/db.h"
#include "store/postgres.h"
#include "testkit/testkit.h"

namespace corv::bench {

class ClinicServer {
 public:
  // Builds the server (not yet serving); exits on failure.
  explicit ClinicServer(bool postgres = false) {
    cfg_.edition = config::Edition::Offline;
    cfg_.data_dir = dir_.path();
    port_ = testkit::FreePort();
    cfg_.addr = "127.0.0.1:" + std::to_string(port_);
    cfg_.tls_addr = "off";
    cfg_.rate_limit_off = true;
    if (postgres) {
      pg_name_ = "corv_bench_" + std::to_string(getpid());
      auto admin = store::postgres::OpenForMigration(bg_, testkit::PostgresAdminURL());
      Must(admin.error(), "admin connection");
      pg_admin_ = *admin;
      Must(pg_admin_->Exec(bg_, "CREATE DATABASE " + pg_name_).error(), "creating the database");
      const std::string migrator = store::postgres::RoleOf(testkit::PostgresMigrationURL());
      if (!migrator.empty()) (void)pg_admin_->Exec(bg_, "ALTER DATABASE " + pg_name_ + " OWNER TO " + migrator);
      cfg_.edition = config::Edition::Saas;
      cfg_.database_url = testkit::WithDatabase(testkit::PostgresAppURL(), pg_name_);
      cfg_.migration_database_url = testkit::WithDatabase(testkit::PostgresMigrationURL(), pg_name_);
    }
    auto app = app::App::New(bg_, Logger::Discard(), cfg_, nullptr);
    Must(app.error(), "building the server");
    app_ = std::move(*app);
  }
  ~ClinicServer() {
    Stop();
    app_.reset();
    if (pg_admin_) {
      (void)pg_admin_->Exec(bg_, "DROP DATABASE IF EXISTS " + pg_name_ + " WITH (FORCE)");
      pg_admin_->Close();
    }
  }

  // False when PostgreSQL is asked for and CORV_TEST_PG_* is not set.
  static bool Available(bool postgres) { return !postgres || !testkit::PostgresAdminURL().empty(); }

  store::DB& db() { return *app_->db(); }
  const Ctx& ctx() const { return bg_; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }

  // PostgreSQL: vacuums and gathers the planner's statistics as the
  // database's owner, as autovacuum leaves a database in use after a load
  // like the seeding (the served role owns no table, and VACUUM and ANALYZE
  // skip with a warning the tables their caller does not own). Nothing on
  // SQLite. Exits on failure.
  void Analyze() {
    if (!pg_admin_) return;
    auto owner = store::postgres::OpenForMigration(
        bg_, testkit::WithDatabase(testkit::PostgresMigrationURL(), pg_name_));
    Must(owner.error(), "owner connection");
    Must((*owner)->Exec(bg_, "VACUUM ANALYZE").error(), "vacuuming");
    (*owner)->Close();
  }

  // Runs a statement as the tables' owner (the migration role on
  // PostgreSQL; the one database handle on SQLite), then gathers the
  // planner's statistics again. Exits on failure.
  void AsOwner(const std::string& sql) {
    if (!pg_admin_) {
      Must(db().Exec(bg_, sql).error(), sql.c_str());
      Must(db().Exec(bg_, "ANALYZE").error(), "analysing");
      return;
    }
    auto owner = store::postgres::OpenForMigration(
        bg_, testkit::WithDatabase(testkit::PostgresMigrationURL(), pg_name_));
    Must(owner.error(), "owner connection");
    Must((*owner)->Exec(bg_, sql).error(), sql.c_str());
    Must((*owner)->Exec(bg_, "VACUUM ANALYZE").error(), "vacuuming");
    (*owner)->Close();
  }

  // Runs a script of statements in one transaction as the tables' owner
  // (the migration role on PostgreSQL; the one database handle on SQLite),
  // as a migration runs. Exits on failure.
  void OwnerScript(const std::string& sql) {
    if (!pg_admin_) {
      Must(db().InTx(bg_, [&](store::Tx& tx) { return tx.ExecScript(sql); }), "running the script");
      return;
    }
    auto owner = store::postgres::OpenForMigration(
        bg_, testkit::WithDatabase(testkit::PostgresMigrationURL(), pg_name_));
    Must(owner.error(), "owner connection");
    Must((*owner)->InTx(bg_, [&](store::Tx& tx) { return tx.ExecScript(sql); }), "running the script");
    (*owner)->Close();
  }

  // Serves until Stop; returns once /api/health answers.
  void Start() {
    auto [ctx, stop] = bg_.WithCancel();
    stop_ = stop;
    thread_ = std::thread([this, ctx = ctx] { Must(app_->Serve(ctx), "serving"); });
    for (int i = 0; i < 200 && testhttp::Fetch(port_, "GET", "/api/health").status != 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void Stop() {
    if (stop_) stop_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  testkit::TempDir dir_;
  config::Config cfg_;
  Ctx bg_;
  int port_ = 0;
  std::string pg_name_;
  std::shared_ptr<store::DB> pg_admin_;
  std::unique_ptr<app::App> app_;
  std::function<void()> stop_;
  std::thread thread_;
};
// Patients 1..n numbered P-000001..., phones 9000000001..., ages and sexes
// varied.
inline Error SeedPatients(store::Tx& tx, int n) {
  char code[16];
  for (int i = 1; i <= n; ++i) {
    std::snprintf(code, sizeof code, "P-%06d", i);
    CORV_RETURN_IF_ERROR(tx.Exec("INSERT INTO patients (code, name, phone, age_years, sex) VALUES (?, ?, ?, ?, ?)",
                                 {std::string(code), "Patient " + std::to_string(i),
                                  std::to_string(9000000000LL + i), 20 + i % 60, i % 2 ? "female" : "male"})
                             .error());
  }
  return Error();
}

// A staff member of that role with a session of 12 hours; gives the Cookie
// header value that carries it.
inline Result<std::string> AddSignedIn(store::Tx& tx, const std::string& name, const std::string& role,
                                       int64_t* staff_id = nullptr) {
  CORV_ASSIGN_OR_RETURN(int64_t id,
                        tx.InsertID("INSERT INTO staff (name, role, pin_hash) VALUES (?, ?, '')", {name, role}));
  if (staff_id) *staff_id = id;
  std::string token = "bench-session-" + std::to_string(id);
  CORV_RETURN_IF_ERROR(tx.Exec("INSERT INTO sessions (token, staff_id, expires_at) VALUES (?, ?, ?)",
                               {auth::TokenDigest(token), id,
                                store::SQLTime(std::chrono::system_clock::now() + std::chrono::hours(12))})
                           .error());
  return "corvantile_session=" + token;
}

}  // namespace corv::bench
