// Installing a staged update at start, before the database is opened.
//
// The update service leaves the new program in the data folder's "updates"
// folder with the package's signed manifest beside it ("<program>.manifest.json")
// and the marker "updates/pending": the staged file's path on the first
// line and, on the second, the SHA-256 (hexadecimal) that was verified
// against the signed package. Anyone who can write in the data folder can
// write a marker, so neither is trusted: ApplyPendingUpdate installs the
// file only when the path names a file directly inside that "updates"
// folder, the staged manifest passes the caller's check (its signature, and
// a version newer than the running one), and the file's SHA-256 equals both
// the digest the manifest vouches for and the marker's. Any other marker is
// a warning and is deleted, and the current version goes on.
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

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace corv::platform {

enum class AfterUpdate { kReplaceProcess, kExitForServiceManager };

// The exit status of a service process that installed an update.
inline constexpr int kExitForRestart = 1;

// Checks a staged manifest (the file's bytes): answers the SHA-256 of the
// program it vouches for (hexadecimal), or an error when it is not genuine
// or not newer than the running program.
using StagedManifestCheck = std::function<Result<std::string>(std::string_view manifest)>;

// program: the running executable ("" when it could not be found); args:
// the program's arguments after its own name.
Error ApplyPendingUpdate(const std::string& data_dir, const Logger& log, const std::string& program,
                         const std::vector<std::string>& args, AfterUpdate after,
                         const StagedManifestCheck& check);

}  // namespace corv::platform
