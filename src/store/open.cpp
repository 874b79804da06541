/*
 * Turns the configuration into one ready database handle plus the versions this start applied.
 * cfg.saas() picks the path: SQLite migrates and keeps one handle, while PostgreSQL migrates and
 * grants through a first handle, closes it, and only then opens a second one for the application's
 * address. A step that fails returns its error, and a handle still open in that function is closed
 * before it does.
 */
#include "store/open.h"

#include "store/migrate.h"
#include "store/postgres.h"
#include "store/sqlite.h"

namespace corv::store {

namespace {

Result<Opened> OpenClinic(const Ctx& ctx, const config::Config& cfg) {
  CORV_ASSIGN_OR_RETURN(std::shared_ptr<DB> db, sqlite::Open(ctx, cfg.DBPath()));
  Result<std::vector<std::string>> applied = Migrate(ctx, *db, embedded::store_migrations(), "sqlite");
  if (!applied.ok()) {
    db->Close();
    return applied.error();
  }
  return Opened{std::move(db), std::move(applied).value()};
}

Result<Opened> OpenHosted(const Ctx& ctx, const config::Config& cfg, const Logger& logger) {
  const std::string migration_url =
      cfg.migration_database_url.empty() ? cfg.database_url : cfg.migration_database_url;
  CORV_ASSIGN_OR_RETURN(std::shared_ptr<DB> mdb, postgres::OpenForMigration(ctx, migration_url));
  Result<std::vector<std::string>> applied = postgres::Migrate(ctx, *mdb);
  if (!applied.ok()) {
    mdb->Close();
    return Error::Wrap(applied.error(), "migrating");
  }
  const std::string app_role = postgres::RoleOf(cfg.database_url);
  // An empty name means the application address gave no user to grant to. Equal names need no
  // grant, which is also how it goes when migration_url fell back to database_url.
  if (!app_role.empty() && app_role != postgres::RoleOf(migration_url)) {
    if (Error e = postgres::GrantAppRole(ctx, *mdb, app_role)) {
      mdb->Close();
      return e;
    }
  }
  mdb->Close();
  mdb.reset();
  CORV_ASSIGN_OR_RETURN(std::shared_ptr<DB> db, postgres::Open(ctx, cfg.database_url));
  postgres::SizePool(*db, static_cast<int>(cfg.db_max_conns));
  logger.Info("hosted edition: many clinics in one database, isolated by the database itself",
              {{"pool", cfg.db_max_conns}});
  return Opened{std::move(db), std::move(applied).value()};
}

}  // namespace

Result<Opened> Open(const Ctx& ctx, const config::Config& cfg, const Logger& logger) {
  return cfg.saas() ? OpenHosted(ctx, cfg, logger) : OpenClinic(ctx, cfg);
}

}  // namespace corv::store
