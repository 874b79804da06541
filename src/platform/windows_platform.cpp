// The Windows platform: the service role, the installer with elevation,
// and the browser. Windows only.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <cstdio>

#include "platform/installer.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/windows_host.h"
#include "platform/windows_service.h"
#include "platform/windows_util.h"

namespace corv::platform {

namespace {

// True when this process's access token is elevated.
bool Elevated() {
  // A token that cannot be read counts as not elevated, so SelfInstall then asks for permission.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

// Starts this executable again through the shell with the verb "runas" (so
// Windows asks the user for permission), the one argument, its own folder
// as the working folder and a normal window.
Error RelaunchElevated(const std::string& argument) {
  CORV_ASSIGN_OR_RETURN(std::string self, win::ModulePath());
  // info keeps only pointers to these strings, so they must live until ShellExecuteExW returns.
  const std::wstring file = win::Wide(self);
  const std::wstring params = win::Wide(argument);
  const std::wstring folder = PathOf(self).parent_path().wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Makes the shell finish its work before the call returns, since this thread runs no message
  // loop and the process may end soon after.
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  // A refused prompt arrives here as a failure. Success says only that the new process was
  // started, not how its work ended.
  if (!ShellExecuteExW(&info)) return win::Failure(GetLastError());
  return Error();
}

// Passes each request on to the win functions. Install and Uninstall run the shared installer
// steps on a ScmHost of their own, whose service handles close when they return.
class WindowsPlatform : public Platform {
 public:
  bool RunningAsService() override { return win::StartedByServiceManager(); }
  bool Installed() override {
    // Asks only to connect and to query, unlike ScmHost::Connect, so that no elevation is needed
    // for the answer.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return false;
    SC_HANDLE service = OpenServiceW(scm, L"Corvantile", SERVICE_QUERY_STATUS);
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(scm);
    return service != nullptr;
  }
  std::string InstalledExecutable() override { return win::InstalledExecutable(); }
  std::string OwnExecutable() override {
    auto p = win::ModulePath();
    return p.ok() ? *p : "";
  }
  int RunService(const ServeFn& serve) override { return win::RunService(serve); }
  Error ProtectDataFolder(const std::string& dir) override { return win::ProtectFolder(dir, DataFolderAccess()); }
  Error Install() override {
    win::ScmHost host;
    return platform::Install(host);
  }
  Error Uninstall() override {
    win::ScmHost host;
    return platform::Uninstall(host);
  }
  // False means this process has installed everything itself; true means an elevated copy was
  // started with "install" and carries on alone.
  Result<bool> SelfInstall() override {
    if (Elevated()) {
      CORV_RETURN_IF_ERROR(Install());
      return false;
    }
    // No ScmHost exists on this path to set the console to UTF-8, and the message holds a dash as
    // UTF-8 bytes.
    SetConsoleOutputCP(CP_UTF8);
    std::printf("Installing Corvantile. Windows will ask for permission \xE2\x80\x94 choose Yes.\n");
    std::fflush(stdout);
    if (Error err = RelaunchElevated("install")) {
      return Error::New("Windows did not give permission to install (" + err.message() +
                        "). Right-click corvantile.exe and choose Run as administrator");
    }
    return true;
  }
  void OpenBrowser(const std::string& url) override { win::OpenInBrowser(url); }
};

}  // namespace

std::unique_ptr<Platform> Native() { return std::make_unique<WindowsPlatform>(); }

// Starts the program as a new process that inherits the handles and then ends this one with status
// 0, so it returns only when the start failed. Streams are flushed by hand because ExitProcess
// does not go through the normal return from main.
Error ReplaceProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!win::StartProcess(argv, true)) return win::Failure(GetLastError());
  std::fflush(nullptr);
  ExitProcess(0);
}

}  // namespace corv::platform
