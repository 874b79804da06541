// Restoring a clinic from a backup archive (see archive.h), and the
// restore that the owner stages for the next start.
//
// A restore never writes into the clinic's data folder directly: the
// archive's entries are extracted into a new sibling folder, and only when
// every one is written does that folder take the data folder's place (the
// old one is set aside under "<name>-replaced-YYYY-MM-DD-hhmm"). Any failure
// before the swap leaves the data folder as it was.
//
// The secrets key (secret_box.h: kSecretsKeyFile) is this computer's, not
// the clinic's: no archive carries it, so the restored folder is given a
// copy of the one in place, and the settings sealed with it (the WhatsApp
// access token) can still be read after restoring the clinic's own backup.
//
// Only what a backup holds is extracted: the first "corvantile.db" entry
// (the one whose checksum was verified) and the files under
// "files/lab-reports/" and "files/branding/". Every other entry is skipped,
// and so is an entry whose path has an empty, "." or ".." element or a
// backslash: an entry name never leads outside its folder.
//
// Both run at start-up before the database is opened; nothing else uses
// the data folder then. StageRestore takes one upload at a time, by a lock
// on the restore folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "service/system/archive.h"

namespace corv::service {

// data_dir/restore/pending.cvbk.
std::string StagedRestorePath(const std::string& data_dir);

struct Restored {
  ArchiveManifest manifest;
  std::string set_aside;  // where the previous data folder went; "" for none
};

extern const Error ErrRestoreFolder;    // "the restore folder could not be prepared"
extern const Error ErrRestoreNotSaved;  // "that backup could not be saved"
// "the answer to that upload did not reach its client"
extern const Error ErrRestoreUnanswered;
// "Another backup is being checked for restoring; ..." (a conflict)
extern const Error ErrRestoreBusy;
// "That backup holds changes to the database that this program did not
// make; it cannot be restored."
extern const Error ErrForeignBackup;
// "That backup was taken by a newer version of Corvantile; ..."
extern const Error ErrNewerBackup;

// Stages archive (an uploaded file's bytes) as the restore of the next
// start, replacing one staged before, and answers its manifest. The bytes
// are written and checked in a folder of their own in the restore folder
// (".upload-XXXXXX") and replace the staged file only once they pass and
// answered, given the manifest, has returned true: the caller answers its
// client there and tells whether the answer reached it, and nothing is
// staged for a client that did not hear it. The check stops once ctx is
// done. Failures: ErrRestoreBusy while another upload is being staged;
// ErrRestoreFolder or ErrRestoreNotSaved (wrapped, with the cause);
// CheckRestoreArchive's error (ReadArchiveManifest's naming
// "pending.cvbk"); ctx's error once it is done before the upload is
// staged; ErrRestoreUnanswered when answered returns false. On any failure
// what was staged before stays as it was.
Result<ArchiveManifest> StageRestore(const Ctx& ctx, const std::string& data_dir, std::string_view archive,
                                     const std::function<bool(const ArchiveManifest&)>& answered);

// Removes what a restore that was cut short (the process killed) leaves:
// the upload and check folders in the restore folder and the unpacking
// folders ("<name>-restoring-XXXXXX") beside the data folder.
void ClearRestoreLeftovers(const std::string& data_dir);

// Checks the archive at path as a restore would take it, writing nothing
// but a short-lived copy of its database in work_dir: the manifest
// (ReadArchiveManifest's failures); at most 100000 entries; the database
// entry the size the manifest gives; what it unpacks to within 64 GiB, 100
// times the archive's size (beyond 64 MiB) and the free disk space of
// work_dir less 256 MiB; the database matching its checksum, a SQLite
// database whose schema is exactly what this program's migrations make at
// the level it records (store/clinic_schema.h: ErrForeignBackup, or
// ErrNewerBackup for a level beyond this program's) and that passes
// SQLite's full integrity check, its rows within their CHECK constraints,
// and its foreign-key check (store::sqlite::CheckFile, on the copy): "this
// backup's database cannot be used: ...". Stops with ctx's error once ctx
// is done. Answers the manifest.
Result<ArchiveManifest> CheckRestoreArchive(const Ctx& ctx, const std::string& path, const std::string& work_dir);

// Replaces the clinic in data_dir by the archive at path, after the checks
// of CheckRestoreArchive (the free space is that beside data_dir; the
// database is checked once unpacked, before any file is, and every entry
// is cut off at the length it claims). The restored database keeps none
// of the backup's sessions (store::sqlite::EndSessions): everyone signs in
// again. The set-aside name is taken from clock's local time. Failures:
// CheckRestoreArchive's; "this backup is damaged: the database does not
// match its own checksum" (an empty checksum is not checked); "ending the
// backup's sessions: ..."; "preparing the data folder: ..."; "preparing
// <folder>: ...", "reading <entry> from the backup: ...", "writing <file>:
// ..." while extracting; "keeping this computer's secrets key: ...";
// "setting the current clinic aside: ...". When data_dir holds no
// "corvantile.db" nothing is set aside and the extracted files are moved
// into it (stale write-ahead log files of a database that is gone are
// removed first). Should the swap itself fail, the previous folder is put
// back; when even that fails, the error names where it was kept.
Result<Restored> RestoreArchive(const std::string& path, const std::string& data_dir, const Clock& clock);

// Clears a cut-short restore's leftovers (ClearRestoreLeftovers), then
// applies a restore staged in data_dir, if any: moves the staged archive to
// temp_dir/corvantile-restore.cvbk (copying it when a rename cannot), so the
// next start does not try it again, restores from there and deletes that
// copy on every way out. Logs "restored the clinic from a backup" on
// success and "a staged backup could not be restored; the clinic is
// unchanged" (error) on failure, which is also returned. A copy that fails
// leaves the staged archive in place: "reading the staged backup: ..." or
// "preparing the restore: ...". Nothing staged: no error. set_aside, when
// given, is set to where the previous data folder went ("" when no restore
// set one aside).
Error ApplyPendingRestore(const std::string& data_dir, const Logger& logger, const Clock& clock,
                          const std::string& temp_dir, std::string* set_aside = nullptr);
// The same with the system's temporary folder.
Error ApplyPendingRestore(const std::string& data_dir, const Logger& logger, std::string* set_aside = nullptr);

// Undoes a restore whose clinic then could not start: the restored data
// folder moves aside to "<name>-restore-failed-YYYY-MM-DD-hhmm" (clock's
// local time; "-2"... when taken) and set_aside takes its place again.
// Answers where the restored folder went. Failures: "moving the restored
// clinic aside: ..."; "putting the previous clinic back: ..." (the restored
// folder is moved back).
Result<std::string> PutBackSetAside(const std::string& data_dir, const std::string& set_aside, const Clock& clock);

}  // namespace corv::service
