// The operating system's side of the program's roles.
//
// The program decides its role (serve in the foreground, run as a system
// service, install or uninstall itself, open the installed clinic in the
// browser) from its arguments, its environment and what the platform tells
// it. Platform is the small interface behind which the service manager, the
// installer and the browser launcher live. On Linux there is no installer of
// our own: those roles report that they are not available here and fail.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace corv::platform {

class Platform {
 public:
  virtual ~Platform() = default;
  // True when the process was started by the service manager as a service.
  virtual bool RunningAsService() = 0;
  // True when the service manager holds a service named "Corvantile".
  virtual bool Installed() = 0;
  // The path of the installed executable.
  virtual std::string InstalledExecutable() = 0;
  // This process's executable.
  virtual std::string OwnExecutable() = 0;
  virtual Error Install() = 0;
  virtual Error Uninstall() = 0;
  // Starts the installer with the rights it needs; an error when that was
  // refused or is not possible.
  virtual Error SelfInstall() = 0;
  // Opens url in the user's browser; failures are ignored.
  virtual void OpenBrowser(const std::string& url) = 0;
};

// The platform this program was built for.
std::unique_ptr<Platform> Native();

enum class RoleKind { Service, Install, Uninstall, Foreground, OpenInstalled, SelfInstall };

// The role decision; the first matching rule wins:
// service; "install"; "uninstall"; any other argument: foreground; no
// argument while developing: foreground; installed and started as the
// installed copy: open it; otherwise self-install.
RoleKind DecideRole(const std::vector<std::string>& args, Platform& p, bool developing);

// True in a development checkout (CMakeLists.txt in the working folder), or
// when CORVANTILE_DATA_DIR or CORVANTILE_ADDR is set to anything non-empty
// (not trimmed).
bool Developing();

// Both made absolute and cleaned, then compared ignoring letter case; false
// when either cannot be made absolute.
bool SamePath(const std::string& a, const std::string& b);

}  // namespace corv::platform
