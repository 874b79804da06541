#include "service/system/restore.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "service/common/secret_box.h"
#include "service/system/digest.h"
#include "service/system/zip_reader.h"
#include "store/clinic_schema.h"
#include "store/sqlite.h"

namespace corv::service {

namespace fs = std::filesystem;

namespace {

Error ErrnoError() { return Error::New(std::strerror(errno)); }
Error FromCode(const std::error_code& ec) { return Error::New(ec.message()); }

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError();
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// The path below the data folder that a "files/" entry may go to: its name
// after "files/", when it lies inside one of the archive's folders and every
// element is a plain name. Joined by hand, element by element: a path
// operator would let an absolute or ".." element replace or climb out of
// the folder.
std::optional<std::string> FilesTarget(std::string_view rest) {
  bool inside = false;
  for (const char* folder : kArchiveFolders) {
    std::string prefix = std::string(folder) + "/";
    if (rest.size() > prefix.size() && rest.substr(0, prefix.size()) == prefix) inside = true;
  }
  if (!inside) return std::nullopt;
  std::string out;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view element = rest.substr(start, end - start);
    if (element.empty() || element == "." || element == ".." ||
        element.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
      return std::nullopt;
    }
    if (!out.empty()) out += '/';
    out.append(element);
    start = end + 1;
  }
  return out;
}

// Bounds on what one restore unpacks, whatever the archive claims.
constexpr int64_t kMaxEntries = 100000;
constexpr int64_t kMaxUnpacked = int64_t{64} << 30;  // 64 GiB in all
// At most this many bytes per byte of the archive, beyond the first
// kRatioAllowance: a clinic's files (PDFs, images, the database) shrink a
// few times at most, while a file of zeros shrinks a thousandfold.
constexpr int64_t kMaxRatio = 100;
constexpr int64_t kRatioAllowance = int64_t{64} << 20;
// Left free on the disk once everything is unpacked.
constexpr int64_t kDiskReserve = int64_t{256} << 20;
// The table every database of this program holds.
constexpr const char* kMigrationsTable = "schema_migrations";

const Error ErrTooLong = Error::New("longer than the archive says");

// In the restore folder: the prefixes of the folders StageRestore and
// CheckRestoreArchive work in.
constexpr const char* kUploadPrefix = ".upload-";
constexpr const char* kCheckingPrefix = ".checking-";

std::string MB(int64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB"; }

// Free bytes on the file system of dir, or of its nearest existing parent;
// -1 when it cannot be told.
int64_t FreeBytes(fs::path dir) {
  for (;;) {
    struct statvfs v {};
    if (::statvfs(dir.c_str(), &v) == 0) return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
    if (!dir.has_parent_path() || dir.parent_path() == dir) return -1;
    dir = dir.parent_path();
  }
}

// Writes entry index of r to target, creating its folder; the file is on
// disk when this returns. At most limit bytes are written (a longer entry
// fails), each also fed to sha when given.
Error Extract(const Ctx& ctx, const ZipReader& r, int64_t index, const std::string& name, const fs::path& target,
              int64_t limit, Sha256* sha = nullptr) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Error::Wrap(FromCode(ec), "preparing " + target.parent_path().string());
  const std::string t = target.string();
  int fd = ::open(t.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Error::Wrap(ErrnoError(), "writing " + t);
  bool open_failed = false;
  int64_t written = 0;
  Error err = r.Read(
      index,
      [&](std::string_view piece) {
        if (ctx.Done()) return ctx.Err();
        written += static_cast<int64_t>(piece.size());
        if (written > limit) return ErrTooLong;
        if (sha) sha->Update(piece);
        return WriteAll(fd, piece);
      },
      &open_failed);
  if (!err && ::fsync(fd) != 0) err = ErrnoError();
  bool closed = ::close(fd) == 0;
  if (ctx.Done()) return ctx.Err();
  if (err.Is(ErrTooLong)) return Error::New("this backup is damaged: " + name + " is longer than the archive says");
  if (open_failed) return Error::Wrap(err, "reading " + name + " from the backup");
  if (err) return Error::Wrap(err, "writing " + t);
  if (!closed) return Error::Wrap(ErrnoError(), "writing " + t);
  return Error();
}

// What a restore of one archive unpacks, checked against the bounds above
// before anything is written.
struct Plan {
  ArchiveManifest manifest;
  std::unique_ptr<ZipReader> zip;
  int64_t database = 0;  // the entry
  int64_t database_size = 0;
  std::vector<std::pair<int64_t, std::string>> files;  // entry, path below the data folder
  std::vector<int64_t> sizes;                          // of files, as the archive says
};

Result<Plan> PlanRestore(const std::string& path, const fs::path& target_dir) {
  Plan p;
  CORV_ASSIGN_OR_RETURN(p.manifest, ReadArchiveManifest(path));
  CORV_ASSIGN_OR_RETURN(p.zip, ZipReader::Open(path));
  const ZipReader& r = *p.zip;
  if (r.Count() > kMaxEntries) {
    return Error::New("this backup holds more than " + std::to_string(kMaxEntries) +
                      " entries \xE2\x80\x94 it is not one Corvantile made");
  }
  p.database = *r.Find(kArchiveDatabase);  // ReadArchiveManifest saw it
  p.database_size = r.Size(p.database);
  if (p.database_size < 0 || (p.manifest.database_bytes > 0 && p.database_size != p.manifest.database_bytes)) {
    return Error::New("this backup is damaged: the database is not the size its manifest gives");
  }
  int64_t total = p.database_size;
  for (int64_t i = 0; i < r.Count(); ++i) {
    const std::string name = r.Name(i);
    if (name.rfind(kArchiveFiles, 0) != 0) continue;
    std::optional<std::string> rel = FilesTarget(std::string_view(name).substr(std::strlen(kArchiveFiles)));
    if (!rel) continue;
    const int64_t size = r.Size(i);
    if (size < 0) return Error::New("this backup is damaged: " + name + " cannot be read");
    p.files.push_back({i, *rel});
    p.sizes.push_back(size);
    total = size > kMaxUnpacked - total ? kMaxUnpacked + 1 : total + size;
  }
  struct stat st {};
  const int64_t archive_size = ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  if (total > kMaxUnpacked || total > kRatioAllowance + kMaxRatio * archive_size) {
    return Error::New("this backup would unpack to " + MB(total) + " from " + MB(archive_size) +
                      " \xE2\x80\x94 far more than a Corvantile backup holds");
  }
  const int64_t free = FreeBytes(target_dir);
  if (free >= 0 && total > free - kDiskReserve) {
    return Error::New("there is not enough free disk space to restore this backup: it needs " + MB(total) +
                      " and " + MB(std::max<int64_t>(free, 0)) + " is free");
  }
  return p;
}

// Unpacks the plan's database to target, checks it against the manifest's
// checksum (an empty one is not checked) and checks that it is a database
// of this program, made by its migrations alone, whose every row keeps to
// the schema's constraints. Stops with ctx's error once ctx is done.
Error ExtractDatabase(const Ctx& ctx, const Plan& p, const fs::path& target) {
  Sha256 sha;
  CORV_RETURN_IF_ERROR(Extract(ctx, *p.zip, p.database, kArchiveDatabase, target, p.database_size, &sha));
  const std::string& want = p.manifest.database_sha256;
  if (!want.empty() && want != sha.HexDigest()) {
    return Error::New("this backup is damaged: the database does not match its own checksum");
  }
  // The schema first: the rows are then checked against constraints of
  // this program's own making.
  auto match = store::CompareWithMigrations(ctx, target.string(), target.parent_path().string());
  if (!match.ok() && ctx.Done()) return ctx.Err();
  if (!match.ok()) return Error::Wrap(match.error(), "this backup's database cannot be used");
  if (*match == store::SchemaMatch::kNewer) return ErrNewerBackup;
  if (*match == store::SchemaMatch::kForeign) return ErrForeignBackup;
  if (Error err = store::sqlite::CheckFile(ctx, target.string(), kMigrationsTable)) {
    if (ctx.Done()) return ctx.Err();
    return Error::New("this backup's database cannot be used: " + err.message());
  }
  return Error();
}

// The data folder as a path without a trailing separator.
fs::path Clean(const std::string& dir) {
  fs::path p = fs::path(dir).lexically_normal();
  if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();
  return p;
}

// "<name>-replaced-YYYY-MM-DD-hhmm" beside dir; "-2", "-3"... after it when
// a restore in the same minute took that name already.
fs::path SetAsideName(const fs::path& dir, const Clock& clock) {
  std::string base =
      dir.filename().string() + "-replaced-" + timeutil::Format(clock.Now(), "2006-01-02-1504");
  fs::path p = dir.parent_path() / base;
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(p, ec)); ++n) {
    p = dir.parent_path() / (base + "-" + std::to_string(n));
  }
  return p;
}

// Moves the extracted files of staging into the existing data folder dir,
// file by file.
Error MoveInto(const fs::path& staging, const fs::path& dir) {
  std::error_code ec;
  // Write-ahead log files beside a database that is gone belong to no one;
  // SQLite would replay them into the restored database.
  for (const char* stale : {"corvantile.db-wal", "corvantile.db-shm"}) fs::remove(dir / stale, ec);
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (ec) return Error::Wrap(FromCode(ec), "preparing the data folder");
  for (const fs::path& f : files) {
    fs::path target = dir / f.lexically_relative(staging);
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Error::Wrap(FromCode(ec), "preparing " + target.parent_path().string());
    if (::rename(f.c_str(), target.c_str()) != 0)
      return Error::Wrap(ErrnoError(), "writing " + target.string());
  }
  return Error();
}

// The restored folder keeps this computer's secrets key when the archive
// brought none (a backup never holds it): what the clinic's database keeps
// sealed was sealed with that key.
Error KeepSecretsKey(const fs::path& dir, const fs::path& staging) {
  std::error_code ec;
  const fs::path current = dir / kSecretsKeyFile, restored = staging / kSecretsKeyFile;
  if (fs::exists(fs::symlink_status(restored, ec)) || !fs::is_regular_file(current, ec)) return Error();
  fs::copy_file(current, restored, ec);
  if (!ec) fs::permissions(restored, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return Error::Wrap(FromCode(ec), "keeping this computer's secrets key");
  return Error();
}

Error CopyOut(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::Wrap(ErrnoError(), "reading the staged backup");
  // The temporary folder is shared: a file or link someone left under this
  // name is replaced, never written through.
  ::unlink(target.c_str());
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    Error err = ErrnoError();
    ::close(in);
    return Error::Wrap(err, "preparing the restore");
  }
  Error err;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = ErrnoError();
      break;
    }
    if (n == 0) break;
    if ((err = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n))))) break;
  }
  if (::close(out) != 0 && !err) err = ErrnoError();
  ::close(in);
  if (err) {
    ::unlink(target.c_str());
    return Error::Wrap(err, "preparing the restore");
  }
  return Error();
}

}  // namespace

const Error ErrForeignBackup = Error::Sentinel(
    ErrorKind::kInvalid,
    "That backup holds changes to the database that this program did not make; it cannot be restored.");
const Error ErrNewerBackup = Error::Sentinel(
    ErrorKind::kInvalid,
    "That backup was taken by a newer version of Corvantile; update this program before restoring it.");
const Error ErrRestoreFolder = Error::Sentinel("the restore folder could not be prepared");
const Error ErrRestoreNotSaved = Error::Sentinel("that backup could not be saved");
const Error ErrRestoreUnanswered = Error::Sentinel("the answer to that upload did not reach its client");
const Error ErrRestoreBusy = Error::Sentinel(
    ErrorKind::kConflict, "Another backup is being checked for restoring; try again once it is done.");

Result<ArchiveManifest> StageRestore(const Ctx& ctx, const std::string& data_dir, std::string_view archive,
                                     const std::function<bool(const ArchiveManifest&)>& answered) {
  const std::string staged = StagedRestorePath(data_dir);
  const fs::path folder = fs::path(staged).parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error::Wrapped(ErrRestoreFolder.message() + ": " + ec.message(), ErrRestoreFolder);

  // One restore at a time: the lock is the restore folder's own, which ends
  // with the process that held it.
  int lock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock < 0) return Error::Wrapped(ErrRestoreFolder.message() + ": " + std::strerror(errno), ErrRestoreFolder);
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing the last descriptor releases the lock
  } unlock{lock};
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return ErrRestoreBusy;
    return Error::Wrapped(ErrRestoreFolder.message() + ": " + std::strerror(errno), ErrRestoreFolder);
  }

  // The upload is written and checked in a folder of its own, under the
  // staged file's name (which the check's messages give), and takes the
  // staged file's place only once it has passed: a failure leaves what was
  // staged before as it was.
  std::string upload = (folder / (std::string(kUploadPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(upload.data())) {
    return Error::Wrapped(ErrRestoreFolder.message() + ": " + std::strerror(errno), ErrRestoreFolder);
  }
  struct RemoveUpload {
    const std::string& p;
    ~RemoveUpload() {
      std::error_code ignored;
      fs::remove_all(p, ignored);
    }
  } remove_upload{upload};
  const std::string checked = (fs::path(upload) / fs::path(staged).filename()).string();
  auto not_saved = [&](Error cause) {
    return Error::Wrapped(ErrRestoreNotSaved.message() + ": " + cause.message(), ErrRestoreNotSaved);
  };
  int fd = ::open(checked.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return not_saved(ErrnoError());
  if (Error err = WriteAll(fd, archive)) {
    ::close(fd);
    return not_saved(err);
  }
  if (::close(fd) != 0) return not_saved(ErrnoError());
  CORV_ASSIGN_OR_RETURN(ArchiveManifest m, CheckRestoreArchive(ctx, checked, upload));
  if (ctx.Done()) return ctx.Err();
  // Staged only for a client that was told so: the one rename left after
  // the answer went out.
  if (!answered(m)) return ctx.Done() ? ctx.Err() : ErrRestoreUnanswered;
  if (::rename(checked.c_str(), staged.c_str()) != 0) return not_saved(ErrnoError());
  return m;
}

void ClearRestoreLeftovers(const std::string& data_dir) {
  std::error_code ec;
  const fs::path folder = fs::path(StagedRestorePath(data_dir)).parent_path();
  const fs::path dir = Clean(data_dir);
  const std::string restoring = dir.filename().string() + "-restoring-";
  // name is prefix followed by the six characters mkdtemp puts in place.
  auto made_by_us = [](const std::string& name, const std::string& prefix) {
    return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
  };
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (made_by_us(name, kUploadPrefix) || made_by_us(name, kCheckingPrefix)) gone.push_back(it->path());
  }
  ec.clear();
  if (dir.has_parent_path()) {
    for (fs::directory_iterator it(dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      if (made_by_us(it->path().filename().string(), restoring)) gone.push_back(it->path());
    }
  }
  for (const fs::path& p : gone) {
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(p, ignored))) fs::remove_all(p, ignored);
  }
}

Result<ArchiveManifest> CheckRestoreArchive(const Ctx& ctx, const std::string& path, const std::string& work_dir) {
  CORV_ASSIGN_OR_RETURN(Plan p, PlanRestore(path, work_dir));
  std::string tmpl = (fs::path(work_dir) / (std::string(kCheckingPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return Error::Wrap(ErrnoError(), "preparing " + work_dir);
  struct RemoveDir {
    const std::string& p;
    ~RemoveDir() {
      std::error_code ignored;
      fs::remove_all(p, ignored);
    }
  } remove_dir{tmpl};
  CORV_RETURN_IF_ERROR(ExtractDatabase(ctx, p, fs::path(tmpl) / kArchiveDatabase));
  return std::move(p.manifest);
}

std::string StagedRestorePath(const std::string& data_dir) {
  return (fs::path(data_dir) / "restore" / "pending.cvbk").string();
}

Result<Restored> RestoreArchive(const std::string& path, const std::string& data_dir, const Clock& clock) {
  Restored out;
  const fs::path dir = Clean(data_dir);
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return Error::Wrap(FromCode(ec), "preparing the data folder");
  CORV_ASSIGN_OR_RETURN(Plan plan, PlanRestore(path, dir.has_parent_path() ? dir.parent_path() : dir));
  out.manifest = plan.manifest;

  std::string tmpl = (dir.parent_path() / (dir.filename().string() + "-restoring-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return Error::Wrap(ErrnoError(), "preparing the data folder");
  ::chmod(tmpl.c_str(), 0755);
  const fs::path staging = tmpl;
  struct RemoveStaging {
    const fs::path& p;
    ~RemoveStaging() {
      std::error_code ignored;
      fs::remove_all(p, ignored);
    }
  } remove_staging{staging};

  // The database first, checked before anything else is unpacked; then
  // the files, each within what the archive said of it.
  CORV_RETURN_IF_ERROR(ExtractDatabase(Ctx(), plan, staging / kArchiveDatabase));
  // The backup's sessions end with it: a session alive when it was taken,
  // or one written into the file by hand, signs no one in here.
  CORV_RETURN_IF_ERROR(store::sqlite::EndSessions((staging / kArchiveDatabase).string()));
  for (size_t k = 0; k < plan.files.size(); ++k) {
    const auto& [entry, rel] = plan.files[k];
    CORV_RETURN_IF_ERROR(Extract(Ctx(), *plan.zip, entry, plan.zip->Name(entry), staging / rel, plan.sizes[k]));
  }

  if (!fs::exists(dir / kArchiveDatabase, ec)) {
    if (!fs::exists(dir, ec)) {
      if (::rename(staging.c_str(), dir.c_str()) != 0)
        return Error::Wrap(ErrnoError(), "preparing the data folder");
      return out;
    }
    CORV_RETURN_IF_ERROR(MoveInto(staging, dir));
    return out;
  }

  CORV_RETURN_IF_ERROR(KeepSecretsKey(dir, staging));
  const fs::path aside = SetAsideName(dir, clock);
  if (::rename(dir.c_str(), aside.c_str()) != 0)
    return Error::Wrap(ErrnoError(), "setting the current clinic aside");
  if (::rename(staging.c_str(), dir.c_str()) != 0) {
    Error moved = Error::Wrap(ErrnoError(), "preparing the data folder");
    if (::rename(aside.c_str(), dir.c_str()) == 0) return moved;
    return Error::Wrapped(moved.message() + " (the previous data is kept at " + aside.string() + ")", moved);
  }
  out.set_aside = aside.string();
  return out;
}

Error ApplyPendingRestore(const std::string& data_dir, const Logger& logger, const Clock& clock,
                          const std::string& temp_dir, std::string* set_aside) {
  if (set_aside) set_aside->clear();
  ClearRestoreLeftovers(data_dir);
  const std::string staged = StagedRestorePath(data_dir);
  struct stat st {};
  if (::stat(staged.c_str(), &st) != 0) return Error();

  const std::string copy = (fs::path(temp_dir) / "corvantile-restore.cvbk").string();
  if (::rename(staged.c_str(), copy.c_str()) != 0) {
    CORV_RETURN_IF_ERROR(CopyOut(staged, copy));
    ::unlink(staged.c_str());
  }
  struct RemoveCopy {
    const std::string& p;
    ~RemoveCopy() { ::unlink(p.c_str()); }
  } remove_copy{copy};

  auto restored = RestoreArchive(copy, data_dir, clock);
  if (!restored.ok()) {
    logger.Error("a staged backup could not be restored; the clinic is unchanged",
                 {{"error", restored.error()}, {"backup", staged}});
    return restored.error();
  }
  if (set_aside) *set_aside = restored->set_aside;
  const ArchiveManifest& m = restored->manifest;
  logger.Info("restored the clinic from a backup",
              {{"clinic", m.clinic_name},
               {"takenAt", timeutil::Format(m.taken_at, "2 January 2006, 3:04 PM")},
               {"files", m.file_count},
               {"previousDataKeptAt", restored->set_aside}});
  return Error();
}

Error ApplyPendingRestore(const std::string& data_dir, const Logger& logger, std::string* set_aside) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return ApplyPendingRestore(data_dir, logger, Clock::System(), tmp.string(), set_aside);
}

Result<std::string> PutBackSetAside(const std::string& data_dir, const std::string& set_aside, const Clock& clock) {
  const fs::path dir = Clean(data_dir);
  std::string base = dir.filename().string() + "-restore-failed-" + timeutil::Format(clock.Now(), "2006-01-02-1504");
  fs::path failed = dir.parent_path() / base;
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(failed, ec)); ++n) failed = dir.parent_path() / (base + "-" + std::to_string(n));
  if (::rename(dir.c_str(), failed.c_str()) != 0) return Error::Wrap(ErrnoError(), "moving the restored clinic aside");
  if (::rename(set_aside.c_str(), dir.c_str()) != 0) {
    Error err = Error::Wrap(ErrnoError(), "putting the previous clinic back");
    ::rename(failed.c_str(), dir.c_str());
    return err;
  }
  return failed.string();
}

}  // namespace corv::service
