// Upgrade steps: the part of a migration that a rule of the program does in
// C++, where that rule has its one home, rather than a copy of it in SQL.
//
// A step belongs to one migration script, named by its path in the embedded
// set ("sqlite/0060_lab_flags_by_their_run.sql"). Migrate runs it in that
// script's transaction just after the script, and records both as the one
// version: a step runs once, and a failing step undoes its script. The
// script stays the version's record (it may hold the set-based part of the
// work, or only say what the step does). A step changes rows only, never
// the schema, so a database is still compared with what the migrations make
// by its scripts alone (store/clinic_schema.h). A step selects the rows it
// must change with set-based statements and leaves every other row alone:
// it runs at start, while the server answers nothing.
//
// Steps run on the migration's connection: on PostgreSQL as the migration
// role, bound to no clinic, so a step lifts forced row security on the
// tables it reads for the length of its transaction, as scripts do.
#pragma once

#include <string_view>

#include "base/error.h"
#include "store/db.h"

namespace corv::store {

using UpgradeStep = Error (*)(Tx& tx);

// The step that follows the script at that path, or null.
UpgradeStep UpgradeStepFor(std::string_view path);

}  // namespace corv::store
