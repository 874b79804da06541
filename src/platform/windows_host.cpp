/*
 * Carries out the installer's steps on Windows through the service control manager, the registry,
 * the security calls and WinHTTP. Connect opens the manager handle that ServiceExists and
 * RegisterService need; these two fill the service handle that stopping, recovery actions,
 * launching and deleting work on, so one of them has to succeed first. DeleteService clears that
 * handle again, and the destructor closes what is still open. Windows error codes become Error
 * texts through Failure, while Probe turns its failures into 0.
 */
#include "platform/windows_host.h"

#include <aclapi.h>
#include <sddl.h>
#include <winhttp.h>

#include <cstdio>
#include <thread>

#include "platform/platform.h"
#include "platform/windows_util.h"

namespace corv::platform::win {

namespace {

constexpr const wchar_t* kName = L"Corvantile";
constexpr const wchar_t* kDisplayName = L"Corvantile clinic management";
constexpr const wchar_t* kDescription = L"Runs the clinic's records and serves them to the clinic network.";
constexpr const wchar_t* kServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\Corvantile";

// Env gives an empty string for an unset variable as well as an empty one, so both take the
// fallback: without ProgramData the result is "C:\ProgramData\Corvantile".
std::string Under(const wchar_t* variable, const char* fallback) {
  std::string base = Env(variable);
  if (base.empty()) base = fallback;
  return TextOf(PathOf(base) / "Corvantile");
}

}  // namespace

std::string InstallDir() { return Under(L"ProgramFiles", "C:\\Program Files"); }
std::string InstalledExecutable() { return TextOf(PathOf(InstallDir()) / "corvantile.exe"); }
std::string DataDir() { return Under(L"ProgramData", "C:\\ProgramData"); }

namespace {

// Turns on what lets an administrator (or the local system account) make
// another account a folder's owner and take one that someone else owns;
// a privilege the token does not hold stays off.
void EnableOwnerPrivileges() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  // Each privilege is adjusted in a call of its own, so one that cannot be looked up or is not
  // held does not keep the other from being turned on.
  for (const wchar_t* name : {SE_TAKE_OWNERSHIP_NAME, SE_RESTORE_NAME}) {
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) {
      AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
    }
  }
  CloseHandle(token);
}

}  // namespace

// Turns the SDDL text into a security descriptor, then applies its owner (if access names one) and
// its list in separate calls. dacl and owner point into sd, so sd may be freed only after the last
// call that uses them, and every return after the conversion has to free it.
Error ProtectFolder(const std::string& dir, const FolderAccess& access) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(access.Sddl()).c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return Failure(GetLastError());
  }
  BOOL present = FALSE, defaulted = FALSE, owner_defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  // Without a list in the descriptor dacl would stay null, and setting a null list grants everyone
  // full access; such a descriptor is therefore refused, as is one that lacks an owner access
  // asked for.
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present ||
      (!access.owner.empty() && (!GetSecurityDescriptorOwner(sd, &owner, &owner_defaulted) || !owner))) {
    DWORD code = GetLastError();
    LocalFree(sd);
    return Failure(code ? code : ERROR_INVALID_SECURITY_DESCR);
  }
  std::wstring path = PathOf(dir).wstring();
  // The owner first: once the administrators own the folder they may set
  // its list, whatever list the one who made it left on it.
  if (owner) {
    EnableOwnerPrivileges();
    DWORD rc = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr,
                                     nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
      LocalFree(sd);
      return Failure(rc);
    }
  }
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  // Protected cuts the folder off from its parent's inheritable entries, unprotected lets them in
  // beside the given list. One of the two flags is passed on every call, so an earlier setting
  // does not linger.
  what |= access.protect ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
  DWORD rc = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return Failure(rc);
  return Error();
}

void OpenInBrowser(const std::string& url) {
  (void)StartProcess({"rundll32", "url.dll,FileProtocolHandler", url}, false);
}

// Print writes its bytes unconverted, so the console has to expect UTF-8.
ScmHost::ScmHost() { SetConsoleOutputCP(CP_UTF8); }

ScmHost::~ScmHost() {
  if (service_) CloseServiceHandle(service_);
  if (scm_) CloseServiceHandle(scm_);
}

Result<std::string> ScmHost::OwnExecutable() { return ModulePath(); }

std::string ScmHost::UserConfigDir() { return Env(L"APPDATA"); }

std::string ScmHost::LogPlace() { return TextOf(PathOf(DataDir()) / "corvantile.log"); }

void ScmHost::Print(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Shows progress at once, also when stdout is a pipe or a file and therefore buffered.
  std::fflush(stdout);
}

Error ScmHost::Connect() {
  scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm_) return Failure(GetLastError());
  return Error();
}

// More than a test: the handle opened here is kept for the later steps. Needs Connect first; any
// failure to open reads as false.
bool ScmHost::ServiceExists() {
  if (!service_) service_ = OpenServiceW(scm_, kName, SERVICE_ALL_ACCESS);
  return service_ != nullptr;
}

// Polls up to 40 times, 500 ms apart, so it gives up after about 20 s and returns without saying
// whether the service stopped. ControlService fails for a service that is not running, which ends
// the call at once.
void ScmHost::StopService() {
  SERVICE_STATUS status{};
  if (!service_ || !ControlService(service_, SERVICE_CONTROL_STOP, &status)) return;
  for (int i = 0; i < 40 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
    ::Sleep(500);
    if (!QueryServiceStatus(service_, &status)) return;
  }
}

Error ScmHost::RegisterService() {
  // The path is quoted: "C:\Program Files\..." has spaces.
  std::wstring command = CommandLine({InstalledExecutable()});
  // CommandLine quotes only what needs it, so a path without spaces, such as
  // D:\Apps\Corvantile\corvantile.exe, gets its quotes here.
  if (command.empty() || command.front() != L'"') command = L"\"" + command + L"\"";
  // Fails when a service of this name is still registered, so an old one must be deleted first.
  // The null account name selects the local system account.
  service_ = CreateServiceW(scm_, kName, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                            SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, command.c_str(), nullptr, nullptr,
                            nullptr, nullptr, nullptr);
  if (!service_) return Failure(GetLastError());
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kDescription)};
  if (!ChangeServiceConfig2W(service_, SERVICE_CONFIG_DESCRIPTION, &description)) {
    return Failure(GetLastError());
  }
  return Error();
}

Error ScmHost::SetRecoveryActions() {
  // Delays are in milliseconds, the reset period below in seconds. The last entry repeats, so a
  // fourth failure within the period also waits 10 s. A restart action needs a handle with the
  // right to start the service, which both ways of filling service_ ask for.
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 10000}};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = 86400;
  fa.cActions = 3;
  fa.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service_, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) return Failure(GetLastError());
  // A service that stops itself with a non-zero exit code (serving failed)
  // counts as failed too, not only a process that ended without stopping.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!ChangeServiceConfig2W(service_, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag))
    return Failure(GetLastError());
  return Error();
}

// Replaces the whole value, so variables left out of vars are gone afterwards. The key exists only
// once the service is registered, and a process gets its environment when it starts, so this
// belongs between RegisterService and LaunchService.
Error ScmHost::SetEnvironment(const std::vector<std::string>& vars) {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) return Failure(static_cast<DWORD>(rc));
  std::wstring block;  // "A=1\0B=2\0\0"
  for (const auto& v : vars) {
    block += Wide(v);
    block += L'\0';
  }
  // Every string has its own terminator and this one ends the list. "A=1" and "B=2" give 4 + 4 + 1
  // = 9 characters, passed below as 18 bytes.
  block += L'\0';
  rc = RegSetValueExW(key, L"Environment", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(block.data()),
                      static_cast<DWORD>(block.size() * sizeof(wchar_t)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return Failure(static_cast<DWORD>(rc));
  return Error();
}

Error ScmHost::ProtectFolder(const std::string& dir, const FolderAccess& access) {
  return win::ProtectFolder(dir, access);
}

// Success means the start was accepted, not that the service already answers; a service that is
// already running counts as success.
Error ScmHost::LaunchService() {
  if (StartServiceW(service_, 0, nullptr)) return Error();
  DWORD code = GetLastError();
  if (code == ERROR_SERVICE_ALREADY_RUNNING) return Error();
  return Failure(code);
}

Error ScmHost::DeleteService() {
  BOOL deleted = ::DeleteService(service_);
  // Read before CloseServiceHandle, which may overwrite it. Windows only marks the service as
  // deleted and removes it once it has stopped and its last handle is closed, so the handle is not
  // kept until the destructor.
  DWORD code = GetLastError();
  CloseServiceHandle(service_);
  service_ = nullptr;
  if (!deleted) return Failure(code);
  return Error();
}

CommandResult ScmHost::Run(const std::vector<std::string>& argv) { return RunCaptured(argv); }

// Sends one GET without a proxy and returns the HTTP status, so an error answer such as 503 comes
// back as 503; 0 means that no status was obtained.
int ScmHost::Probe(const std::string& url, std::chrono::milliseconds timeout) {
  const std::wstring wurl = Wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256] = {}, path[1024] = {};
  // With buffers given, WinHttpCrackUrl copies the parts into them; a host or path that does not
  // fit makes it fail, and the probe returns 0.
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 1024;
  if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts)) return 0;
  HINTERNET session = WinHttpOpen(L"Corvantile installer", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return 0;
  const int ms = static_cast<int>(timeout.count());
  // The limit applies to name resolution, connecting, sending and receiving separately, not to the
  // probe as a whole.
  WinHttpSetTimeouts(session, ms, ms, ms, ms);
  int status = 0;
  HINTERNET connection = WinHttpConnect(session, host, parts.nPort, 0);
  HINTERNET request = connection ? WinHttpOpenRequest(connection, L"GET", path, nullptr, WINHTTP_NO_REFERER,
                                                      WINHTTP_DEFAULT_ACCEPT_TYPES, 0)
                                 : nullptr;
  if (request &&
      WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
      WinHttpReceiveResponse(request, nullptr)) {
    DWORD code = 0, size = sizeof code;
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      status = static_cast<int>(code);
    }
  }
  if (request) WinHttpCloseHandle(request);
  if (connection) WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
  return status;
}

void ScmHost::Sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

void ScmHost::OpenBrowser(const std::string& url) { OpenInBrowser(url); }

}  // namespace corv::platform::win
