#include "store/migrated_db.h"

#include <unistd.h>

#include <atomic>
#include <random>
#include <stdexcept>

#include "store/migrate.h"
#include "store/postgres.h"
#include "store/sqlite.h"
#include "testkit/testkit.h"

namespace corv::store::testing {

using testkit::Must;

std::shared_ptr<DB> MigratedSQLite(const std::string& path) {
  Ctx ctx;
  auto db = Must(sqlite::Open(ctx, path), "opening sqlite");
  Must(Migrate(ctx, *db, embedded::store_migrations(), "sqlite").error(), "migrating sqlite");
  return db;
}

FreshPostgres::FreshPostgres(const std::string& prefix) {
  Ctx ctx;
  static std::atomic<int> seq{0};
  std::random_device rd;
  name =
      prefix + std::to_string(getpid()) + "_" + std::to_string(seq++) + "_" + std::to_string(rd() % 100000);
  auto server = Must(postgres::OpenForMigration(ctx, testkit::PostgresAdminURL()), "admin connection");
  Must(server->Exec(ctx, "CREATE DATABASE " + name).error(), "creating the test database");
  // The migration role may differ from the superuser: give it the database.
  const std::string migration_role = postgres::RoleOf(testkit::PostgresMigrationURL());
  if (!migration_role.empty()) {
    (void)server->Exec(ctx, "ALTER DATABASE " + name + " OWNER TO " + migration_role);
  }
  server->Close();
}

FreshPostgres::~FreshPostgres() {
  Ctx ctx;
  auto server = postgres::OpenForMigration(ctx, testkit::PostgresAdminURL());
  if (server.ok()) {
    (void)(*server)->Exec(ctx, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    (*server)->Close();
  }
}

MigratedPostgres::MigratedPostgres(const std::string& prefix) : FreshPostgres(prefix) {
  Ctx ctx;
  migration_url = testkit::WithDatabase(testkit::PostgresMigrationURL(), name);
  app_url = testkit::WithDatabase(testkit::PostgresAppURL(), name);
  admin = Must(postgres::OpenForMigration(ctx, migration_url), "migration connection");
  Must(postgres::Migrate(ctx, *admin).error(), "migrating postgres");
  const std::string app_role = postgres::RoleOf(testkit::PostgresAppURL());
  if (!app_role.empty() && app_role != postgres::RoleOf(testkit::PostgresMigrationURL())) {
    Must(postgres::GrantAppRole(ctx, *admin, app_role), "granting the application role");
  }
  db = Must(postgres::Open(ctx, app_url), "application connection");
}

MigratedPostgres::~MigratedPostgres() {
  if (db) db->Close();
  if (admin) admin->Close();
}

}  // namespace corv::store::testing
