// Migrated databases for the tests that stand on the schema: a SQLite file
// with the clinic edition's scripts applied, or a fresh PostgreSQL database
// on the test server with the hosted schema, dropped at the end.
//
// Setup failures throw std::runtime_error naming the step (a fixture
// cannot go on without its database).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/embed.h"
#include "store/db.h"

namespace corv::store::testing {

// Opens (creating) the SQLite file at path and applies every migration. A
// new file starts as a copy of a migrated template kept in the build folder
// (test-templates/, named by a digest of the migrations), so the migrations
// run once per change rather than once per test; an existing file is opened
// as it is.
std::shared_ptr<DB> MigratedSQLite(const std::string& path);

// The built-in migrations of an engine ("sqlite", "postgres") that come
// before first_new ("0057"): what an older release applied.
std::vector<EmbeddedFile> MigrationsBefore(const std::string& engine, const std::string& first_new);

// A database of its own on the test server (named prefix + process +
// sequence + salt), made through the admin address (one connection the
// process keeps for every such database) and given to the migration role;
// dropped (FORCE) at destruction. Empty, or a copy of the
// database named by from_template. Only usable when PostgreSQL is
// configured (testkit::PostgresAppURL).
struct FreshPostgres {
  std::string name;

  explicit FreshPostgres(const std::string& prefix, const std::string& from_template = "");
  ~FreshPostgres();
  FreshPostgres(const FreshPostgres&) = delete;
  FreshPostgres& operator=(const FreshPostgres&) = delete;
};

// A fresh database migrated through the migration role, with the
// application role granted when it differs. The destructor closes both
// handles before the database is dropped.
//
// Running every migration for every test costs more than many tests, so the
// migrated schema is made once on the server as a template database
// (MigratedTemplate) and each fresh database is copied from it: the same
// tables, policies, owners and grants (the application role's come with
// the copy). The migration connection still runs Migrate on the copy, which
// finds nothing left to apply.
struct MigratedPostgres : FreshPostgres {
  std::string migration_url;
  std::string app_url;
  std::shared_ptr<DB> admin;  // on the new database, as the migration role
  std::shared_ptr<DB> db;     // the application role, bound by row-level security

  explicit MigratedPostgres(const std::string& prefix);
  // As an older release left it, then upgraded: an empty database given
  // the migrations before first_new, then fill (with admin and db open),
  // then the rest.
  MigratedPostgres(const std::string& prefix, const std::string& first_new,
                   const std::function<void(MigratedPostgres&)>& fill);
  ~MigratedPostgres();
};

// The name of a template database on the test server holding every
// built-in PostgreSQL migration, applied through the migration role with the
// application role granted. Made at the first call of any test process and
// kept on the server; its name carries a digest of the migrations and both
// roles, so a changed migration makes a new one. Concurrent processes wait
// on an advisory lock while one builds it.
const std::string& MigratedTemplate();

}  // namespace corv::store::testing
