// Starting other programs on Linux: one that is waited for with its output
// collected, and one left to run on its own.
#pragma once

#include <string>
#include <vector>

#include "platform/installer.h"

namespace corv::platform {

// Runs argv[0] (looked up on PATH) with the rest as its arguments, standard
// input closed, and waits for it. ok when it exited with status 0; output
// holds its standard output and error together, or why it could not start.
CommandResult RunCommand(const std::vector<std::string>& argv);

// Starts argv without waiting for it; a failure to start is ignored. The
// child is reaped in the background so it never lingers as a zombie.
void StartDetached(const std::vector<std::string>& argv);

}  // namespace corv::platform
