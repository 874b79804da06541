/*
 * Takes the clinic's scheduled backup from the housekeeping loop once the latest one is old
 * enough, and logs failures instead of returning them.
 */
#include "app/daily_backup.h"

#include "base/text.h"
#include "store/db.h"

namespace corv::app {

void AutoBackup(const Ctx& ctx, service::Backups& backups, const config::Config& cfg, const Logger& logger,
                const Clock& clock) {
  if (cfg.saas()) return;
  auto info = backups.Info(ctx, cfg.DBPath());
  if (!info.ok()) {
    logger.Warn("could not check when the clinic was last backed up", {{"error", info.error()}});
    return;
  }
  if (text::TrimSpace(info->backup_dir).empty()) return;
  // At 23 hours this returns; at exactly 24 the comparison is false and a backup is taken.
  if (auto last = store::ParseSQLTime(info->last_at); last && clock.Now() - *last < std::chrono::hours(24)) {
    return;
  }
  auto path = backups.Backup(ctx, cfg.DBPath(), cfg.data_dir, service::kBackupScheduled, 0);
  if (!path.ok()) {
    logger.Error("the daily backup did not run", {{"error", path.error()}});
    return;
  }
  logger.Info("daily backup written", {{"path", *path}});
}

}  // namespace corv::app
