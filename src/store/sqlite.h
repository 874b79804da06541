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
#include <string>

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

// Opens the database file at path read-only (nothing is written beside it)
// and checks that it is a SQLite database that passes "PRAGMA quick_check"
// and holds the table named table. Failures: "it is not a database
// (<cause>)", "it is damaged (<first problem>)", "it has no <table>
// table".
Error CheckFile(const std::string& path, const std::string& table);

// The dialect: statements unchanged, ids from the last insert rowid, no
// clinic binding.
std::unique_ptr<Dialect> NewDialect();

}  // namespace corv::store::sqlite
