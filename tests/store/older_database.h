// A database of either engine as an older release left it: its migrations
// applied up to, not including, a given one. Tests of what an upgrade does
// to rows stored before it fill it, then run the upgrade.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/embed.h"
#include "store/migrate.h"
#include "store/migrated_db.h"
#include "store/pg_fixture.h"
#include "store/postgres.h"
#include "store/sqlite.h"
#include "testkit/testkit.h"

namespace corv::store::testing {

class OlderDatabase {
 public:
  // engine: "sqlite" or "postgres" (which needs the tests' server);
  // first_new: the number of the first migration that release did not
  // have ("0051").
  OlderDatabase(const std::string& engine, const std::string& first_new) : engine_(engine) {
    Result<std::shared_ptr<DB>> opened = Error::New("not opened");
    if (engine == "postgres") {
      pg_ = std::make_unique<PgDatabase>();
      if (!pg_->error().empty()) {
        error_ = pg_->error();
        return;
      }
      opened = postgres::OpenForMigration(Ctx(), pg_->MigrationURL());
    } else {
      opened = sqlite::Open(Ctx(), dir_.Join("old.db"));
    }
    if (!opened.ok()) {
      error_ = opened.error().message();
      return;
    }
    db_ = *opened;
    Result<std::vector<std::string>> old = UpgradeTo(first_new);
    if (!old.ok()) error_ = old.error().message();
  }

  // Empty once the database is open at the older release's level.
  const std::string& error() const { return error_; }
  DB& db() { return *db_; }

  // The upgrade: every migration not yet applied; what it applied.
  Result<std::vector<std::string>> Upgrade() {
    return Migrate(Ctx(), *db_, embedded::store_migrations(), engine_);
  }
  // An upgrade to a release between: the migrations before first_new not
  // yet applied, recorded as applied at clock's time; what it applied.
  Result<std::vector<std::string>> UpgradeTo(const std::string& first_new,
                                             const Clock& clock = Clock::System()) {
    const std::vector<EmbeddedFile> before = MigrationsBefore(engine_, first_new);
    return Migrate(Ctx(), *db_, EmbeddedSet{before.data(), before.size()}, engine_, clock);
  }

  // Binds tx to the clinic on PostgreSQL, where row security hides every
  // row of the migration role's own statements otherwise; nothing on SQLite.
  Error Bind(Tx& tx, int64_t clinic) const {
    if (engine_ != "postgres") return {};
    auto r = tx.Query("SELECT set_config('corvantile.clinic_id', ?, true)", {std::to_string(clinic)});
    return r.ok() ? Error() : r.error();
  }
  // On PostgreSQL a new clinic, with tx bound to it; 0 on SQLite.
  Result<int64_t> NewClinic(Tx& tx) const {
    if (engine_ != "postgres") return int64_t{0};
    CORV_ASSIGN_OR_RETURN(int64_t clinic, tx.InsertID("INSERT INTO clinics (name) VALUES ('Sunrise')"));
    CORV_RETURN_IF_ERROR(Bind(tx, clinic));
    return clinic;
  }
  // On PostgreSQL, whether row security is forced on the table (as every
  // clinic table keeps it once an upgrade is done).
  Result<bool> RowSecurityForced(const std::string& table) {
    CORV_ASSIGN_OR_RETURN(
        Row r, db_->QueryRow(Ctx(), "SELECT relforcerowsecurity FROM pg_class WHERE relname = ?", {table}));
    return r.Bool(0);
  }

 private:
  std::string engine_;
  testkit::TempDir dir_;
  std::unique_ptr<PgDatabase> pg_;
  std::shared_ptr<DB> db_;
  std::string error_;
};

}  // namespace corv::store::testing
