// Opening the edition's database at start, with its migrations.
//
// Clinic edition: opens DBPath() and applies the SQLite migrations (a
// migration failure closes the file). Hosted edition: migrates with the
// migration address (the application address when none is set) under the
// advisory lock ("migrating: <cause>"), grants the application's role its
// rights when it differs from the migration role, then opens the
// application pool sized to db_max_conns and logs "hosted edition: many
// clinics in one database, isolated by the database itself" with pool.
//
// The caller logs "database migrations applied" (count, versions) when
// `applied` is not empty, and closes the handle when start-up fails later.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "store/db.h"

namespace corv::store {

struct Opened {
  std::shared_ptr<DB> db;
  std::vector<std::string> applied;  // versions applied by this start
};

Result<Opened> Open(const Ctx& ctx, const config::Config& cfg, const Logger& logger);

}  // namespace corv::store
