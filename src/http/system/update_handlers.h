// The owner's update screen: the running version, the applied updates and
// the package the server can see; applying a package and rolling back.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

// GET /api/system/updates: {"current", "history", "available" (or null)}.
Handler UpdatesHandler(DepsPtr d);
// POST /api/system/updates/apply {"path"}: the staged package.
Handler ApplyUpdateHandler(DepsPtr d);
// POST /api/system/updates/rollback: {"backupPath"}; 404 when nothing is
// left to roll back.
Handler RollbackUpdateHandler(DepsPtr d);

}  // namespace corv::http
