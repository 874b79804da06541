#include "store/clinic_schema.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "store/migrate.h"
#include "store/sqlite.h"

namespace corv::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScripts = "sqlite/";

// The version of an embedded SQLite script ("0012_name"), or "" for a file
// that is not one.
std::string_view VersionOf(const EmbeddedFile& f) {
  if (f.path.substr(0, kScripts.size()) != kScripts) return "";
  std::string_view name = f.path.substr(kScripts.size());
  if (name.find('/') != std::string_view::npos || name.size() <= 4 || name.substr(name.size() - 4) != ".sql") {
    return "";
  }
  return name.substr(0, name.size() - 4);
}

}  // namespace

Result<SchemaMatch> CompareWithMigrations(const Ctx& ctx, const std::string& path, const std::string& work_dir) {
  CORV_ASSIGN_OR_RETURN(sqlite::FileSchema got, sqlite::ReadSchema(path));

  const EmbeddedSet& all = embedded::store_migrations();
  std::set<std::string_view> recorded(got.migrations.begin(), got.migrations.end());
  std::string_view last;
  std::vector<EmbeddedFile> level;
  for (const EmbeddedFile& f : all) {
    std::string_view v = VersionOf(f);
    if (v.empty()) continue;
    last = std::max(last, v);
    if (recorded.erase(v)) level.push_back(f);
  }
  for (std::string_view unknown : recorded) {
    if (unknown > last) return SchemaMatch::kNewer;
  }
  if (!recorded.empty()) return SchemaMatch::kForeign;

  std::string scratch = (fs::path(work_dir) / ".schema-XXXXXX").string();
  if (!::mkdtemp(scratch.data())) {
    return Error::Wrap(Error::New(std::strerror(errno)), "preparing " + work_dir);
  }
  struct RemoveScratch {
    const std::string& p;
    ~RemoveScratch() {
      std::error_code ignored;
      fs::remove_all(p, ignored);
    }
  } remove_scratch{scratch};
  const std::string made = (fs::path(scratch) / "expected.db").string();
  {
    CORV_ASSIGN_OR_RETURN(std::shared_ptr<DB> db, sqlite::Open(ctx, made));
    const EmbeddedSet scripts{level.data(), level.size()};
    auto applied = Migrate(ctx, *db, scripts, "sqlite");
    // Everything into the main file, which is read below without its log.
    Error err = applied.error();
    if (!err) {
      auto r = db->QueryRow(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
      if (!r.ok()) err = r.error();
    }
    db->Close();
    CORV_RETURN_IF_ERROR(err);
  }
  CORV_ASSIGN_OR_RETURN(sqlite::FileSchema want, sqlite::ReadSchema(made));
  std::sort(got.entries.begin(), got.entries.end());
  std::sort(want.entries.begin(), want.entries.end());
  return got.entries == want.entries ? SchemaMatch::kSame : SchemaMatch::kForeign;
}

}  // namespace corv::store
