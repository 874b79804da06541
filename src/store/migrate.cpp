/*
 * Brings a database up to date from embedded SQL scripts. The recorded versions are read once, the
 * folder's scripts are sorted, and each one not recorded runs in a transaction of its own: zone
 * setting first, then script, upgrade step and record. The zone is worked out once before that
 * loop, so the scripts of one call share it.
 */
#include "store/migrate.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "store/conn.h"
#include "store/upgrade_steps.h"

namespace corv::store {

namespace {

// The process's zone as PostgreSQL reads one: its name in the zone
// database, else its offset at now as a POSIX rule ("<+0530>-05:30").
std::string PostgresZone(Time now) {
  std::string name = timeutil::LocalZoneName();
  if (!name.empty()) return name;
  const auto day = timeutil::LocalDate(now);
  // The local wall clock read as if it were UTC; less now, it leaves the offset. At 20:00 UTC with
  // 01:30 on the local clock, the next day's midnight plus 90 minutes gives 330 minutes east.
  const auto local = timeutil::UTCMidnight(day) + std::chrono::seconds(timeutil::LocalSecondsOfDay(now));
  long east = static_cast<long>(std::chrono::duration_cast<std::chrono::minutes>(local - now).count());
  const char sign = east < 0 ? '-' : '+';
  east = std::labs(east);
  char rule[32];
  // POSIX counts offsets west of Greenwich as positive, so the sign after the name is flipped:
  // -210 minutes gives "<-0330>+03:30".
  std::snprintf(rule, sizeof(rule), "<%c%02ld%02ld>%c%02ld:%02ld", sign, east / 60, east % 60,
                sign == '+' ? '-' : '+', east / 60, east % 60);
  return rule;
}

}  // namespace

Result<std::vector<std::string>> Migrate(const Ctx& caller, DB& db, const EmbeddedSet& files,
                                         std::string_view dir, const Clock& clock) {
  // Always on pooled connections, never on a clinic's bound one.
  const Ctx ctx = caller.With<detail::Binding>(nullptr);

  if (Result<ExecResult> r = db.Exec(ctx,
                                     "CREATE TABLE IF NOT EXISTS schema_migrations ("
                                     "version TEXT PRIMARY KEY, applied_at TIMESTAMP NOT NULL)");
      !r.ok()) {
    return Error::Wrap(r.error(), "creating schema_migrations");
  }

  // The scripts directly in dir, by name.
  std::string prefix(dir);
  // The slash keeps "sqlite" from also matching a folder such as "sqlite_old".
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::vector<const EmbeddedFile*> scripts;
  for (const EmbeddedFile& f : files) {
    if (f.path.substr(0, prefix.size()) != prefix) continue;
    std::string_view name = f.path.substr(prefix.size());
    if (name.find('/') != std::string_view::npos) continue;  // inside a sub-folder
    // The length test keeps the subtraction from wrapping round and drops a bare ".sql", whose
    // version would be empty.
    if (name.size() <= 4 || name.substr(name.size() - 4) != ".sql") continue;
    scripts.push_back(&f);
  }
  // Compared as text, so the numbers need their leading zeros: "0010_" sorts after "0009_", but
  // "10_" would sort before "9_".
  std::sort(scripts.begin(), scripts.end(),
            [](const EmbeddedFile* a, const EmbeddedFile* b) { return a->path < b->path; });

  Result<Rows> rows = db.Query(ctx, "SELECT version FROM schema_migrations");
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading applied migrations");
  std::set<std::string, std::less<>> done;
  for (const Row& r : *rows) done.insert(r.Text(0));

  const bool postgres = db.dialect().Name() == "postgres";
  const std::string zone = postgres ? PostgresZone(clock.Now()) : std::string();
  std::vector<std::string> applied;
  for (const EmbeddedFile* f : scripts) {
    const std::string file(f->path.substr(prefix.size()));
    const std::string version = file.substr(0, file.size() - 4);
    if (done.count(version)) continue;
    Error err = db.InTx(ctx, [&](Tx& tx) -> Error {
      if (postgres) {
        // The last argument, true, ends the setting with the transaction, so the pooled connection
        // does not carry it on.
        if (Result<Rows> r = tx.Query("SELECT set_config('corvantile.zone', ?, true)", {zone}); !r.ok()) {
          return Error::Wrap(r.error(), "applying migration " + file);
        }
      }
      if (Error e = tx.ExecScript(f->data)) return Error::Wrap(e, "applying migration " + file);
      // Looked up by the path with its folder, so each engine's script has its own entry.
      if (UpgradeStep step = UpgradeStepFor(f->path)) {
        if (Error e = step(tx)) return Error::Wrap(e, "applying migration " + file);
      }
      // The primary key refuses a version recorded meanwhile by another process, which fails this
      // transaction.
      if (Result<ExecResult> r = tx.Exec("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)",
                                         {version, clock.Now()});
          !r.ok()) {
        return Error::Wrap(r.error(), "recording migration " + file);
      }
      return Error();
    });
    if (err) return err;
    applied.push_back(version);
  }
  return applied;
}

}  // namespace corv::store
