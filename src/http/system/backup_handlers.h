// The backup routes, as handler factories taking DepsPtr:
//
//   GET  /api/system             owner: the backup state, data folder,
//                                live clients, version, edition and the
//                                HTTPS listener's port ("securePort", 0
//                                when there is none)
//   POST /api/system/backup      owner: take a backup now
//   POST /api/system/backup-dir  owner: choose the backup folder ({"dir"})
//   POST /api/setup/restore      public, before setup only: stage a backup
//                                archive (multipart field "file") to be
//                                restored at the next start
//
// The restore route's body is the whole archive, so it has a body limit of
// its own (kRestoreBodyLimit). Safe from any thread.
#pragma once

#include <cstddef>

#include "http/deps.h"
#include "http/router.h"

namespace corv::http {

inline constexpr size_t kRestoreBodyLimit = size_t{512} << 20;

Handler BackupInfoHandler(DepsPtr d);
Handler RunBackupHandler(DepsPtr d);
Handler SetBackupDirHandler(DepsPtr d);
Handler SetupRestoreHandler(DepsPtr d);

}  // namespace corv::http
