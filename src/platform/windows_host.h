// The installer's host on Windows: the service control manager, the
// service's registry key, netsh, WinHTTP for the health check and rundll32
// for the browser. Windows only.
//
// The service "Corvantile" ("Corvantile clinic management", "Runs the
// clinic's records and serves them to the clinic network.") runs the
// installed executable without arguments in a process of its own as the
// local system account, starts with the computer, ignores its errors at
// start (error control 0) and has no dependencies. Its recovery actions
// restart it after 5 s, 5 s and then 10 s, the failure count resetting
// after a day; they apply both when the process ends without reporting a
// stop and when the service stops with a non-zero exit code. Its environment is the multi-string "Environment" under
// HKLM\SYSTEM\CurrentControlSet\Services\Corvantile.
//
// Places: the program folder is "%ProgramFiles%\Corvantile" ("C:\Program
// Files" when unset), the data folder "%ProgramData%\Corvantile"
// ("C:\ProgramData" when unset), the user's configuration folder
// "%AppData%"; the service logs to "corvantile.log" in the data folder,
// which the installer closes to all but the local system account and the
// administrators and gives to the administrators (DataFolderAccess); so do
// the service, when it makes a missing data folder, and a restore that
// swaps a folder in place of it.
#pragma once

#include <windows.h>

#include "platform/installer.h"

namespace corv::platform::win {

std::string InstallDir();
std::string InstalledExecutable();
std::string DataDir();

// Gives dir access's owner (when it names one) and access list; the list
// reaches what is in the folder by inheritance.
Error ProtectFolder(const std::string& dir, const FolderAccess& access);

class ScmHost : public InstallHost {
 public:
  ScmHost();
  ~ScmHost() override;
  ScmHost(const ScmHost&) = delete;
  ScmHost& operator=(const ScmHost&) = delete;

  Result<std::string> OwnExecutable() override;
  std::string InstallDir() override { return win::InstallDir(); }
  std::string InstalledExecutable() override { return win::InstalledExecutable(); }
  std::string DataDir() override { return win::DataDir(); }
  std::string UserConfigDir() override;
  std::string LogPlace() override;
  std::string LocalAddress() override { return "http://localhost:8080"; }
  void Print(std::string_view line) override;
  std::string ServiceManagerName() override { return "Windows' services"; }
  Error Connect() override;
  bool ServiceExists() override;
  void StopService() override;
  Error RegisterService() override;
  Error SetRecoveryActions() override;
  Error SetEnvironment(const std::vector<std::string>& vars) override;
  // Replaces the folder's access list by access (its SDDL form), protected
  // from inheritance; what is inside takes the inheritable entries.
  Error ProtectFolder(const std::string& dir, const FolderAccess& access) override;
  Error LaunchService() override;
  Error DeleteService() override;
  bool ManagesFirewall() override { return true; }
  CommandResult Run(const std::vector<std::string>& argv) override;
  int Probe(const std::string& url, std::chrono::milliseconds timeout) override;
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds d) override;
  void OpenBrowser(const std::string& url) override;

 private:
  SC_HANDLE scm_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// Opens url in the default browser through rundll32's URL handler, without
// waiting; failures are ignored.
void OpenInBrowser(const std::string& url);

}  // namespace corv::platform::win
