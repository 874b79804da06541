// Update packages: the owner applies a signed package that the server can
// see; the next start installs it (platform/staged_update.h).
//
// A package is a ZIP file (".cvup") holding "manifest.json" and the new
// program "corvantile", each found by the last element of its name (the
// first of equal names counts) and read up to kEntryLimit bytes. The
// manifest's fields are signed with the maker's Ed25519 key (see
// update_verifier.h): its "binarySha256" as the document's key, its
// version, edition "update", "builtAt" as the issue time and "builtAt" plus
// 100 calendar years (in builtAt's own offset) as the expiry. The program
// entry's SHA-256 must equal "binarySha256" (ignoring case).
//
// A package whose program's digest is recorded with an update still
// installed is not newer, whatever version it names; Apply refuses it
// (ErrAlreadyInstalled).
//
// Apply checks the package, refuses one that is not newer than the running
// version, takes a backup, writes the program to the "updates" folder as
// "corvantile-<version>" (the version keeping only [0-9A-Za-z.+-]) with its
// signed manifest beside it ("<that name>.manifest.json") and the marker
// "pending" (the staged file's path, a line feed and the digest that was
// verified), and records the update with the program's digest. An update that cannot be recorded
// is not left staged: the marker goes back to what it was before. Only a ".cvup" file directly in,
// or one folder below, one of the search folders is taken: a path from the
// request is never opened elsewhere. Rollback marks the newest installed
// update rolled back and removes the marker, so a staged program that has
// not been installed never is; nothing else is undone.
//
// Errors: ErrNotAPackage, ErrNotGenuine, ErrOlderPackage (as "<text>: 1.1.4
// is installed"), ErrAlreadyInstalled, ErrBackupRequired (as "<text>: <backup's failure>"), and
// service::ErrNotFound as "not found: nothing to roll back".
//
// Threads: safe from any thread; applies and rollbacks take their turns.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "service/system/update_verifier.h"
#include "store/db.h"

namespace corv::json {
class Writer;
}

namespace corv::service {

extern const Error ErrNotAPackage;     // "that is not a Corvantile update package"
extern const Error ErrNotGenuine;      // "that update package is not genuine"
extern const Error ErrOlderPackage;    // "that package is older than what is installed"
extern const Error ErrBackupRequired;  // "a backup is required before an update can be applied"
// "the program in that package is already installed"
extern const Error ErrAlreadyInstalled;

inline constexpr int64_t kEntryLimit = int64_t{256} << 20;

struct Manifest {
  std::string version;
  std::string built_at;  // RFC 3339, as written in the package
  std::vector<std::string> notes;
  std::string binary_sha256;
  std::string signature;
  void WriteJSON(json::Writer& w) const;
};

struct UpdatePackage {
  Manifest manifest;
  std::string path;
  int64_t size_bytes = 0;  // 0 when the size cannot be read
  std::string current_version;
  bool newer = false;
  // Its program's digest is that of an update recorded as installed (not
  // written: such a package is never newer).
  bool installed = false;
  void WriteJSON(json::Writer& w) const;
};

struct UpdateHistoryRow {
  std::string version;
  std::string from_version;
  std::string applied_by;  // the staff member's name; "" when unknown
  std::string applied_at;  // the stored time text
  std::string result;      // "installed" or "rolled_back"
  std::string backup_path;
  std::string note;
  void WriteJSON(json::Writer& w) const;
};

// A version's three numbers: the text before the first "-", one leading "v"
// dropped, split on "." into at most three pieces, each read as its leading
// digits (0 when none); missing pieces are 0.
std::array<int64_t, 3> VersionParts(std::string_view version);
// Whether a is a later version than b.
bool NewerVersion(std::string_view a, std::string_view b);

// The manifest in text, when it is one (ErrNotAPackage) and its signature
// verifies (ErrNotGenuine).
Result<Manifest> VerifiedManifest(const Verifier& verifier, std::string_view text);

// Where Apply keeps the signed manifest of the program it staged at staged.
std::string StagedManifestPath(const std::string& staged);

// For the start that installs a staged update: the digest (lower-case
// hexadecimal) that the staged program must have, when text is a genuine
// manifest (VerifiedManifest's errors) of a version newer than
// running_version (ErrOlderPackage otherwise).
Result<std::string> VerifyStagedManifest(const Verifier& verifier, std::string_view text,
                                         std::string_view running_version);

// Takes the backup an update needs, by the staff member given; returns the
// archive's path.
using PreUpdateBackup = std::function<Result<std::string>(const Ctx&, int64_t staff_id)>;

// The name of the marker in the updates folder.
inline constexpr const char* kPendingMarker = "pending";

class Updates {
 public:
  // dir: the data folder's "updates" folder; search: the folders packages
  // are looked for in, in order (the mount folders, then the data folder).
  Updates(std::shared_ptr<store::DB> db, Verifier verifier, PreUpdateBackup backup, std::string version,
          std::string dir, std::vector<std::string> search, const Clock& clock = Clock::System());

  Result<UpdatePackage> Inspect(const Ctx& ctx, const std::string& path) const;
  Result<UpdatePackage> Apply(const Ctx& ctx, const std::string& path, int64_t staff_id);
  // Up to 50, newest first.
  Result<std::vector<UpdateHistoryRow>> History(const Ctx& ctx);
  // The backup path recorded with the update rolled back.
  Result<std::string> Rollback(const Ctx& ctx, int64_t staff_id);
  // The package to show, from the search folders: "*.cvup" directly in a
  // folder (in name order) and then in its immediate subfolders; files that
  // fail Inspect are skipped. The first package newer than the running
  // version wins; when there is none, the first genuine one is shown all
  // the same (newer false: the one installed, or an older one, which Apply
  // refuses). A folder that yields a newer package ends the search.
  std::optional<UpdatePackage> Find(const Ctx& ctx) const;

  const std::string& version() const { return version_; }

 private:
  // Whether path names a ".cvup" file where Find looks.
  bool Reachable(const std::string& path) const;

  std::shared_ptr<store::DB> db_;
  Verifier verifier_;
  PreUpdateBackup backup_;
  std::string version_;
  std::string dir_;
  std::vector<std::string> search_;
  const Clock& clock_;
  std::mutex staging_;  // held by Apply from the backup to the record, and by Rollback
};

}  // namespace corv::service
