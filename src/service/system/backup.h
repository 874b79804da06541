// Backups: the backup folder, the state of the last backup, and taking a
// backup archive (archive.h) of the clinic edition's database and files.
//
// Backup reads the folder (setting "storage.backup_dir"), checks that it
// can be written, checkpoints the write-ahead log, copies the database with
// SQLite's online backup into a temporary file of its own in the backup
// folder (a copy of the live file could be torn by a concurrent commit or
// checkpoint), writes "corvantile-YYYY-MM-DD-hhmm.cvbk" (local time) there
// and records a row in "backups". A second backup in the same minute
// replaces the first one's file; two at once never share a temporary file.
// A failure leaves no archive behind, except when only the row could not
// be written; a backup stopped by the end of its context leaves nothing,
// and each backup first removes what earlier ones cut short by a crash or
// a kill left in the folder. The hosted edition has no file to copy: there the checkpoint
// fails and no backup is taken.
//
// Threads: one Backups for the program's life, shared by the requests and
// the daily backup loop; it keeps no state of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "store/db.h"

namespace corv::json {
class Writer;
}

namespace corv::service {

// "no backup folder is set — choose one in Settings"
extern const Error ErrNoBackupDir;

inline constexpr const char* kBackupManual = "manual";
inline constexpr const char* kBackupScheduled = "scheduled";
inline constexpr const char* kBackupPreUpdate = "pre_update";

// The backup state the settings screen shows.
struct BackupInfo {
  std::string backup_dir;
  std::string last_path;  // omitted when empty
  std::string last_at;    // omitted when empty; created_at as stored
  int64_t last_size_bytes = 0;
  int64_t days_since = -1;  // whole days since last_at; -1: none or unreadable
  bool stale = true;        // no readable last backup, or days_since > 0
  int64_t database_size_bytes = 0;

  void WriteJSON(json::Writer& w) const;
};

class Backups {
 public:
  Backups(std::shared_ptr<store::DB> db, std::string version, const Clock& clock = Clock::System());

  // Sets the backup folder (trimmed). A folder must pass auth::CheckWritable
  // (its error is returned); empty text clears the choice unchecked.
  Error SetBackupDir(const Ctx& ctx, const std::string& dir);

  // The folder, the newest "backups" row and the size of db_path. A
  // created_at that cannot be read leaves days_since -1 and stale true.
  // Failure: "reading the last backup: ...".
  Result<BackupInfo> Info(const Ctx& ctx, const std::string& db_path);

  // Takes a backup of db_path and data_dir's files for reason; staff_id > 0
  // is recorded as its author. Answers the archive's path. Failures:
  // ErrNoBackupDir; CheckWritable's; "preparing the database for backup:
  // ..."; the archive's (archive.h), "writing the backup: " and ctx's error
  // among them when ctx ends; "recording the backup: ..." (the archive
  // stays).
  Result<std::string> Backup(const Ctx& ctx, const std::string& db_path, const std::string& data_dir,
                             std::string_view reason, int64_t staff_id);

 private:
  std::string BackupDir(const Ctx& ctx);

  std::shared_ptr<store::DB> db_;
  std::string version_;
  const Clock& clock_;
};

}  // namespace corv::service
