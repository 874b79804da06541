// Databases for the sign-in tests: a migrated SQLite file, or a fresh
// PostgreSQL database made through the admin address and dropped at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "http/client.h"
#include "store/db.h"
#include "store/migrated_db.h"
#include "testkit/testkit.h"

namespace corv::authtest {

// A migrated clinic-edition database in its own folder.
struct SQLiteDB {
  testkit::TempDir dir;
  std::shared_ptr<store::DB> db;
  SQLiteDB();
  std::string path() const { return dir.Join("corvantile.db"); }
};

// A fresh, migrated hosted database. The migration handle (superuser) can
// see every clinic; the application handle is bound by row-level security.
// Only usable when PostgreSQL is configured (CORV_REQUIRE_POSTGRES first).
struct PostgresDB : store::testing::MigratedPostgres {
  PostgresDB() : MigratedPostgres("corv_auth_") {}

  // A new active clinic in the registry; returns its id.
  int64_t AddClinic(const std::string& name);
  // A staff member of the clinic with an e-mail login; returns the staff id.
  int64_t AddStaff(int64_t clinic, const std::string& name, const std::string& role, const std::string& email,
                   const std::string& password);
};

// One browser: keeps the session cookie it was given.
struct Browser {
  int port;
  std::string token;

  // A JSON body (when not empty) with the cookie and a User-Agent.
  testhttp::Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
                     testhttp::HeaderList extra = {});
  // Clinic edition sign-in by staff id and PIN; hosted by address and password.
  testhttp::Reply SignIn(int64_t staff, const std::string& pin);
  testhttp::Reply SignIn(const std::string& email, const std::string& password);
};

// The answers of many attempts made at once.
struct Burst {
  int wrong = 0;   // ErrWrongPIN: the secret was compared and did not match
  int locked = 0;  // ErrLockedOut
  std::vector<std::string> other;
};
// Calls attempt from n threads released together.
Burst AtOnce(int n, const std::function<Error()>& attempt);

// Inserts a staff member with a PIN; returns the id.
int64_t AddStaff(store::DB& db, const std::string& name, const std::string& role, const std::string& pin,
                 bool practises = false);

}  // namespace corv::authtest

#include <functional>
#include <mutex>
#include <thread>

#include "auth/service.h"
#include "auth/setup.h"
#include "config/config.h"
#include "http/deps.h"
#include "http/route_fixture.h"
#include "realtime/hub.h"

namespace corv::authtest {

// Log lines collected for a test to read.
class LogLines {
 public:
  std::shared_ptr<Logger> logger();
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The program's router with the real sign-in service, setup and hub over
// db, served on 127.0.0.1 (rate limits off, so the tests meet the lockout
// and not the limiter). The sign-in service and the handlers read the clock
// given, which starts at the real time so the database's own
// CURRENT_TIMESTAMP agrees. The router's log is kept in log; adjust may add
// services to the Deps (which already hold db, auth, hub, setup, logger
// and clock) before the router is built.
struct TestServer {
  std::shared_ptr<store::DB> db;
  FixedClock clock{Clock::System().Now()};
  LogLines log;
  config::Config cfg;
  std::shared_ptr<auth::Service> auth;
  std::shared_ptr<realtime::Hub> hub;
  std::shared_ptr<auth::Setup> setup;
  routetest::ServedRouter served;
  std::thread closer;
  Canceller stop;

  TestServer(std::shared_ptr<store::DB> db, bool hosted, const std::string& data_dir, bool dev_mode = false,
             const std::function<void(http::Deps&)>& adjust = {},
             std::function<void(http::ServerOptions&)> tune = {});
  ~TestServer();
  int port() const { return served.port(); }
};

}  // namespace corv::authtest
