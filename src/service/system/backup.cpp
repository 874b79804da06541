/*
 * Takes clinic backups and reports on the newest one, with the database as the only memory: the
 * folder is a setting and each finished backup a row. Backup runs as a chain in which each step
 * needs the one before: folder, checkpoint, private snapshot, archive, row. Info reads the newest
 * row back and derives the age and the stale flag from it. The snapshot lives only inside one
 * Backup call and is removed on every return after its creation.
 */
#include "service/system/backup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "auth/setup.h"
#include "base/json.h"
#include "base/text.h"
#include "service/system/archive.h"
#include "store/settings.h"
#include "store/sqlite.h"

namespace corv::service {

const Error ErrNoBackupDir =
    Error::Sentinel(ErrorKind::kInvalid, "no backup folder is set \xE2\x80\x94 choose one in Settings");

namespace fs = std::filesystem;

void BackupInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("backupDir", backup_dir)
      .OptString("lastPath", last_path)
      .OptString("lastAt", last_at)
      .Field("lastSizeBytes", last_size_bytes)
      .Field("daysSince", days_since)
      .Field("stale", stale)
      .Field("databaseSizeBytes", database_size_bytes)
      .EndObject();
}

Backups::Backups(std::shared_ptr<store::DB> db, std::string version, const Clock& clock)
    : db_(std::move(db)), version_(std::move(version)), clock_(clock) {}

Error Backups::SetBackupDir(const Ctx& ctx, const std::string& dir) {
  std::string trimmed = text::TrimSpace(dir);
  if (!trimmed.empty()) CORV_RETURN_IF_ERROR(auth::CheckWritable(trimmed));
  return store::SaveSettings(ctx, *db_, {{"storage.backup_dir", trimmed}}, clock_.Now());
}

// A setting that cannot be read looks like one never chosen, so Backup then answers
// ErrNoBackupDir.
std::string Backups::BackupDir(const Ctx& ctx) {
  auto on = db_->On(ctx);
  auto s = store::ReadSettings(on, {"storage.backup_dir"});
  return s.ok() ? s->Get("storage.backup_dir") : "";
}

Result<BackupInfo> Backups::Info(const Ctx& ctx, const std::string& db_path) {
  BackupInfo info;
  info.backup_dir = BackupDir(ctx);
  struct stat st {};
  if (::stat(db_path.c_str(), &st) == 0) info.database_size_bytes = st.st_size;

  auto last = db_->QueryRow(ctx, "SELECT path, size_bytes, created_at FROM backups ORDER BY id DESC LIMIT 1");
  if (!last.ok()) {
    // No row yet is a normal state: the defaults stay, days_since -1 and stale true.
    if (last.error().Is(store::ErrNoRows)) return info;
    return Error::Wrap(last.error(), "reading the last backup");
  }
  info.last_path = last->Text(0);
  info.last_size_bytes = last->Int(1);
  info.last_at = last->Text(2);
  if (auto at = store::ParseSQLTime(info.last_at)) {
    // Whole hours, then whole days, both cut toward zero: 23 h 59 min gives 0 and not stale, 47 h
    // gives 1 and stale.
    auto hours = std::chrono::duration_cast<std::chrono::hours>(clock_.Now() - *at).count();
    info.days_since = hours / 24;
    info.stale = info.days_since > 0;
  }
  return info;
}

Result<std::string> Backups::Backup(const Ctx& ctx, const std::string& db_path, const std::string& data_dir,
                                    std::string_view reason, int64_t staff_id) {
  const std::string dir = text::TrimSpace(BackupDir(ctx));
  if (dir.empty()) return ErrNoBackupDir;
  CORV_RETURN_IF_ERROR(auth::CheckWritable(dir));
  // What a backup cut short by a crash or a kill left behind.
  RemoveStaleBackupFiles(dir);

  if (auto r = db_->QueryRow(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"); !r.ok()) {
    return Error::Wrap(r.error(), "preparing the database for backup");
  }
  std::string clinic;
  if (auto name = db_->QueryRow(ctx, "SELECT name FROM clinic WHERE id = 1"); name.ok())
    clinic = name->Text(0);

  // One clock reading serves the file name, the manifest and the row, so the three agree.
  const Time now = clock_.Now();
  const std::string path =
      (fs::path(dir) / ("corvantile-" + timeutil::Format(now, "2006-01-02-1504") + ".cvbk")).string();

  // The consistent copy goes to a file of this backup's own.
  std::string snapshot = (fs::path(dir) / ".corvantile-backup-XXXXXX").string();
  int fd = ::mkstemp(snapshot.data());
  if (fd < 0) return Error::Wrap(Error::New(std::strerror(errno)), "preparing the database for backup");
  ::close(fd);
  // Claimed before the copy starts, so that another backup's clean-up in this process spares it.
  // Declared before remove_snapshot, it is destroyed after it: the file is unlinked while still
  // claimed.
  BackupTemp claim(snapshot);
  struct RemoveSnapshot {
    const std::string& p;
    ~RemoveSnapshot() {
      ::unlink(p.c_str());
      ::unlink((p + "-journal").c_str());
    }
  } remove_snapshot{snapshot};
  if (Error err = store::sqlite::Snapshot(db_path, snapshot)) {
    return Error::Wrap(err, "preparing the database for backup");
  }

  ArchiveManifest m;
  m.version = version_;
  m.clinic_name = clinic;
  m.taken_at = now;
  m.reason = std::string(reason);
  // Snapshot takes no context, so an end that came while it ran is noticed here.
  if (ctx.Done()) return Error::Wrap(ctx.Err(), "writing the backup");
  CORV_ASSIGN_OR_RETURN(int64_t size, WriteArchive(ctx, path, snapshot, data_dir, m));

  // Zero or less means no staff member, and by then stays without a value.
  std::optional<int64_t> by;
  if (staff_id > 0) by = staff_id;
  auto rec = db_->Exec(
      ctx, "INSERT INTO backups (path, size_bytes, reason, taken_by, created_at) VALUES (?, ?, ?, ?, ?)",
      {path, size, std::string(reason), by, now});
  if (!rec.ok()) return Error::Wrap(rec.error(), "recording the backup");
  return path;
}

}  // namespace corv::service
