// Migrated databases for the tests that stand on the schema: a SQLite file
// with the clinic edition's scripts applied, or a fresh PostgreSQL database
// on the test server with the hosted schema, dropped at the end.
//
// Setup failures throw std::runtime_error naming the step (a fixture
// cannot go on without its database).
#pragma once

#include <memory>
#include <string>

#include "store/db.h"

namespace corv::store::testing {

// Opens (creating) the SQLite file at path and applies every migration.
std::shared_ptr<DB> MigratedSQLite(const std::string& path);

// An empty database of its own on the test server (named prefix + process
// + sequence + salt), made through the admin address and given to the
// migration role; dropped (FORCE) at destruction. Only usable when
// PostgreSQL is configured (testkit::PostgresAppURL).
struct FreshPostgres {
  std::string name;

  explicit FreshPostgres(const std::string& prefix);
  ~FreshPostgres();
  FreshPostgres(const FreshPostgres&) = delete;
  FreshPostgres& operator=(const FreshPostgres&) = delete;
};

// A fresh database migrated through the migration role, with the
// application role granted when it differs. The destructor closes both
// handles before the database is dropped.
struct MigratedPostgres : FreshPostgres {
  std::string migration_url;
  std::string app_url;
  std::shared_ptr<DB> admin;  // on the new database, as the migration role
  std::shared_ptr<DB> db;     // the application role, bound by row-level security

  explicit MigratedPostgres(const std::string& prefix);
  ~MigratedPostgres();
};

}  // namespace corv::store::testing
