// The service role on Windows. Windows only.
//
// RunService logs into "corvantile.log" (appended, never truncated) in
// CORVANTILE_DATA_DIR when it is set, else in the installed data folder,
// which it creates; when the file cannot be opened the service runs with its
// log lines discarded. It then runs the service "Corvantile" under the
// service control manager until the service has stopped ("Corvantile could
// not run as a service" is logged when that fails).
//
// Under the service manager: start pending is reported, serve runs on a
// thread of its own with a root context, and the service reports running,
// accepting stop and shutdown. A stop or shutdown reports stop pending,
// ends the root context and waits at most 25 s for serve before the service
// reports stopped with exit code 0; an interrogation reports the status
// again; other requests are ignored. When serve ends by itself with an
// error, "Corvantile stopped" is logged and the service stops with exit code
// 1; without one, with exit code 0. The root context ends on every way out.
#pragma once

#include "platform/platform.h"

namespace corv::platform::win {

// True when the service control manager started this process: it runs in
// session 0 and its parent is services.exe. A failure to find out is false.
bool StartedByServiceManager();

// Returns the process exit status: 0, or 1 when it could not run as a
// service.
int RunService(const ServeFn& serve);

}  // namespace corv::platform::win
