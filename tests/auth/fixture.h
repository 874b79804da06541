// Databases for the sign-in tests: a migrated SQLite file, or a fresh
// PostgreSQL database made through the admin address and dropped at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/ctx.h"
#include "store/db.h"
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
struct PostgresDB {
  std::string name;
  std::string app_url;
  std::string migration_url;
  std::shared_ptr<store::DB> admin;  // on the new database, as the migration role
  std::shared_ptr<store::DB> db;     // the application role
  PostgresDB();
  ~PostgresDB();

  // A new active clinic in the registry; returns its id.
  int64_t AddClinic(const std::string& name);
  // A staff member of the clinic with an e-mail login; returns the staff id.
  int64_t AddStaff(int64_t clinic, const std::string& name, const std::string& role, const std::string& email,
                   const std::string& password);
};

// The URL with its database name replaced.
std::string WithDatabase(const std::string& url, const std::string& db);

// Inserts a staff member with a PIN; returns the id.
int64_t AddStaff(store::DB& db, const std::string& name, const std::string& role, const std::string& pin,
                 bool practises = false);

}  // namespace corv::authtest
