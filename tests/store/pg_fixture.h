// A fresh PostgreSQL database per test, made and dropped through the
// superuser address, so tests run side by side without meeting.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>

#include "store/postgres.h"
#include "testkit/testkit.h"

namespace corv::store::testing {

// The address with its database name replaced.
using testkit::WithDatabase;

// A name no other test process or test uses.
inline std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return prefix + std::to_string(getpid()) + "_" + std::to_string(salt % 100000) + "_" +
         std::to_string(counter++);
}

class PgDatabase {
 public:
  PgDatabase() : name_(UniqueName("corv_t_")) {
    Result<std::shared_ptr<DB>> admin = postgres::OpenForMigration(Ctx(), testkit::PostgresAdminURL());
    if (!admin.ok()) {
      error_ = admin.error().message();
      return;
    }
    admin_ = *admin;
    Result<ExecResult> r = admin_->Exec(Ctx(), "CREATE DATABASE " + name_ + " OWNER corv_migrator");
    if (!r.ok()) error_ = r.error().message();
  }
  ~PgDatabase() {
    if (!admin_) return;
    (void)admin_->Exec(Ctx(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    for (const std::string& role : roles_) (void)admin_->Exec(Ctx(), "DROP ROLE IF EXISTS " + role);
    admin_->Close();
  }
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  std::string AdminURL() const { return WithDatabase(testkit::PostgresAdminURL(), name_); }
  std::string MigrationURL() const { return WithDatabase(testkit::PostgresMigrationURL(), name_); }
  std::string AppURL() const { return WithDatabase(testkit::PostgresAppURL(), name_); }
  DB& admin() { return *admin_; }

  // A login role made for this test (dropped with the database), with the
  // given attributes; returns its address on this database.
  std::string MakeRole(const std::string& attributes) {
    const std::string role = UniqueName("corv_t_role_");
    Result<ExecResult> r =
        admin_->Exec(Ctx(), "CREATE ROLE " + role + " LOGIN PASSWORD 'pw-" + role + "' " + attributes);
    EXPECT_TRUE(r.ok()) << r.error().message();
    roles_.push_back(role);
    const std::string admin_url = AdminURL();
    const size_t at = admin_url.find('@');
    return "postgres://" + role + ":pw-" + role + admin_url.substr(at);
  }

 private:
  std::string name_;
  std::string error_;
  std::shared_ptr<DB> admin_;
  std::vector<std::string> roles_;
};

}  // namespace corv::store::testing

// Inside a TEST: requires PostgreSQL and makes `pgdb`, a fresh database.
#define CORV_FRESH_PG_DATABASE(pgdb)       \
  CORV_REQUIRE_POSTGRES();                 \
  ::corv::store::testing::PgDatabase pgdb; \
  ASSERT_TRUE(pgdb.error().empty()) << pgdb.error()
