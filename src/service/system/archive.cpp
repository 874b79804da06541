#include "service/system/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "base/json.h"
#include "service/system/digest.h"
#include "service/system/zip_reader.h"

namespace corv::service {

namespace fs = std::filesystem;

namespace {

Error Errno() { return Error::New(std::strerror(errno)); }

std::string LastElement(const std::string& path) { return fs::path(path).filename().string(); }

// A name no other writer picks: path + "." + 16 random hex digits + ".part".
std::string PartName(const std::string& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.part", static_cast<unsigned long long>(rng()));
  return path + suffix;
}

// Streams the file at src through SHA-256: its digest and length.
struct FileDigest {
  std::string sha256;
  int64_t bytes = 0;
};
Result<FileDigest> Digest(const Ctx& ctx, const std::string& src) {
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Wrap(Errno(), "reading " + LastElement(src));
  Sha256 sha;
  FileDigest out;
  std::vector<char> buf(1 << 16);
  for (;;) {
    if (ctx.Done()) {
      ::close(fd);
      return ctx.Err();
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Errno();
      ::close(fd);
      return Error::Wrap(err, "reading " + LastElement(src));
    }
    if (n == 0) break;
    sha.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    out.bytes += n;
  }
  ::close(fd);
  out.sha256 = sha.HexDigest();
  return out;
}

// The earliest date a ZIP entry can carry (1 January 1980, 00:00): entries
// carry no modification time of their own.
constexpr zip_uint16_t kNoDate = (1 << 5) | 1;

// Deflate's fastest level: a clinic's database is hundreds of megabytes
// and the owner waits for the backup; the higher levels take several times
// as long for a few per cent less.
constexpr zip_uint32_t kLevel = 1;

// The archive being written: libzip compresses every entry when it is
// closed, reading each source file then. The close gives up, between pieces
// of the entries, once ctx has ended; libzip then removes its own
// temporary file.
class Writer {
 public:
  Writer(zip_t* z, const Ctx& ctx) : zip_(z), ctx_(ctx) {
    zip_register_cancel_callback_with_state(
        zip_,
        [](zip_t*, void* state) -> int { return static_cast<const Ctx*>(state)->Done() ? 1 : 0; }, nullptr,
        const_cast<Ctx*>(&ctx_));
  }
  ~Writer() {
    if (zip_) zip_discard(zip_);
  }

  // Adds the file src under name: its digest and length, read in one pass
  // before the entry is made (the entry then takes exactly those bytes).
  Result<FileDigest> AddFile(const std::string& src, const std::string& name) {
    CORV_ASSIGN_OR_RETURN(FileDigest d, Digest(ctx_, src));
    zip_source_t* s = zip_source_file(zip_, src.c_str(), 0, d.bytes);
    if (!s) return Error::Wrap(Error::New(zip_strerror(zip_)), "adding " + name);
    if (Error err = Add(s, name)) return Error::Wrap(err, "adding " + name);
    return d;
  }

  // Adds text under name; the text must outlive Close.
  Error AddText(const std::string& text, const std::string& name) {
    zip_source_t* s = zip_source_buffer(zip_, text.data(), text.size(), 0);
    if (!s) return Error::New(zip_strerror(zip_));
    return Add(s, name);
  }

  Error Close() {
    if (zip_close(zip_) != 0) return ctx_.Done() ? ctx_.Err() : Error::New(zip_strerror(zip_));
    zip_ = nullptr;
    return Error();
  }

 private:
  Error Add(zip_source_t* s, const std::string& name) {
    zip_int64_t i = zip_file_add(zip_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
      zip_source_free(s);
      return Error::New(zip_strerror(zip_));
    }
    auto idx = static_cast<zip_uint64_t>(i);
    if (zip_set_file_compression(zip_, idx, ZIP_CM_DEFLATE, kLevel) != 0 ||
        zip_file_set_dostime(zip_, idx, 0, kNoDate, 0) != 0) {
      return Error::New(zip_strerror(zip_));
    }
    return Error();
  }

  zip_t* zip_;
  const Ctx& ctx_;
};

// The temporary files of backups this process is writing now, which a
// clean-up of stale ones leaves alone.
std::mutex in_flight_mu;
std::multiset<std::string> in_flight;

// Whether name is one of the temporary files a backup writes in its
// folder: "corvantile-<when>.cvbk.<hex>.part", libzip's own
// "<that>.<6 characters>", or a database snapshot
// ".corvantile-backup-<6 characters>" (with its "-journal").
bool IsBackupTemp(const std::string& name) {
  if (name.rfind(".corvantile-backup-", 0) == 0) return true;
  if (name.rfind("corvantile-", 0) != 0) return false;
  size_t cvbk = name.find(".cvbk.");
  if (cvbk == std::string::npos) return false;
  size_t part = name.find(".part", cvbk);
  return part != std::string::npos && (part + 5 == name.size() || name[part + 5] == '.');
}

// Every regular file under root, in the lexical order of a depth-first walk
// (a folder's entries sorted by name, each folder walked where it sorts).
Error Walk(const fs::path& root, std::vector<fs::path>* out) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return Error::New(ec.message() + ": " + root.string());
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  for (const fs::path& p : entries) {
    fs::file_status st = fs::symlink_status(p, ec);
    if (ec) return Error::New(ec.message() + ": " + p.string());
    if (fs::is_directory(st)) {
      CORV_RETURN_IF_ERROR(Walk(p, out));
    } else if (fs::is_regular_file(st)) {
      out->push_back(p);
    }
  }
  return Error();
}

Error SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno();
  Error err;
  if (::fsync(fd) != 0) err = Errno();
  if (::close(fd) != 0 && !err) err = Errno();
  return err;
}

}  // namespace

std::string RFC3339NanoLocal(Time t) {
  std::string base = timeutil::RFC3339Local(timeutil::TruncateSeconds(t));
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - timeutil::TruncateSeconds(t)).count();
  if (nanos <= 0 || base.size() < 19) return base;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
  std::string f = frac;
  while (f.back() == '0') f.pop_back();
  return base.substr(0, 19) + f + base.substr(19);
}

std::string ArchiveManifest::ToJSON() const {
  std::string out = "{\n";
  auto key = [&](const char* k, bool first = false) {
    if (!first) out += ",\n";
    out += "  ";
    json::AppendQuoted(out, k);
    out += ": ";
  };
  key("version", true);
  json::AppendQuoted(out, version);
  key("clinicName");
  json::AppendQuoted(out, clinic_name);
  key("takenAt");
  json::AppendQuoted(out, RFC3339NanoLocal(taken_at));
  key("reason");
  json::AppendQuoted(out, reason);
  key("databaseBytes");
  out += std::to_string(database_bytes);
  key("databaseSha256");
  json::AppendQuoted(out, database_sha256);
  key("fileCount");
  out += std::to_string(file_count);
  out += "\n}";
  return out;
}

BackupTemp::BackupTemp(std::string path) : path_(std::move(path)) {
  std::lock_guard lock(in_flight_mu);
  in_flight.insert(path_);
}

BackupTemp::~BackupTemp() {
  std::lock_guard lock(in_flight_mu);
  in_flight.erase(in_flight.find(path_));
}

int RemoveStaleBackupFiles(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::path> stale;
  {
    std::lock_guard lock(in_flight_mu);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!IsBackupTemp(name) || !it->is_regular_file(ec)) continue;
      const std::string full = it->path().string();
      bool ours = false;
      for (const std::string& p : in_flight) ours = ours || full.rfind(p, 0) == 0;
      if (!ours) stale.push_back(it->path());
    }
  }
  int removed = 0;
  for (const fs::path& p : stale) removed += ::unlink(p.c_str()) == 0 ? 1 : 0;
  return removed;
}

Result<int64_t> WriteArchive(const std::string& path, const std::string& db_path, const std::string& data_dir,
                             ArchiveManifest manifest) {
  return WriteArchive(Ctx(), path, db_path, data_dir, std::move(manifest));
}

Result<int64_t> WriteArchive(const Ctx& ctx, const std::string& path, const std::string& db_path,
                             const std::string& data_dir, ArchiveManifest manifest) {
  const std::string part = PartName(path);
  BackupTemp claim(part);
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Error::Wrap(Errno(), "writing the backup");
  ::close(fd);
  struct RemovePart {
    const std::string& p;
    ~RemovePart() { ::unlink(p.c_str()); }
  } remove_part{part};
  auto stopped = [&] { return Error::Wrap(ctx.Err(), "writing the backup"); };

  int code = 0;
  zip_t* z = zip_open(part.c_str(), ZIP_TRUNCATE, &code);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    Error err = Error::New(zip_error_strerror(&e));
    zip_error_fini(&e);
    return Error::Wrap(err, "writing the backup");
  }
  Writer w(z, ctx);

  auto db = w.AddFile(db_path, kArchiveDatabase);
  if (!db.ok()) return ctx.Done() ? stopped() : db.error();
  manifest.database_bytes = db->bytes;
  manifest.database_sha256 = db->sha256;

  int64_t files = 0;
  for (const char* folder : kArchiveFolders) {
    fs::path root = fs::path(data_dir) / folder;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    std::vector<fs::path> found;
    CORV_RETURN_IF_ERROR(Walk(root, &found));
    for (const fs::path& p : found) {
      if (ctx.Done()) return stopped();
      std::string rel = p.lexically_relative(data_dir).generic_string();
      std::replace(rel.begin(), rel.end(), '\\', '/');
      auto added = w.AddFile(p.string(), kArchiveFiles + rel);
      if (!added.ok()) return ctx.Done() ? stopped() : added.error();
      ++files;
    }
  }
  manifest.file_count = files;
  if (ctx.Done()) return stopped();

  const std::string text = manifest.ToJSON();
  if (Error err = w.AddText(text, kArchiveManifest)) return Error::Wrap(err, "describing the backup");

  if (Error err = w.Close()) {
    if (ctx.Done()) return stopped();
    return Error::Wrap(err, "finishing the backup");
  }
  if (Error err = SyncFile(part)) return Error::Wrap(err, "finishing the backup");
  if (::rename(part.c_str(), path.c_str()) != 0) return Error::Wrap(Errno(), "finishing the backup");

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::Wrap(Errno(), "stat " + path);
  return static_cast<int64_t>(st.st_size);
}

Result<ArchiveManifest> ReadArchiveManifest(const std::string& path, const std::string& shown_as) {
  const std::string name = shown_as.empty() ? LastElement(path) : shown_as;
  auto zr = ZipReader::Open(path);
  if (!zr.ok()) return Error::New(name + " is not a Corvantile backup");
  const ZipReader& r = **zr;
  std::optional<int64_t> at = r.Find(kArchiveManifest);
  if (!at) return Error::New(name + " has no manifest \xE2\x80\x94 it is not a Corvantile backup");

  // A manifest is a few hundred bytes; a huge one is not ours.
  constexpr size_t kMaxManifest = 1 << 20;
  const Error too_big = Error::New("too big");
  std::string text;
  bool open_failed = false;
  Error err = r.Read(
      *at,
      [&](std::string_view piece) -> Error {
        if (text.size() + piece.size() > kMaxManifest) return too_big;
        text.append(piece);
        return Error();
      },
      &open_failed);
  // An entry that opens but cannot be read whole (damaged bytes, a failed
  // checksum) is an unreadable manifest like one that does not decode.
  if (err && open_failed) return err;

  ArchiveManifest m;
  std::string taken_at;
  Error bad = err;
  if (!bad) {
    bad = json::DecodeObject(text, [&](json::Fields& f) {
      f.Str("version", &m.version)
          .Str("clinicName", &m.clinic_name)
          .Str("takenAt", &taken_at)
          .Str("reason", &m.reason)
          .Int("databaseBytes", &m.database_bytes)
          .Str("databaseSha256", &m.database_sha256)
          .Int("fileCount", &m.file_count);
    });
  }
  if (!bad && !taken_at.empty()) {
    auto t = timeutil::ParseRFC3339(taken_at);
    if (t.ok()) {
      m.taken_at = *t;
    } else {
      bad = t.error();
    }
  }
  if (bad) return Error::New(name + " has an unreadable manifest");
  if (!r.Find(kArchiveDatabase)) return Error::New(name + " contains no database");
  return m;
}

}  // namespace corv::service
