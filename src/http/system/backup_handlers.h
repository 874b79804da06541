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
// The restore route answers the outcome of its check, however long that
// takes within its own bound (Deps::restore_timeout, the router's restore
// upload group): 200 with the backup's clinic once the upload is staged,
// or its refusal; 504 kRestoreTooLong past the bound. The 200 is sent
// before the staged file takes its place, and nothing is staged when it
// could not be sent (the bound's answer went out, or the client has
// gone: the check is then stopped, and the answer is 503
// kRestoreStopped).
//
// The restore route's body is the whole archive, so it has a body limit of
// its own (kRestoreBodyLimit), and it is refused after setup (and in the
// hosted edition) by its gate, BeforeSetup(d, kRestoreRefused), before the
// body is read. Safe from any thread.
#pragma once

#include <cstddef>

#include "http/deps.h"
#include "http/router.h"

namespace corv::http {

inline constexpr size_t kRestoreBodyLimit = size_t{512} << 20;
inline constexpr const char* kRestoreRefused =
    "This clinic is already set up. Restoring over it would replace every record \xE2\x80\x94 stop "
    "Corvantile and use ./scripts/restore.sh instead.";

inline constexpr const char* kRestoreTooLong =
    "Checking that backup took too long, so nothing was restored. Try again while this computer has no other "
    "work to do.";
inline constexpr const char* kRestoreStopped =
    "The check of that backup was stopped before it finished, so nothing was restored. Choose the file again.";

Handler BackupInfoHandler(DepsPtr d);
Handler RunBackupHandler(DepsPtr d);
Handler SetBackupDirHandler(DepsPtr d);
Handler SetupRestoreHandler(DepsPtr d);

}  // namespace corv::http
