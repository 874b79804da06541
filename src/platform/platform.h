// The operating system's side of the program's roles.
//
// The program decides its role (serve in the foreground, run as a system
// service, install or uninstall itself, open the installed clinic in the
// browser) from its arguments, its environment and what the platform tells
// it. Platform is the small interface behind which the service manager, the
// installer, elevation and the browser launcher live; Native() gives the
// one this program was built for:
//
//   Windows: the service control manager runs the program as the service
//   "Corvantile"; install and uninstall register it, its environment, its
//   recovery actions and the firewall rule (installer.h, windows_host.h).
//   Linux: there is no service role of our own. As root on a computer whose
//   init is systemd, install and uninstall write and remove a systemd unit
//   that runs the program in the foreground role (systemd_host.h); anywhere
//   else those roles report that they are not available and fail. The
//   browser is opened with xdg-open.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/log.h"

namespace corv::platform {

// The shared start-up sequence, as the service role runs it.
using ServeFn = std::function<Error(const Ctx& ctx, const std::shared_ptr<Logger>& log)>;

class Platform {
 public:
  virtual ~Platform() = default;
  // True when the process was started by the service manager as a service.
  virtual bool RunningAsService() = 0;
  // True when the service manager holds a service named "Corvantile".
  virtual bool Installed() = 0;
  // The path of the installed executable.
  virtual std::string InstalledExecutable() = 0;
  // This process's executable; "" when it cannot be found.
  virtual std::string OwnExecutable() = 0;
  // Runs the service role: serve under the service manager until it asks
  // the service to stop or serve ends by itself. Returns the process's exit
  // status (the service's own result goes to the service manager).
  virtual int RunService(const ServeFn& serve) = 0;
  virtual Error Install() = 0;
  virtual Error Uninstall() = 0;
  // Installs this copy, with the rights it needs: here when the process has
  // them, otherwise by handing over to a copy started with them. True when
  // it was handed over (this process is done, nothing was installed by it);
  // false when it installed here.
  virtual Result<bool> SelfInstall() = 0;
  // Opens url in the user's browser without waiting; failures are ignored.
  virtual void OpenBrowser(const std::string& url) = 0;
  // Gives the service's data folder dir, just swapped in by a restore, the
  // owner and access list the installer gives it (DataFolderAccess), down
  // to every file in it. Nothing to do where folders are kept by their
  // modes (Linux).
  virtual Error ProtectDataFolder(const std::string& /*dir*/) { return Error(); }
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

// A path written as UTF-8 text, and back; the same on every platform (a
// plain std::string would take the Windows code page there).
std::filesystem::path PathOf(const std::string& utf8);
std::string TextOf(const std::filesystem::path& p);

}  // namespace corv::platform
