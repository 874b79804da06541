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
// its place, the marker is deleted and the process replaces itself with the
// new program, with the same arguments, environment, working folder and
// standard streams (exec: the process keeps its id, so whatever supervises
// it goes on supervising the new version).
//
// Returns no error when nothing is staged or the marker was discarded; does
// not return when the new version was started. Errors: "finding the running
// program: ...", "writing the new version: ..." and "installing the new
// version: ..." (the marker stays, so the next start tries again; a failed
// swap puts the previous executable back) and "starting the new version:
// ..." (the new executable is in place and runs at the next start).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace corv::platform {

// args: the program's arguments after its own name.
Error ApplyPendingUpdate(const std::string& data_dir, const Logger& log,
                         const std::vector<std::string>& args);

}  // namespace corv::platform
