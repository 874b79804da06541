// Handing this process over to another program, for a newly installed
// version of the program.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace corv::platform {

// Runs program with args (the arguments after its own name) in place of
// this process, with the same environment, working folder and standard
// streams. On Linux the process keeps its id (exec), so whatever supervises
// it goes on supervising the new program; on Windows the new program is
// started as a process of its own and this one ends with status 0. Returns
// only when the program could not be started.
Error ReplaceProcess(const std::string& program, const std::vector<std::string>& args);

}  // namespace corv::platform
