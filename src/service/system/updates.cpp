/*
 * Checks signed update packages, stages a chosen one for the next start and keeps the history of
 * updates. Inspect is the gate that Apply and Find share: it reads the ZIP, has VerifiedManifest
 * check the signature, hashes the program and then compares versions and history. Apply goes on
 * from its result through backup, staged program, manifest and marker to the database row, in that
 * order, so the marker appears only once the files it leads to are written. Apply and Rollback
 * hold one mutex because both change the marker and the updates table. VerifyStagedManifest
 * repeats the manifest check for the start that installs.
 */
#include "service/system/updates.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "base/json.h"
#include "base/text.h"
#include "service/common/errors.h"
#include "service/system/digest.h"
#include "service/system/zip_reader.h"

namespace corv::service {

const Error ErrNotAPackage = Error::Sentinel(ErrorKind::kInvalid, "that is not a Corvantile update package");
const Error ErrNotGenuine = Error::Sentinel(ErrorKind::kInvalid, "that update package is not genuine");
const Error ErrOlderPackage =
    Error::Sentinel(ErrorKind::kInvalid, "that package is older than what is installed");
const Error ErrBackupRequired =
    Error::Sentinel(ErrorKind::kInvalid, "a backup is required before an update can be applied");
const Error ErrAlreadyInstalled =
    Error::Sentinel(ErrorKind::kInvalid, "the program in that package is already installed");

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestEntry = "manifest.json";
constexpr const char* kProgramEntry = "corvantile";

// Stops reading an entry at kEntryLimit: what lies beyond is not read.
const Error ErrEnough = Error::Sentinel("read as far as an entry is read");

// The index of the first entry whose last name element is name.
std::optional<int64_t> FindEntry(const ZipReader& z, std::string_view name) {
  // Only the last name element is compared, so a package zipped with a top folder works too:
  // "build/manifest.json" matches "manifest.json". A folder entry such as "corvantile/" ends in a
  // slash, leaves an empty element and never matches.
  for (int64_t i = 0; i < z.Count(); ++i) {
    std::string full = z.Name(i);
    std::string_view s(full);
    size_t slash = s.rfind('/');
    if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
    if (s == name) return i;
  }
  return std::nullopt;
}

// Reads the entry up to kEntryLimit bytes, handing each piece to sink.
Error ReadEntry(const ZipReader& z, int64_t index, const std::function<Error(std::string_view)>& sink) {
  // total counts the bytes handed on. The piece that would pass the limit is cut to what remains,
  // and ErrEnough then stops the ZIP reader; with full pieces of 64 KiB that happens after 4096 of
  // them, at 268435456 bytes. ErrEnough becomes success at the end, while an error from sink or
  // from the reader reaches the caller unchanged.
  int64_t total = 0;
  Error err = z.Read(index, [&](std::string_view piece) -> Error {
    piece = piece.substr(0, static_cast<size_t>(std::min<int64_t>(piece.size(), kEntryLimit - total)));
    total += static_cast<int64_t>(piece.size());
    CORV_RETURN_IF_ERROR(sink(piece));
    return total >= kEntryLimit ? ErrEnough : Error();
  });
  return err.Is(ErrEnough) ? Error() : err;
}

// The signed document of a manifest; false when builtAt is not RFC 3339.
bool DocumentOf(const Manifest& m, SignedDocument* doc) {
  // built_at is parsed twice: as an instant for the issue time, and by its first ten characters as
  // a calendar date, so that the years are counted on the date as written and not on the UTC one.
  auto built = timeutil::ParseRFC3339(m.built_at);
  auto day = ParseDate(std::string_view(m.built_at).substr(0, 10));
  if (!built.ok() || !day.ok()) return false;
  // A hundred calendar years on builtAt's own calendar: a 29 February that
  // does not exist then becomes 1 March.
  const int64_t days = day->Add(100, 0, 0).DaysSinceEpoch() - day->DaysSinceEpoch();
  // The expiry is the issue instant plus whole days of 24 hours. A package built on 2026-01-01
  // gets 36524 days: 100 times 365 plus 24 leap days, 2100 not being a leap year. This sum must
  // stay as it is, since the verifier is given the result as part of the document.
  doc->payload = {.key = m.binary_sha256,
                  .version = m.version,
                  .edition = "update",
                  .issued_at = *built,
                  .expires_at = *built + std::chrono::hours(24 * days)};
  doc->signature = m.signature;
  return true;
}

// Dropping every other character, the slash above all, keeps the name a single path element inside
// the updates folder: "1.2.0/../x" gives "corvantile-1.2.0..x". The cast is needed because isalnum
// is undefined for negative char values.
std::string StagedName(std::string_view version) {
  std::string name = "corvantile-";
  for (char c : version) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-') name += c;
  }
  return name;
}

// The stream is checked after close, because buffered bytes may reach the disk only then and a
// full disk would otherwise go unnoticed. The mode is set explicitly since the one the stream
// creates a file with depends on the umask. On failure a partial file may remain, which the caller
// has to deal with.
Error WriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return Error::New("could not write " + path);
  if (chmod(path.c_str(), mode) != 0) return Error::New("could not set the mode of " + path);
  return Error();
}

// The whole file; nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty file is not a failure: it gives an empty string, and nullopt is kept for a file that
  // did not open or broke off while being read.
  if (!in.is_open() || in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

// Apply stores this text beside the staged program, so the field names must stay those that
// VerifiedManifest decodes. Spacing and field order may differ from the package's own manifest,
// because the signature is checked against the decoded values and not against the JSON text.
void Manifest::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("version", version).Field("builtAt", built_at).Key("notes").BeginArray();
  for (const auto& n : notes) w.String(n);
  w.EndArray().Field("binarySha256", binary_sha256).Field("signature", signature).EndObject();
}

void UpdatePackage::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("manifest");
  manifest.WriteJSON(w);
  w.Field("path", path)
      .Field("sizeBytes", size_bytes)
      .Field("currentVersion", current_version)
      .Field("newer", newer)
      .EndObject();
}

void UpdateHistoryRow::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("version", version)
      .Field("fromVersion", from_version)
      .Field("appliedBy", applied_by)
      .Field("appliedAt", applied_at)
      .Field("result", result)
      .Field("backupPath", backup_path)
      .Field("note", note)
      .EndObject();
}

// Everything from the first "-" is cut before the "v" is dropped, so "v1.12.3-rc1" gives {1, 12,
// 3} and "2.5" gives {2, 5, 0}. A pre-release therefore equals its release, and neither counts as
// newer than the other.
std::array<int64_t, 3> VersionParts(std::string_view v) {
  v = v.substr(0, v.find('-'));
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::array<int64_t, 3> out{0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? v.find('.') : std::string_view::npos;
    std::string_view piece = v.substr(0, dot);
    int64_t n = 0;
    for (char c : piece) {
      // The bound is tested before the multiplication, so n * 10 + 9 still fits in int64_t; a
      // longer run of digits is cut short instead of overflowing.
      if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) break;
      n = n * 10 + (c - '0');
    }
    out[i] = n;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

// Arrays compare element by element from the left, as numbers: 1.10.0 is newer than 1.9.9 because
// 10 > 9 in the second place. Equal versions are not newer.
bool NewerVersion(std::string_view a, std::string_view b) { return VersionParts(a) > VersionParts(b); }

Result<Manifest> VerifiedManifest(const Verifier& verifier, std::string_view text) {
  Manifest m;
  // A non-empty version is required here because the version comparison would quietly read an
  // empty one as 0.0.0.
  if (json::DecodeObject(text,
                         [&](json::Fields& f) {
                           f.Str("version", &m.version)
                               .Str("builtAt", &m.built_at)
                               .Strs("notes", &m.notes)
                               .Str("binarySha256", &m.binary_sha256)
                               .Str("signature", &m.signature);
                         }) ||
      m.version.empty()) {
    return ErrNotAPackage;
  }
  SignedDocument doc;
  if (!DocumentOf(m, &doc)) return ErrNotAPackage;
  if (verifier.Verify(doc)) return ErrNotGenuine;
  return m;
}

std::string StagedManifestPath(const std::string& staged) { return staged + ".manifest.json"; }

// The signature is checked first, so the version that is compared and the digest that is returned
// both come from a verified manifest. A package of the same version as the running one is refused
// as well.
Result<std::string> VerifyStagedManifest(const Verifier& verifier, std::string_view text,
                                         std::string_view running_version) {
  CORV_ASSIGN_OR_RETURN(Manifest m, VerifiedManifest(verifier, text));
  if (!NewerVersion(m.version, running_version)) {
    return Detail(ErrOlderPackage, std::string(running_version) + " is installed");
  }
  return text::ToLower(m.binary_sha256);
}

// The clock is kept by reference and must outlive this object. An empty backup function is
// accepted, but Apply then refuses every package it gets as far as backing up for.
Updates::Updates(std::shared_ptr<store::DB> db, Verifier verifier, PreUpdateBackup backup,
                 std::string version, std::string dir, std::vector<std::string> search, const Clock& clock)
    : db_(std::move(db)),
      verifier_(std::move(verifier)),
      backup_(std::move(backup)),
      version_(std::move(version)),
      dir_(std::move(dir)),
      search_(std::move(search)),
      clock_(clock) {}

// Only reads, and takes no lock, so Apply can call it while holding staging_. The manifest is
// verified before the program is hashed: that spares the long read for a bad manifest, and the
// digest compared against is one that the signature covers.
Result<UpdatePackage> Updates::Inspect(const Ctx& ctx, const std::string& path) const {
  auto opened = ZipReader::Open(path);
  if (!opened.ok()) return ErrNotAPackage;
  const ZipReader& z = **opened;
  auto manifest_at = FindEntry(z, kManifestEntry);
  auto program_at = FindEntry(z, kProgramEntry);
  if (!manifest_at || !program_at) return ErrNotAPackage;

  std::string text;
  if (ReadEntry(z, *manifest_at, [&](std::string_view s) {
        text.append(s);
        return Error();
      })) {
    return ErrNotAPackage;
  }
  UpdatePackage pkg;
  CORV_ASSIGN_OR_RETURN(pkg.manifest, VerifiedManifest(verifier_, text));
  Manifest& m = pkg.manifest;

  Sha256 hash;
  // The program is hashed as it streams by and is neither kept in memory nor written to disk;
  // Apply reads it again to stage it.
  if (ReadEntry(z, *program_at, [&](std::string_view s) {
        hash.Update(s);
        return Error();
      })) {
    return ErrNotAPackage;
  }
  if (!text::EqualFoldASCII(hash.HexDigest(), m.binary_sha256)) return ErrNotGenuine;

  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // The size is for information only, so a failure to read it gives 0 and does not refuse the
  // package.
  pkg.size_bytes = ec ? 0 : static_cast<int64_t>(size);
  pkg.path = path;
  pkg.current_version = version_;
  pkg.newer = NewerVersion(m.version, version_);
  // History is consulted only for a package that would otherwise be newer, so installed stays
  // false for an older one and Apply reports that as older. Without a database the check is
  // skipped. The digest is looked up in lower case because Apply records it that way.
  if (pkg.newer && db_) {
    // A program once installed is not newer, whatever its package says.
    auto installed = db_->Query(ctx, "SELECT 1 FROM updates WHERE result = 'installed' AND binary_sha256 = ?",
                                {text::ToLower(m.binary_sha256)});
    if (!installed.ok()) return Error::Wrap(installed.error(), "reading update history");
    if (!installed->empty()) {
      pkg.newer = false;
      pkg.installed = true;
    }
  }
  return pkg;
}

// Both sides are made absolute with symbolic links resolved, so a link is judged by where it
// leads. For the search folder /media/a, /media/a/x.cvup and /media/a/b/x.cvup pass, while
// /media/a/b/c/x.cvup is too deep. A search folder that cannot be resolved is passed over.
bool Updates::Reachable(const std::string& path) const {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec || p.extension() != ".cvup" || !fs::is_regular_file(p, ec)) return false;
  for (const auto& root : search_) {
    fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) continue;
    fs::path parent = p.parent_path();
    if (parent == r || parent.parent_path() == r) return true;
  }
  return false;
}

// Every refusal that needs no backup comes before the backup, so a package that is old, installed
// or not genuine does not cost one. The location is checked before the lock is taken, as it
// depends on no shared state.
Result<UpdatePackage> Updates::Apply(const Ctx& ctx, const std::string& path, int64_t staff_id) {
  if (!Reachable(path)) return ErrNotAPackage;
  // Checked in turn too: two applications of one program must not both
  // find it not yet installed.
  std::lock_guard staging(staging_);
  CORV_ASSIGN_OR_RETURN(UpdatePackage pkg, Inspect(ctx, path));
  // This test has to come before the one on newer: Inspect also clears newer for an installed
  // program, which would then be reported as merely older.
  if (pkg.installed) return ErrAlreadyInstalled;
  if (!pkg.newer) return Detail(ErrOlderPackage, version_ + " is installed");
  auto backup = backup_ ? backup_(ctx, staff_id) : Result<std::string>(Error::New("no backup is available"));
  if (!backup.ok()) return Detail(ErrBackupRequired, backup.error().message());

  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (!ec) fs::permissions(dir_, fs::perms(0755), ec);
  if (ec) return Error::Wrap(Error::New(ec.message()), "preparing the update folder");

  // Inspect closed its reader on return, so the package is opened afresh and its program is hashed
  // again during the copy.
  auto opened = ZipReader::Open(path);
  auto program_at = opened.ok() ? FindEntry(**opened, kProgramEntry) : std::nullopt;
  if (!program_at) return ErrNotAPackage;
  const std::string staged = (fs::path(dir_) / StagedName(pkg.manifest.version)).string();
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    Sha256 hash;
    Error read = ReadEntry(**opened, *program_at, [&](std::string_view s) {
      hash.Update(s);
      out.write(s.data(), static_cast<std::streamsize>(s.size()));
      return out ? Error() : Error::New("could not write " + staged);
    });
    out.close();
    if (read) return ErrNotAPackage;
    if (!out || chmod(staged.c_str(), 0755) != 0) {
      return Error::Wrap(Error::New("could not write " + staged), "staging the update");
    }
    // The file must still be what was verified: the package may have
    // changed since it was inspected.
    if (!text::EqualFoldASCII(hash.HexDigest(), pkg.manifest.binary_sha256)) {
      fs::remove(staged, ec);
      return ErrNotGenuine;
    }
  }
  // The signed manifest goes beside the program: the next start installs
  // the program only when that manifest is genuine and names its digest.
  {
    json::Writer w;
    pkg.manifest.WriteJSON(w);
    if (Error err = WriteFile(StagedManifestPath(staged), w.str(), 0644)) {
      return Error::Wrap(err, "staging the update");
    }
  }
  // The marker is replaced whole (written aside, then renamed), so a
  // failure leaves the earlier staging, if any, as it was.
  const std::string marker = (fs::path(dir_) / kPendingMarker).string();
  const std::string fresh_marker = marker + ".new";
  // The old marker is read before the rename replaces it. If the insert below fails, it is written
  // back; when there was none, or writing it back fails, the marker is removed, so the unrecorded
  // update is not left pending.
  std::optional<std::string> earlier;
  if (fs::is_regular_file(marker, ec)) earlier = ReadFile(marker);
  if (Error err =
          WriteFile(fresh_marker, staged + "\n" + text::ToLower(pkg.manifest.binary_sha256) + "\n", 0644)) {
    fs::remove(fresh_marker, ec);
    return Error::Wrap(err, "marking the update pending");
  }
  fs::rename(fresh_marker, marker, ec);
  if (ec) {
    Error err = Error::New(ec.message());
    fs::remove(fresh_marker, ec);
    return Error::Wrap(err, "marking the update pending");
  }
  // A staff_id of 0 or less is stored as null. The result column is not named, so its default
  // applies; Inspect and Rollback look for "installed" there.
  auto recorded =
      db_->Exec(ctx,
                "INSERT INTO updates (version, from_version, applied_by, applied_at, backup_path, note, "
                "binary_sha256) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {pkg.manifest.version, version_, staff_id > 0 ? store::Value(staff_id) : nullptr,
                 clock_.Now(), *backup, text::Join(pkg.manifest.notes, "; "),
                 text::ToLower(pkg.manifest.binary_sha256)});
  if (!recorded.ok()) {
    // An update that is not in the history is not installed: the earlier
    // staging comes back, or none is left.
    if (!earlier || WriteFile(marker, *earlier, 0644)) fs::remove(marker, ec);
    return Error::Wrap(recorded.error(), "recording the update");
  }
  return pkg;
}

Result<std::vector<UpdateHistoryRow>> Updates::History(const Ctx& ctx) {
  // The outer join keeps updates whose staff member is null or no longer present, with an empty
  // name. The columns must stay in the order of UpdateHistoryRow's members, which are filled by
  // position.
  auto rows = db_->Query(ctx,
                         "SELECT up.version, up.from_version, COALESCE(s.name, ''), up.applied_at, "
                         "up.result, up.backup_path, up.note "
                         "FROM updates up LEFT JOIN staff s ON s.id = up.applied_by "
                         "ORDER BY up.id DESC LIMIT 50");
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading update history");
  std::vector<UpdateHistoryRow> out;
  for (const auto& r : *rows) {
    out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6)});
  }
  return out;
}

// Takes the same lock as Apply, so the marker cannot be replaced between the database change and
// its removal. Rolling back again takes the next older row still marked installed.
Result<std::string> Updates::Rollback(const Ctx& ctx, int64_t) {
  std::lock_guard staging(staging_);
  std::string backup_path;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    auto row =
        tx.QueryRow(tx.dialect().LockRows("SELECT id, backup_path FROM updates "
                                          "WHERE result = 'installed' ORDER BY id DESC LIMIT 1"));
    if (!row.ok()) return NotFound("nothing to roll back");
    backup_path = row->Text(1);
    // Once the row says rolled_back, Inspect no longer finds the program's digest as installed, so
    // the same package can be applied again if its version is newer.
    auto done = tx.Exec("UPDATE updates SET result = 'rolled_back' WHERE id = ?", {row->Int(0)});
    if (!done.ok()) return Error::Wrap(done.error(), "recording the rollback");
    return Error();
  });
  if (err) return err;
  std::error_code ec;
  // The marker goes only after the transaction succeeded; a failed rollback leaves the staged
  // update pending.
  fs::remove(fs::path(dir_) / kPendingMarker, ec);
  return backup_path;
}

// Each candidate goes through Inspect, which hashes the whole program, so the cost grows with the
// number and size of the packages passed before a newer one turns up. An older package in the
// first search folder does not hide a newer one in the second: it is only remembered in not_newer.
std::optional<UpdatePackage> Updates::Find(const Ctx& ctx) const {
  std::optional<UpdatePackage> not_newer;
  for (const auto& root : search_) {
    std::error_code ec;
    std::vector<fs::path> direct, below;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".cvup") direct.push_back(it->path());
      std::error_code sub_ec;
      if (it->is_directory(sub_ec)) {
        // The subfolder walk has its own error code, so an unreadable subfolder does not end the
        // walk of the folder above it.
        for (fs::directory_iterator s(it->path(), sub_ec); !sub_ec && s != end; s.increment(sub_ec)) {
          if (s->path().extension() == ".cvup") below.push_back(s->path());
        }
      }
    }
    // Directory iteration has no defined order; sorting makes the choice between several packages
    // repeatable. The two lists are sorted apart so that files directly in the folder stay ahead
    // of those below.
    std::sort(direct.begin(), direct.end());
    std::sort(below.begin(), below.end());
    direct.insert(direct.end(), below.begin(), below.end());
    for (const auto& p : direct) {
      if (!fs::is_regular_file(p, ec)) continue;
      auto pkg = Inspect(ctx, p.string());
      if (!pkg.ok()) continue;
      if (pkg->newer) return *pkg;
      if (!not_newer) not_newer = *pkg;
    }
  }
  return not_newer;
}

}  // namespace corv::service
