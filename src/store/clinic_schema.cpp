#include "store/clinic_schema.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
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

// What the migrations make at each level already built in this process,
// by the level's versions: the embedded scripts do not change while it
// runs, so a level is built once.
std::mutex made_mu;
std::map<std::string, std::vector<sqlite::SchemaEntry>, std::less<>> made_levels;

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

  std::string key;
  for (const EmbeddedFile& f : level) key.append(f.path).push_back('\n');
  std::sort(got.entries.begin(), got.entries.end());
  {
    std::lock_guard<std::mutex> lock(made_mu);
    if (auto it = made_levels.find(key); it != made_levels.end()) {
      return got.entries == it->second ? SchemaMatch::kSame : SchemaMatch::kForeign;
    }
  }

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
  std::sort(want.entries.begin(), want.entries.end());
  const bool same = got.entries == want.entries;
  std::lock_guard<std::mutex> lock(made_mu);
  made_levels.emplace(std::move(key), std::move(want.entries));
  return same ? SchemaMatch::kSame : SchemaMatch::kForeign;
}

}  // namespace corv::store
