// Restoring a clinic from a backup archive (see archive.h), and the
// restore that the owner stages for the next start.
//
// A restore never writes into the clinic's data folder directly: the
// archive's entries are extracted into a new folder, and only when every
// one is written do they take the data folder's place. The previous clinic
// is set aside under "<name>-replaced-YYYY-MM-DD-hhmm": the whole folder,
// renamed beside it, or, when the data folder is a mount point of its own
// (a second disk, a container's volume), which cannot be renamed, its
// contents, moved into a folder of that name inside it (the unpacking
// folder is then inside it too, on the same disk). Any failure before the
// swap leaves the data folder as it was. The swap is journaled
// (restore_swap.h): a start that finds it cut short by the process's end
// finishes it before anything else, and never opens the clinic while it
// cannot.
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
// A staged restore that cannot be applied is kept in the restore folder
// ("not-restored.cvbk") with why ("not-restored.json", read back by
// ReadRestoreFailure) and is not tried again: the owner is told on the
// next page they open, and chooses the backup again.
//
// Both run at start-up before the database is opened; nothing else uses
// the data folder then. StageRestore takes one upload at a time, by a lock
// on the restore folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "domain/records/restore_failure.h"
#include "service/system/archive.h"
#include "service/system/restore_swap.h"

namespace corv::service {

// data_dir/restore/pending.cvbk.
std::string StagedRestorePath(const std::string& data_dir);

struct Restored {
  ArchiveManifest manifest;
  std::string set_aside;  // where the previous data folder went; "" for none
  bool cut_short = false;  // stopped by RestoreOptions::swap_steps
};

struct RestoreOptions {
  // How messages name the archive; "" for its file's last path element.
  std::string shown_as;
  // For tests of a restore cut short: the swap stops once this many of its
  // steps (restore_swap.h) are taken, leaving them as the process's end
  // would, its journal in place.
  std::optional<size_t> swap_steps;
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

// An uploaded archive: its bytes, and, when they lie in a file that
// staging may take over (a request body kept on disk), that file and where
// in it they begin.
struct UploadedArchive {
  std::string_view bytes;
  std::string file;  // "" for bytes held in memory
  uint64_t offset = 0;
};

// Stages archive as the restore of the next start, replacing one staged
// before, and answers its manifest. The archive is placed and checked in a
// folder of its own in the restore folder (".upload-XXXXXX"): an archive
// in a file on the same disk is taken over there (linked, and the bytes
// around it cut away in place), never copied, so the disk holds it once;
// other bytes are written there. It replaces the staged file only once it
// passes and answered, given the manifest, has returned true: the caller
// answers its client there and tells whether the answer reached it, and
// nothing is staged for a client that did not hear it. A staged archive
// also ends a failure that ApplyPendingRestore kept (the kept backup and
// its note are removed). archive.file's bytes after archive.offset may be
// changed by the call, and archive.bytes is not to be read after it. The
// check stops once ctx is done. Failures: ErrRestoreBusy while another
// upload is being staged; ErrRestoreFolder or ErrRestoreNotSaved (wrapped,
// with the cause); CheckRestoreArchive's error (ReadArchiveManifest's
// naming "pending.cvbk"); ctx's error once it is done before the upload is
// staged; ErrRestoreUnanswered when answered returns false. On any failure
// what was staged before stays as it was.
Result<ArchiveManifest> StageRestore(const Ctx& ctx, const std::string& data_dir, const UploadedArchive& archive,
                                     const std::function<bool(const ArchiveManifest&)>& answered);

// Removes what a restore that was cut short (the process killed) leaves:
// the upload and check folders in the restore folder and the unpacking
// folders ("<name>-restoring-XXXXXX") beside the data folder, or
// (".restoring-XXXXXX") inside it.
void ClearRestoreLeftovers(const std::string& data_dir);

// Checks the archive at path as a restore would take it, writing nothing
// but a short-lived copy of its database in work_dir: the manifest
// (ReadArchiveManifest's failures); at most 100000 entries; the database
// entry the size the manifest gives; what it unpacks to within 64 GiB, 100
// times the archive's size (beyond 64 MiB), and with 256 MiB to spare
// within the free disk space of work_dir ("there is not enough free disk
// space to restore this backup: it needs N MB free (U MB to unpack and
// 256 MB to spare) and F MB is free"); the database matching its checksum, a SQLite
// database whose schema is exactly what this program's migrations make at
// the level it records (store/clinic_schema.h: ErrForeignBackup, or
// ErrNewerBackup for a level beyond this program's) and that passes
// SQLite's full integrity check, its rows within their CHECK constraints,
// and its foreign-key check (store::sqlite::CheckFile, on the copy): "this
// backup's database cannot be used: ...". Stops with ctx's error once ctx
// is done. Answers the manifest.
Result<ArchiveManifest> CheckRestoreArchive(const Ctx& ctx, const std::string& path, const std::string& work_dir);

// Replaces the clinic in data_dir by the archive at path, after the checks
// of CheckRestoreArchive (the free space is that of the disk it unpacks
// to; the database is checked once unpacked, before any file is, and every
// entry is cut off at the length it claims). The restored database keeps
// none of the backup's sessions (store::sqlite::EndSessions): everyone
// signs in again. The set-aside name is taken from clock's local time.
// Failures: CheckRestoreArchive's; "this backup is damaged: the database
// does not match its own checksum" (an empty checksum is not checked);
// "ending the backup's sessions: ..."; "preparing the data folder: ...";
// "preparing <folder>: ...", "reading <entry> from the backup: ...",
// "writing <file>: ..." while extracting; "keeping this computer's secrets
// key: ..."; "setting the current clinic aside: ...". When data_dir holds
// no "corvantile.db" nothing is set aside and the extracted files are
// moved into it (stale write-ahead log files of a database that is gone
// are removed first). Should the swap itself fail, the previous clinic is
// put back; when even that fails, the error is ErrSwapUnfinished's, naming
// where it was kept, and the swap's journal stays for the next start.
Result<Restored> RestoreArchive(const std::string& path, const std::string& data_dir, const Clock& clock,
                                const RestoreOptions& opts = {});

// First finishes a swap of the clinic's data that the process's end cut
// short (restore_swap.h): a restore's is then told as a restore done
// ("restored the clinic from a backup"; set_aside as below), the undoing
// of a restored clinic that could not start as PutBackSetAside tells it;
// one that cannot be finished is logged ("a restore cut short could not
// be finished; ...") and its error (ErrSwapUnfinished) returned: the
// caller does not open the clinic, which would start empty. Then clears a
// cut-short restore's leftovers (ClearRestoreLeftovers) and applies a
// restore staged in data_dir, if any: renames the staged archive within
// the restore folder (to "applying.cvbk"), so the next start does not try
// it again, restores from there and removes it once restored, with any
// failure kept from before. Logs "restored the clinic from a backup" on
// success. On failure the archive is kept as "not-restored.cvbk" in the
// restore folder, the failure is recorded for the owner
// (RecordRestoreFailure; the archive is "this backup" there, never a file
// of this program's), and "a staged backup could not be restored; the
// clinic is unchanged" is logged (error) and the error returned; a swap
// that could not be finished nor undone is ErrSwapUnfinished, as above. An
// "applying.cvbk" found at the start is a restore cut short by the
// process's end before its swap: kept and recorded the same way. Nothing
// staged: no error. set_aside, when given, is set to where the previous
// data folder went ("" when no restore set one aside). swap_steps: as
// RestoreOptions's.
Error ApplyPendingRestore(const std::string& data_dir, const Logger& logger, const Clock& clock,
                          std::string* set_aside = nullptr, std::optional<size_t> swap_steps = std::nullopt);
// The same on the system's clock.
Error ApplyPendingRestore(const std::string& data_dir, const Logger& logger, std::string* set_aside = nullptr);

// Records, for the owner, that a restore could not be applied: why, and
// where what it would have restored is kept ("" for nowhere); at is
// clock's now. Replaces a failure recorded before. Best effort: a note
// that cannot be written is logged ("the owner could not be told why a
// restore failed").
void RecordRestoreFailure(const std::string& data_dir, const Clock& clock, const std::string& reason,
                          const std::string& kept, const Logger& logger);
// The failure RecordRestoreFailure recorded in data_dir, if any (an
// unreadable note reads as none).
std::optional<domain::RestoreFailure> ReadRestoreFailure(const std::string& data_dir);

// Undoes a restore whose clinic then could not start (why): the restored
// data folder moves aside to "<name>-restore-failed-YYYY-MM-DD-hhmm"
// (clock's local time; "-2"... when taken) and set_aside takes its place
// again (in a data folder that is a mount point: the contents, as
// RestoreArchive moves them), by a journaled swap as RestoreArchive's.
// Then the owner is told ("the restored clinic could not be opened: ...",
// RecordRestoreFailure, naming where the restored folder went), the log
// says so ("the restored backup could not be opened; the clinic as it was
// before the restore is back"), and the copies that earlier restores of
// this kind left are removed: only the last is kept. Answers where the
// restored folder went. Failures: "moving the restored clinic aside: ...";
// "putting the previous clinic back: ..." (the restored folder is moved
// back); ErrSwapUnfinished's when even that fails. swap_steps: as
// RestoreOptions's.
Result<std::string> PutBackSetAside(const std::string& data_dir, const std::string& set_aside,
                                    const Error& why, const Clock& clock, const Logger& logger,
                                    std::optional<size_t> swap_steps = std::nullopt);

}  // namespace corv::service
