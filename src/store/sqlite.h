// The clinic edition's database: one SQLite file.
//
// Open() opens (or creates) the file with write-ahead logging, a 5000 ms
// busy wait, foreign keys on and synchronous NORMAL on every connection, in
// a pool of at most 4 connections (each replaced after an hour). Migrations
// are applied separately (store/migrate.h). The handle is shared; see
// store/db.h for its contract.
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

// The dialect: statements unchanged, ids from the last insert rowid, no
// clinic binding.
std::unique_ptr<Dialect> NewDialect();

}  // namespace corv::store::sqlite
