// The hosted edition's database: one PostgreSQL database for every clinic.
//
// Every clinic table carries clinic_id, filled by default and filtered by
// row-level security from the connection setting "corvantile.clinic_id"
// (read through corvantile_current_clinic()). The application connects as a
// role that row-level security binds; migrations and grants run with the
// migration role. Every connection runs with the time zone UTC, so TIMESTAMP
// columns hold UTC and compare with SQLTime text.
//
// Start-up order (store::Open does it): OpenForMigration(migration url),
// Migrate, GrantAppRole when the application's role differs, close, then
// Open(application url) and SizePool(db, DB_MAX_CONNS).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "store/db.h"

namespace corv::store::postgres {

// The session-level advisory lock that serialises concurrent migrators.
inline constexpr int64_t kMigrationLockKey = 8374221905517442001;

// The application's handle: pool of 25 (connections replaced after an hour,
// closed after 5 minutes idle); refuses a role that bypasses row-level
// security. Failures: "parsing the postgres connection string: <cause>",
// "opening postgres: <cause>", "connecting to postgres: <cause>",
// "checking whether row-level security applies: <cause>", and the refusal
// "refusing to start: this database role bypasses row-level security, ...".
Result<std::shared_ptr<DB>> Open(const Ctx& ctx, const std::string& url);
// The same address handling and ping, without lifetimes, sizing or the role
// check: for migrations and grants.
Result<std::shared_ptr<DB>> OpenForMigration(const Ctx& ctx, const std::string& url);

// Sets the most open and idle connections.
void SizePool(DB& db, int n);

// Grants role what the application needs on the schema public (tables,
// sequences, and the defaults for those made later). The name must match
// ^[a-z_][a-z0-9_]*$ ("%q is not a usable role name" otherwise); a failed
// statement gives "granting rights to <role>: <cause>".
Error GrantAppRole(const Ctx& ctx, DB& db, const std::string& role);

// The user name of a URL-form address; empty for the keyword form, an
// address that does not parse, or one without a user.
std::string RoleOf(std::string_view url);

// Applies the built-in PostgreSQL migrations under the advisory lock.
// Failures: "reserving a connection to migrate: <cause>",
// "waiting for the migration lock: <cause>", or the runner's.
Result<std::vector<std::string>> Migrate(const Ctx& ctx, DB& db);

// The dialect: `?` to $n, GROUP_CONCAT to string_agg, RETURNING id, and
// clinic binding through the connection setting.
std::unique_ptr<Dialect> NewDialect();

}  // namespace corv::store::postgres
