// Whether a clinic edition database file was made by this program alone.
//
// A database brought in from elsewhere (a restored backup) is compared
// with the schema this program's own SQLite migrations make at the level
// the file records: the versions in its schema_migrations are applied, in
// order, to a new database in a scratch folder, and every row of both
// files' sqlite_master (type, name, table and SQL text, exactly) must be
// the same. A trigger, view, table or index the migrations do not make, or
// one whose SQL differs, makes the file foreign; so does a recorded
// version this program has no script for, unless it sorts after every
// script this program has, which makes the file newer. What the
// migrations make at a level is built once per process and kept.
//
// Safe from any thread.
#pragma once

#include <string>

#include "base/ctx.h"
#include "base/error.h"

namespace corv::store {

enum class SchemaMatch {
  kSame,     // exactly what the migrations make at the file's level
  kForeign,  // holds what the migrations do not make
  kNewer,    // records migrations of a later version of this program
};

// Compares the database file at path (opened read-only) with what the
// migrations make, building that in a new folder inside work_dir, which is
// removed again. Failures: sqlite::ReadSchema's, "preparing <work_dir>:
// <cause>", and the migration runner's while building the comparison.
Result<SchemaMatch> CompareWithMigrations(const Ctx& ctx, const std::string& path, const std::string& work_dir);

}  // namespace corv::store
