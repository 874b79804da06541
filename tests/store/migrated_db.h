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

// A database of its own (named prefix + process + sequence + salt), made
// through the admin address and given to the migration role, migrated
// through the migration role, with the application role granted when it
// differs. The destructor closes both handles and drops the database.
// Only usable when PostgreSQL is configured (testkit::PostgresAppURL).
struct MigratedPostgres {
  std::string name;
  std::string migration_url;
  std::string app_url;
  std::shared_ptr<DB> admin;  // on the new database, as the migration role
  std::shared_ptr<DB> db;     // the application role, bound by row-level security

  explicit MigratedPostgres(const std::string& prefix);
  ~MigratedPostgres();
  MigratedPostgres(const MigratedPostgres&) = delete;
  MigratedPostgres& operator=(const MigratedPostgres&) = delete;
};

}  // namespace corv::store::testing
