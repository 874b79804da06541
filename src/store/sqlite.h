// The clinic edition's database: one SQLite file.
//
// Open() opens (or creates) the file with write-ahead logging, a 5000 ms
// busy wait, foreign keys on and synchronous NORMAL on every connection:
// one write connection owned by the writer's thread (see store/db.h), a pool
// of at most 8 read-only connections (each replaced after an hour), and a
// checkpointer on a connection and thread of its own (no connection
// checkpoints on commit). Each connection keeps up to 64 prepared
// statements. Migrations are applied separately (store/migrate.h). The
// handle is shared; see store/db.h for its contract.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "store/db.h"

namespace corv::store::sqlite {

// A file that cannot be opened or used fails with
// "connecting to sqlite database at <path>: <cause>".
Result<std::shared_ptr<DB>> Open(const Ctx& ctx, const std::string& path);

// Copies the database file at path into target (a new or empty file) with
// SQLite's online backup, in one read transaction on a connection of its
// own: the copy is the database as of one commit, whatever writers do
// meanwhile, and holds every change that the write-ahead log had. Failures:
// "copying the database: <cause>"; a target left behind is the caller's.
Error Snapshot(const std::string& path, const std::string& target);

// Checks that the database file at path is a SQLite database that passes
// "PRAGMA integrity_check" (every index matching its table's rows, every
// row within its table's CHECK and NOT NULL constraints) and "PRAGMA
// foreign_key_check", and holds the table named table. The file is opened
// for writing, as SQLite checks CHECK constraints only then: it must be a
// copy of the caller's own (nothing is written to it, but SQLite may make
// its journal files beside it). Stops with ctx's error once ctx is done.
// Failures: "it is not a database (<cause>)", "it is damaged (<first
// problem>)" ("it is damaged (CHECK constraint failed in <table>)", "it is
// damaged (a row of <table> refers to a missing <parent> row)"), "it has no
// <table> table".
Error CheckFile(const Ctx& ctx, const std::string& path, const std::string& table);

// Ends every session kept in the database file at path (a clinic just
// restored from a backup: everyone signs in again). Failures: "ending the
// backup's sessions: <cause>".
Error EndSessions(const std::string& path);

// One row of sqlite_master; sql is empty for the indexes SQLite makes
// itself (NULL in the table).
struct SchemaEntry {
  std::string type;
  std::string name;
  std::string tbl_name;
  std::optional<std::string> sql;
  auto operator<=>(const SchemaEntry&) const = default;
};

// What a database file is made of: every row of sqlite_master, ordered by
// type, then name, and the versions recorded in schema_migrations, in
// order.
struct FileSchema {
  std::vector<SchemaEntry> entries;
  std::vector<std::string> migrations;
};

// Reads the schema of the database file at path, opened read-only and
// immutable (nothing is written beside it). Failures: "it is not a
// database (<cause>)", "it has no schema_migrations table".
Result<FileSchema> ReadSchema(const std::string& path);

// The dialect: statements unchanged, ids from the last insert rowid, no
// clinic binding.
std::unique_ptr<Dialect> NewDialect();

}  // namespace corv::store::sqlite
