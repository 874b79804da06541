#include "service/system/restore.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/json.h"
#include "service/common/secret_box.h"
#include "service/system/digest.h"
#include "service/system/restore_swap.h"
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
std::string MBDown(int64_t bytes) { return std::to_string(std::max<int64_t>(bytes, 0) >> 20) + " MB"; }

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

Result<Plan> PlanRestore(const std::string& path, const fs::path& target_dir,
                         const std::string& shown_as = "") {
  Plan p;
  CORV_ASSIGN_OR_RETURN(p.manifest, ReadArchiveManifest(path, shown_as));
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
  // The figures the sentence gives are the ones compared: what is needed
  // rounded up, what is free rounded down.
  const int64_t free = FreeBytes(target_dir);
  if (free >= 0 && total + kDiskReserve > free) {
    return Error::New("there is not enough free disk space to restore this backup: it needs " +
                      MB(total + kDiskReserve) + " free (" + MB(total) + " to unpack and " + MB(kDiskReserve) +
                      " to spare) and " + MBDown(free) + " is free");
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
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(dir), ec);
  p = (ec ? fs::path(dir) : p).lexically_normal();
  if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();
  return p;
}

// Whether dir is the root of a mount of its own (a disk, a bind mount, a
// container's volume): such a folder cannot be renamed, and what lies
// beside it is on another file system. Told by the kernel where it can
// (bind mounts of one file system included), else by a device other than
// its parent's.
bool IsMountPoint(const fs::path& dir) {
  struct statx sx {};
  if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_BASIC_STATS, &sx) != 0) return false;
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct stat self {}, parent {};
  const fs::path up = dir.has_parent_path() ? dir.parent_path() : fs::path("/");
  if (::stat(dir.c_str(), &self) != 0 || ::stat(up.c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// "<base>" in place, or "<base>-2", "-3"... when that name is taken.
fs::path FreeName(const fs::path& place, const std::string& base) {
  fs::path p = place / base;
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(p, ec)); ++n) p = place / (base + "-" + std::to_string(n));
  return p;
}

// "<name>-<what>-YYYY-MM-DD-hhmm" for the data folder dir, in place.
fs::path AsideName(const fs::path& place, const fs::path& dir, const char* what, const Clock& clock) {
  return FreeName(place, dir.filename().string() + "-" + what + "-" + timeutil::Format(clock.Now(), "2006-01-02-1504"));
}

// In a data folder that is a mount point, what stays in place when its
// contents move: the folders the restore works in and has set aside (this
// time and before), the journal of its swap, and the file system's own
// lost+found.
bool StaysInMount(const fs::path& dir, const std::string& name) {
  const std::string base = dir.filename().string();
  for (const std::string& prefix :
       {base + "-replaced-", base + "-restore-failed-", std::string(".restoring-"), SwapJournalName(base)}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return name == "lost+found";
}

std::vector<std::string> EntriesOf(const fs::path& dir, const std::function<bool(const std::string&)>& stays) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!stays(name)) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The swap that sets the clinic in the data folder dir aside (to aside)
// and puts incoming in its place. A data folder that is a mount point
// cannot be renamed: its contents (but what StaysInMount) move into aside,
// a new folder inside it, then the contents of incoming, a folder inside it
// too, take their place, and incoming is removed. Any other is renamed
// whole, beside itself.
Swap PlanSwap(const fs::path& dir, const fs::path& incoming, const fs::path& aside, bool mount) {
  Swap s;
  s.place = aside.parent_path();
  s.journal = SwapJournalName(dir.filename().string());
  s.aside = aside.filename().string();
  if (!mount) {
    s.moves = {{dir.filename().string(), s.aside}, {incoming.filename().string(), dir.filename().string()}};
    s.first_in = 1;
    return s;
  }
  const std::string in = incoming.filename().string();
  s.make = {s.aside};
  for (const std::string& n : EntriesOf(
           dir, [&](const std::string& n) { return n == in || n == s.aside || StaysInMount(dir, n); })) {
    s.moves.push_back({n, s.aside + "/" + n});
  }
  s.first_in = s.moves.size();
  for (const std::string& n : EntriesOf(incoming, [](const std::string&) { return false; })) {
    s.moves.push_back({in + "/" + n, n});
  }
  s.remove = {in};
  return s;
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

// Makes the file at path hold only its bytes [offset, offset + length):
// they move down to its start, in place, and the rest is cut off. The file
// never grows, so the disk needs no room for it.
Error CutTo(const Ctx& ctx, const std::string& path, uint64_t offset, uint64_t length) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrnoError();
  Error err;
  if (offset > 0) {
    std::vector<char> buf(4 << 20);
    for (uint64_t done = 0; done < length && !err;) {
      if (ctx.Done()) {
        err = ctx.Err();
        break;
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - done));
      ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? ErrnoError() : Error::New("the upload is shorter than it was");
        break;
      }
      for (ssize_t put = 0; put < n && !err;) {
        ssize_t w = ::pwrite(fd, buf.data() + put, static_cast<size_t>(n - put), static_cast<off_t>(done + put));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) err = ErrnoError();
        else put += w;
      }
      done += static_cast<uint64_t>(n);
    }
  }
  if (!err && ::ftruncate(fd, static_cast<off_t>(length)) != 0) err = ErrnoError();
  if (::close(fd) != 0 && !err) err = ErrnoError();
  return err;
}

// In the restore folder: the archive a start is applying, and what a
// failed restore keeps.
constexpr const char* kApplyingFile = "applying.cvbk";
constexpr const char* kKeptFile = "not-restored.cvbk";
constexpr const char* kFailureNote = "not-restored.json";

fs::path RestoreFolder(const std::string& data_dir) { return fs::path(StagedRestorePath(data_dir)).parent_path(); }

// Removes a failure kept before, and its note.
void ForgetFailure(const std::string& data_dir) {
  std::error_code ignored;
  fs::remove(RestoreFolder(data_dir) / kKeptFile, ignored);
  fs::remove(RestoreFolder(data_dir) / kFailureNote, ignored);
}

// A journal of a swap cut short: in the data folder dir when that is a
// mount point, else beside it.
Result<std::optional<Swap>> FindSwap(const fs::path& dir) {
  const std::string name = SwapJournalName(dir.filename().string());
  for (const fs::path& place : {dir, dir.parent_path()}) {
    CORV_ASSIGN_OR_RETURN(std::optional<Swap> s, ReadSwap(place, name));
    if (s) return s;
  }
  return std::optional<Swap>();
}

// Whether name is "<base>-restore-failed-YYYY-MM-DD-hhmm", or that with
// "-2", "-3"... (AsideName's).
bool IsFailedCopy(const std::string& name, const std::string& base) {
  const std::string prefix = base + "-restore-failed-", shape = "0000-00-00-0000";
  if (name.size() < prefix.size() + shape.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view rest = std::string_view(name).substr(prefix.size());
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '-' ? rest[i] != '-' : !std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
  }
  rest.remove_prefix(shape.size());
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest.front() != '-') return false;
  return std::all_of(rest.begin() + 1, rest.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Once a restored clinic that could not start is undone (at once, or by a
// later start finishing the swap): the owner is told, the log says so, and
// of the copies of restored clinics that could not start only this one,
// kept, is kept: each is a copy of a backup the owner still has.
void AfterPutBack(const fs::path& dir, const std::string& kept, const std::string& reason, const Clock& clock,
                  const Logger& logger) {
  logger.Error("the restored backup could not be opened; the clinic as it was before the restore is back",
               {{"error", reason}, {"restoredKeptAt", kept}});
  RecordRestoreFailure(dir.string(), clock, reason, kept, logger);
  const fs::path place = fs::path(kept).parent_path();
  const std::string base = dir.filename().string();
  std::vector<fs::path> older;
  std::error_code ec;
  for (fs::directory_iterator it(place, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->path() != fs::path(kept) && IsFailedCopy(name, base) && it->is_directory(ec) &&
        !it->is_symlink(ec)) {
      older.push_back(it->path());
    }
  }
  for (const fs::path& p : older) {
    std::error_code failed;
    fs::remove_all(p, failed);
    if (failed) {
      logger.Warn("an earlier restored clinic that could not start could not be removed",
                  {{"path", p.string()}, {"error", failed.message()}});
    }
  }
}

// Once a restore's swap is done (at once, or finished by a later start):
// the archive goes (from where the clinic it replaced went, or from here
// when nothing was set aside), and so does a failure kept from before.
void AfterRestore(const std::string& data_dir, const Restored& r, const Logger& logger,
                  std::string* set_aside) {
  std::error_code ec;
  const fs::path home = r.set_aside.empty() ? fs::path(data_dir) : fs::path(r.set_aside);
  fs::remove(RestoreFolder(home.string()) / kApplyingFile, ec);
  ForgetFailure(data_dir);
  if (set_aside) *set_aside = r.set_aside;
  const ArchiveManifest& m = r.manifest;
  logger.Info("restored the clinic from a backup",
              {{"clinic", m.clinic_name},
               {"takenAt", timeutil::Format(m.taken_at, "2 January 2006, 3:04 PM")},
               {"files", m.file_count},
               {"previousDataKeptAt", r.set_aside}});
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

Result<ArchiveManifest> StageRestore(const Ctx& ctx, const std::string& data_dir, const UploadedArchive& archive,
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
  // An upload kept in a file on this disk is taken over, not copied: a
  // second name for it here, cut down to the archive in place. The request
  // drops its own name once answered.
  bool placed = false;
  if (!archive.file.empty() && ::link(archive.file.c_str(), checked.c_str()) == 0) {
    if (Error err = CutTo(ctx, checked, archive.offset, archive.bytes.size())) {
      if (ctx.Done()) return ctx.Err();
      return not_saved(err);
    }
    placed = true;
  }
  if (!placed) {
    int fd = ::open(checked.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return not_saved(ErrnoError());
    if (Error err = WriteAll(fd, archive.bytes)) {
      ::close(fd);
      return not_saved(err);
    }
    if (::close(fd) != 0) return not_saved(ErrnoError());
  }
  CORV_ASSIGN_OR_RETURN(ArchiveManifest m, CheckRestoreArchive(ctx, checked, upload));
  if (ctx.Done()) return ctx.Err();
  // Staged only for a client that was told so: the one rename left after
  // the answer went out.
  if (!answered(m)) return ctx.Done() ? ctx.Err() : ErrRestoreUnanswered;
  if (::rename(checked.c_str(), staged.c_str()) != 0) return not_saved(ErrnoError());
  ForgetFailure(data_dir);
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
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (made_by_us(it->path().filename().string(), ".restoring-")) gone.push_back(it->path());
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

Result<Restored> RestoreArchive(const std::string& path, const std::string& data_dir, const Clock& clock,
                                const RestoreOptions& opts) {
  Restored out;
  const fs::path dir = Clean(data_dir);
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return Error::Wrap(FromCode(ec), "preparing the data folder");
  // A data folder that is a mount point is unpacked within itself, on its
  // own disk; any other beside itself, to be swapped whole.
  const bool mount = fs::is_directory(dir, ec) && IsMountPoint(dir);
  const fs::path place = mount || !dir.has_parent_path() ? dir : dir.parent_path();
  CORV_ASSIGN_OR_RETURN(Plan plan, PlanRestore(path, place, opts.shown_as));
  out.manifest = plan.manifest;

  std::string tmpl =
      (mount ? dir / ".restoring-XXXXXX" : dir.parent_path() / (dir.filename().string() + "-restoring-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return Error::Wrap(ErrnoError(), "preparing the data folder");
  ::chmod(tmpl.c_str(), 0755);
  const fs::path staging = tmpl;
  struct RemoveStaging {
    const fs::path& p;
    bool keep = false;
    ~RemoveStaging() {
      std::error_code ignored;
      if (!keep) fs::remove_all(p, ignored);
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
  const fs::path aside = AsideName(mount ? dir : dir.parent_path(), dir, "replaced", clock);
  Swap swap = PlanSwap(dir, staging, aside, mount);
  swap.aside_words = "setting the current clinic aside";
  swap.in_words = "preparing the data folder";
  swap.kind = Swap::Kind::kRestore;
  swap.clinic = plan.manifest.clinic_name;
  swap.taken_at = RFC3339NanoLocal(plan.manifest.taken_at);
  swap.files = plan.manifest.file_count;
  CORV_RETURN_IF_ERROR(RunSwap(swap, opts.swap_steps));
  // Stopped part-way (a test's): what comes in stays, as it would.
  remove_staging.keep = out.cut_short = opts.swap_steps && *opts.swap_steps <= swap.Steps();
  out.set_aside = aside.string();
  return out;
}

Error ApplyPendingRestore(const std::string& data_dir, const Logger& logger, const Clock& clock,
                          std::string* set_aside, std::optional<size_t> swap_steps) {
  if (set_aside) set_aside->clear();
  const fs::path dir = Clean(data_dir);
  // A swap cut short is finished before anything else: the folders it
  // joins are no leftovers, and neither holds the whole clinic alone. One
  // that cannot be finished keeps the clinic from starting: it would start
  // empty.
  auto cut = FindSwap(dir);
  Error unfinished = cut.ok() ? Error() : cut.error();
  if (!unfinished && *cut) unfinished = FinishSwap(**cut);
  if (unfinished) {
    logger.Error("a restore cut short could not be finished; Corvantile does not start until it is",
                 {{"error", unfinished}});
    return unfinished;
  }
  ClearRestoreLeftovers(data_dir);
  if (*cut) {
    const Swap& s = **cut;
    const std::string aside = (s.place / s.aside).string();
    if (s.kind == Swap::Kind::kPutBack) {
      AfterPutBack(dir, aside, s.reason, clock, logger);
      return Error();
    }
    Restored r;
    r.manifest.clinic_name = s.clinic;
    if (auto at = timeutil::ParseRFC3339(s.taken_at); at.ok()) r.manifest.taken_at = *at;
    r.manifest.file_count = s.files;
    r.set_aside = aside;
    AfterRestore(data_dir, r, logger, set_aside);
    return Error();
  }

  const fs::path folder = RestoreFolder(data_dir);
  const fs::path staged = StagedRestorePath(data_dir), applying = folder / kApplyingFile;
  std::error_code ec;

  // Kept, never tried again: the owner is told why, and chooses the backup
  // again.
  auto keep = [&](const Error& err) {
    const fs::path kept = folder / kKeptFile;
    const bool moved = ::rename(applying.c_str(), kept.c_str()) == 0;
    RecordRestoreFailure(data_dir, clock, err.message(), moved ? kept.string() : std::string(), logger);
    logger.Error("a staged backup could not be restored; the clinic is unchanged",
                 {{"error", err}, {"backupKeptAt", moved ? kept.string() : std::string()}});
    return err;
  };
  if (fs::exists(fs::symlink_status(applying, ec))) {
    keep(Error::New("the restore was cut short when Corvantile stopped"));
  }
  if (!fs::exists(fs::symlink_status(staged, ec))) return Error();

  // Renamed within its folder, so that a start cut short does not try it
  // again; the archive is read from there, and moves aside with the
  // clinic it replaces (its descriptor open). Its name is this program's:
  // the owner is told of "this backup".
  if (::rename(staged.c_str(), applying.c_str()) != 0) {
    Error err = Error::Wrap(ErrnoError(), "reading the staged backup");
    logger.Error("a staged backup could not be restored; the clinic is unchanged",
                 {{"error", err}, {"backupKeptAt", staged.string()}});
    RecordRestoreFailure(data_dir, clock, err.message(), staged.string(), logger);
    return err;
  }
  auto restored = RestoreArchive(applying.string(), data_dir, clock, {"this backup", swap_steps});
  if (!restored.ok() && restored.error().Is(ErrSwapUnfinished)) {
    logger.Error("a restore cut short could not be finished; Corvantile does not start until it is",
                 {{"error", restored.error()}});
    return restored.error();
  }
  if (!restored.ok()) return keep(restored.error());
  if (restored->cut_short) return Error();  // as the process's end leaves it
  AfterRestore(data_dir, *restored, logger, set_aside);
  return Error();
}

Error ApplyPendingRestore(const std::string& data_dir, const Logger& logger, std::string* set_aside) {
  return ApplyPendingRestore(data_dir, logger, Clock::System(), set_aside);
}

void RecordRestoreFailure(const std::string& data_dir, const Clock& clock, const std::string& reason,
                          const std::string& kept, const Logger& logger) {
  json::Writer w;
  domain::RestoreFailure{clock.Now(), reason, kept}.WriteJSON(w);
  const fs::path folder = RestoreFolder(data_dir);
  const std::string note = (folder / kFailureNote).string(), part = note + ".part";
  std::error_code ec;
  fs::create_directories(folder, ec);
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  Error err = fd < 0 ? ErrnoError() : WriteAll(fd, w.str());
  if (fd >= 0 && ::close(fd) != 0 && !err) err = ErrnoError();
  if (!err && ::rename(part.c_str(), note.c_str()) != 0) err = ErrnoError();
  if (err) {
    ::unlink(part.c_str());
    logger.Error("the owner could not be told why a restore failed", {{"error", err}, {"reason", reason}});
  }
}

std::optional<domain::RestoreFailure> ReadRestoreFailure(const std::string& data_dir) {
  const fs::path note = RestoreFolder(data_dir) / kFailureNote;
  int fd = ::open(note.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (64 << 10);) text.append(buf, size_t(n));
  ::close(fd);
  domain::RestoreFailure f;
  std::string at;
  if (json::DecodeObject(text, [&](json::Fields& r) { r.Str("at", &at).Str("reason", &f.reason).Str("kept", &f.kept); }))
    return std::nullopt;
  auto when = timeutil::ParseRFC3339(at);
  if (!when.ok() || f.reason.empty()) return std::nullopt;
  f.at = *when;
  return f;
}

Result<std::string> PutBackSetAside(const std::string& data_dir, const std::string& set_aside,
                                    const Error& why, const Clock& clock, const Logger& logger,
                                    std::optional<size_t> swap_steps) {
  const fs::path dir = Clean(data_dir), from = Clean(set_aside);
  // Set aside inside the data folder: a mount point, whose contents move.
  const bool mount = from.parent_path() == dir;
  const fs::path failed = AsideName(mount ? dir : dir.parent_path(), dir, "restore-failed", clock);
  Swap swap = PlanSwap(dir, from, failed, mount);
  swap.aside_words = "moving the restored clinic aside";
  swap.in_words = "putting the previous clinic back";
  swap.kind = Swap::Kind::kPutBack;
  swap.fresh = false;  // the clinic as it was, on disk since before the restore
  swap.reason = "the restored clinic could not be opened: " + why.message();
  CORV_RETURN_IF_ERROR(RunSwap(swap, swap_steps));
  if (swap_steps && *swap_steps <= swap.Steps()) return failed.string();  // as the process's end leaves it
  AfterPutBack(dir, failed.string(), swap.reason, clock, logger);
  return failed.string();
}

}  // namespace corv::service
