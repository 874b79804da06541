// Backup archives (".cvbk"): one ZIP file holding a clinic's database, its
// lab-report and branding files, and a manifest that describes them.
//
// The entries, in this order, each compressed with Deflate and without a
// modification time of its own (every entry carries the earliest ZIP date,
// 1 January 1980; folders have no entries of their own):
//
//   "corvantile.db"           the database, byte for byte
//   "files/lab-reports/..."   every regular file under the data folder's
//   "files/branding/..."      lab-reports and then branding folders, in the
//                             lexical order of a depth-first walk
//   "manifest.json"           the ArchiveManifest, indented by two spaces
//
// Nothing else of the data folder goes in. This file touches files only,
// never the database handle. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace corv::service {

inline constexpr const char* kArchiveDatabase = "corvantile.db";
inline constexpr const char* kArchiveManifest = "manifest.json";
inline constexpr const char* kArchiveFiles = "files/";
// The data folder's folders that an archive carries, in archive order.
inline constexpr const char* kArchiveFolders[] = {"lab-reports", "branding"};

// What "manifest.json" says, with its JSON keys.
struct ArchiveManifest {
  std::string version;          // "version": the program that took the backup
  std::string clinic_name;      // "clinicName": the clinic's name then
  Time taken_at{};              // "takenAt": RFC 3339, fractional, local offset
  std::string reason;           // "reason": "manual", "scheduled" or "pre_update"
  int64_t database_bytes = 0;   // "databaseBytes"
  std::string database_sha256;  // "databaseSha256": 64 lowercase hex digits
  int64_t file_count = 0;       // "fileCount": the "files/" entries

  // The manifest's text: keys in the order above, two-space indentation.
  std::string ToJSON() const;
};

// t in local time as RFC 3339 with up to nine fractional digits, trailing
// zeros dropped ("2026-03-05T14:07:00.25+05:30").
std::string RFC3339NanoLocal(Time t);

// Writes the archive at path from the database file db_path and the files
// of data_dir, and answers its size in bytes. The caller fills version,
// clinic_name, taken_at and reason; the rest is filled here. The archive is
// written under a ".part" name of its own beside path (so two writers never
// share one), flushed to disk and renamed to path, replacing a file of that
// name; on every way out the ".part" file is gone, so a failure leaves no
// partial archive. Failures: "writing the backup: ...", "reading <file>:
// ...", "adding <entry>: ...", "describing the backup: ...", "finishing the
// backup: ...". Writing stops soon after ctx ends, between entries or
// inside one: "writing the backup: " and ctx's error (ErrCanceled or
// ErrDeadlineExceeded), with no partial file left.
Result<int64_t> WriteArchive(const Ctx& ctx, const std::string& path, const std::string& db_path,
                             const std::string& data_dir, ArchiveManifest manifest);
// The same with a context that never ends.
Result<int64_t> WriteArchive(const std::string& path, const std::string& db_path, const std::string& data_dir,
                             ArchiveManifest manifest);

// Claims a backup temporary file at path for this process while it lives:
// RemoveStaleBackupFiles leaves it, and files whose path continues it
// (libzip's own temporaries), alone.
class BackupTemp {
 public:
  explicit BackupTemp(std::string path);
  ~BackupTemp();
  BackupTemp(const BackupTemp&) = delete;
  BackupTemp& operator=(const BackupTemp&) = delete;

 private:
  std::string path_;
};

// Removes from the backup folder dir what backups cut short by a crash or a
// kill left there: "corvantile-*.cvbk.*.part" files, libzip's temporaries
// beside them and ".corvantile-backup-*" database copies, except those
// claimed by a backup this process is writing now. Answers how many were
// removed; a file that cannot be removed is left for the next time.
int RemoveStaleBackupFiles(const std::string& dir);

// The manifest of the archive at path, checked to be a backup: "<name> is
// not a Corvantile backup" (not a ZIP file), "<name> has no manifest — it is
// not a Corvantile backup", "<name> has an unreadable manifest" (damaged,
// not JSON, or not a manifest's fields), "<name> contains no database",
// where <name> is shown_as, or when that is empty the file's last path
// element; a manifest entry that cannot be opened at all gives libzip's
// reason. The manifest's version, reason and counts are not checked.
Result<ArchiveManifest> ReadArchiveManifest(const std::string& path, const std::string& shown_as = "");

}  // namespace corv::service
