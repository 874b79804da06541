// A lock on a name, held for the rest of a transaction.
//
// LockName(tx, name) makes every other transaction that locks the same name
// wait until this one commits or rolls back, so a read-then-write on
// something the schema cannot make unique (the patient of a phone, the
// attempts of one staff member) is one step. In the hosted edition the name
// is scoped by the clinic bound to the transaction's ctx.
//
// SQLite takes nothing more: InTx begins IMMEDIATE, so writers already take
// turns. PostgreSQL takes pg_advisory_xact_lock on a 64-bit FNV-1a hash of
// the clinic and the name; two names that share a hash take turns, which
// costs time and nothing else. Call it before the reads it protects.
#pragma once

#include <string_view>

#include "base/error.h"
#include "store/db.h"

namespace corv::store {

// Errors: the engine's failure wrapped "locking <name>".
Error LockName(Tx& tx, std::string_view name);

}  // namespace corv::store
