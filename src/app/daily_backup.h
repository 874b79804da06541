// The clinic edition's daily backup: one pass of the housekeeping loop
// takes a scheduled backup when a backup folder is set and the latest
// backup of any kind is 24 hours old, or none was ever taken (or its time
// cannot be read). A latest backup whose time lies ahead of the clock holds
// the next one off until 24 hours after that time.
//
// Logs: "could not check when the clinic was last backed up" (warning; no
// backup then), "the daily backup did not run" (error), "daily backup
// written" with "path" (info). Nothing happens, and nothing is logged, in
// the hosted edition or without a folder.
#pragma once

#include "base/ctx.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "service/system/backup.h"

namespace corv::app {

inline constexpr auto kHousekeepingPeriod = std::chrono::minutes(30);

void AutoBackup(const Ctx& ctx, service::Backups& backups, const config::Config& cfg, const Logger& logger,
                const Clock& clock);

}  // namespace corv::app
