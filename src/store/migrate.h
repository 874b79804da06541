// The schema migration runner, shared by both editions.
//
// A migration is a file "<4 digits>_<words>.sql" directly in one folder of an
// embedded file set; its version is the name without ".sql". Migrate creates
// schema_migrations (version TEXT PRIMARY KEY, applied_at TIMESTAMP NOT NULL)
// when missing, then applies every file not yet recorded in ascending name
// order, each with its record in one transaction, so a failing script leaves
// nothing of itself behind and the earlier ones stay applied. Entries in
// sub-folders and names not ending in ".sql" are ignored; a recorded version
// without a file is ignored. A script with an upgrade step
// (store/upgrade_steps.h) has the step run after it in its transaction.
//
// A script that needs the local day of a stored time reads it in the
// process's zone: SQLite's 'localtime' is that zone; on PostgreSQL each
// script's transaction holds it in the setting corvantile.zone (the zone's
// name, or its offset at the clock's now as a POSIX rule).
//
// It runs on pooled connections, never on a bound one. The PostgreSQL
// edition wraps it in the advisory lock (postgres::Migrate).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/embed.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "store/db.h"

// The built-in scripts: "sqlite/NNNN_name.sql" and "postgres/NNNN_name.sql".
CORV_EMBED_SET(store_migrations)

namespace corv::store {

// The versions applied by this call, in order. Failures:
// "creating schema_migrations: <cause>", "reading migrations from <dir>: ...",
// "reading applied migrations: <cause>", "applying migration <file>: <cause>",
// "recording migration <file>: <cause>" (with the ".sql" file name).
// On a failure the versions applied before it are lost to the caller
// but stay recorded in the database. Each record's applied_at is clock's
// time.
Result<std::vector<std::string>> Migrate(const Ctx& ctx, DB& db, const EmbeddedSet& files,
                                         std::string_view dir, const Clock& clock = Clock::System());

}  // namespace corv::store
