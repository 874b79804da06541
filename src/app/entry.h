// The program's entry: the role decision, the foreground server and the
// shared start-up sequence.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/log.h"

namespace corv::platform {
class Platform;
}

namespace corv::app {

// The program's version, reported by the health route, the start log and
// the update check.
inline constexpr const char* kVersion = "1.1.4";

// How the program was started, for the shared start-up sequence.
struct Start {
  std::string program;            // the running executable
  std::vector<std::string> args;  // the arguments after its name
  bool under_service = false;     // run by the service manager
  // Under the service manager: protects the data folder a restore swapped
  // in (Platform::ProtectDataFolder).
  platform::Platform* platform = nullptr;
};

// The shared start-up sequence: load the configuration, install a staged
// update (which hands over to the new program with the same arguments, or
// under the service manager ends the process so that it restarts the
// service on the new file: platform/staged_update.h; only a program whose
// staged manifest CheckStagedManifest accepts), apply a staged restore
// (under the service manager, the restored folder is then protected as the
// installer protects it), build the application and serve until ctx ends. Configuration
// errors are returned as they are; a staged update or restore that fails is
// logged and start-up goes on (a restore's backup is kept and why it failed
// recorded for the owner, as is a restored clinic that could not open and
// was put aside again).
Error Serve(const Ctx& ctx, const std::shared_ptr<Logger>& log, const Start& start);

// The whole program: returns the process exit status.
int Main(const std::vector<std::string>& args);

}  // namespace corv::app
