// The program's entry: the role decision, the foreground server and the
// shared start-up sequence.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/log.h"

namespace corv::app {

// The program's version, reported by the health route, the start log and
// the update check.
inline constexpr const char* kVersion = "1.1.4";

// The shared start-up sequence: load the configuration, install a staged
// update (which restarts the program with args, the arguments after its
// name), apply a staged restore, build the application and serve until ctx
// ends. Configuration errors are returned as they are; a staged update or
// restore that fails is logged and start-up goes on.
Error Serve(const Ctx& ctx, const std::shared_ptr<Logger>& log, const std::vector<std::string>& args);

// The whole program: returns the process exit status.
int Main(const std::vector<std::string>& args);

}  // namespace corv::app
