// Installing a staged update at start, before the database is opened.
//
// The update service leaves the new program in the data folder's "updates"
// folder and the marker "updates/pending": the staged file's path on the
// first line and, on the second, the SHA-256 (hexadecimal) that was
// verified against the signed package. ApplyPendingUpdate installs it only
// when the path names a file directly inside that "updates" folder and the
// file's SHA-256 still equals that digest; any other marker is a warning
// and is deleted, and the current version goes on.
//
// Installing: the new program is written beside the running executable
// (symbolic links resolved) as "<path>.new" (0755), the running one is
// renamed to "<path>.previous" (replacing an earlier one), the new one takes
// its place and the marker is deleted. Then, after kReplaceProcess, the
// process hands over to the new program with the same arguments
// (process.h: ReplaceProcess). After kExitForServiceManager (the service
// role) the process ends at once with kExitForRestart, a failure, so that
// the service manager's recovery starts the new file as the service; a
// child process of ours would run outside the service manager and fight
// the restarted service for its port.
//
// Returns no error when nothing is staged or the marker was discarded; does
// not return when the new version was handed over to. Errors: "finding the
// running program: ...", "writing the new version: ..." and "installing the
// new version: ..." (the marker stays, so the next start tries again; a
// failed swap puts the previous executable back) and "starting the new
// version: ..." (the new executable is in place and runs at the next
// start).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace corv::platform {

enum class AfterUpdate { kReplaceProcess, kExitForServiceManager };

// The exit status of a service process that installed an update.
inline constexpr int kExitForRestart = 1;

// program: the running executable ("" when it could not be found); args:
// the program's arguments after its own name.
Error ApplyPendingUpdate(const std::string& data_dir, const Logger& log, const std::string& program,
                         const std::vector<std::string>& args, AfterUpdate after);

}  // namespace corv::platform
