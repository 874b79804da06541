#include "platform/windows_service.h"

#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"
#include "platform/windows_host.h"
#include "platform/windows_util.h"

namespace corv::platform::win {

namespace {

constexpr wchar_t kName[] = L"Corvantile";

// What the control handler and serve's thread hand to the service's main
// function: control requests in order, and serve's result.
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<DWORD> controls;
  std::optional<Error> result;
};

// The one service this process runs: set by RunService before the
// dispatcher starts, read by the callbacks the service manager calls.
struct ServiceState {
  ServeFn serve;
  bool abandoned = false;  // serve outlived the stop; it ends with the process
  std::shared_ptr<Logger> log;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  Mailbox mail;
};
ServiceState* g_service = nullptr;

void Report(ServiceState& s, DWORD state, DWORD exit_code = 0) {
  s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.status.dwCurrentState = state;
  s.status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.status.dwWin32ExitCode = exit_code;
  s.status.dwServiceSpecificExitCode = 0;
  s.status.dwWaitHint = state == SERVICE_STOP_PENDING ? 25000 : state == SERVICE_START_PENDING ? 10000 : 0;
  SetServiceStatus(s.handle, &s.status);
}

DWORD WINAPI Handler(DWORD control, DWORD, void*, void* context) {
  auto* s = static_cast<ServiceState*>(context);
  {
    std::lock_guard lock(s->mail.mu);
    s->mail.controls.push_back(control);
  }
  s->mail.cv.notify_all();
  return NO_ERROR;
}

// The control loop; returns the service's exit code.
DWORD Execute(ServiceState& s) {
  Report(s, SERVICE_START_PENDING);
  auto [ctx, cancel] = Ctx::Background().WithCancel();
  std::thread serving([&s, ctx = ctx] {
    Error err = s.serve(ctx, s.log);
    {
      std::lock_guard lock(s.mail.mu);
      s.mail.result = err;
    }
    s.mail.cv.notify_all();
  });
  Report(s, SERVICE_RUNNING);

  DWORD exit_code = 0;
  std::unique_lock lock(s.mail.mu);
  while (true) {
    s.mail.cv.wait(lock, [&] { return !s.mail.controls.empty() || s.mail.result.has_value(); });
    if (!s.mail.controls.empty()) {
      DWORD control = s.mail.controls.front();
      s.mail.controls.pop_front();
      if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        Report(s, SERVICE_STOP_PENDING);
        cancel();
        s.mail.cv.wait_for(lock, std::chrono::seconds(25), [&] { return s.mail.result.has_value(); });
        break;
      }
      if (control == SERVICE_CONTROL_INTERROGATE) SetServiceStatus(s.handle, &s.status);
      continue;
    }
    if (!s.mail.result->ok()) {
      s.log->Error("Corvantile stopped", {{"error", *s.mail.result}});
      exit_code = 1;
    }
    break;
  }
  const bool finished = s.mail.result.has_value();
  lock.unlock();
  cancel();
  // A serve that outlived the 25 s ends with the process.
  if (finished) {
    serving.join();
  } else {
    s.abandoned = true;
    serving.detach();
  }
  return exit_code;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  ServiceState& s = *g_service;
  s.handle = RegisterServiceCtrlHandlerExW(kName, Handler, &s);
  if (!s.handle) {
    s.log->Error("Corvantile could not run as a service", {{"error", Failure(GetLastError())}});
    return;
  }
  DWORD exit_code = Execute(s);
  Report(s, SERVICE_STOPPED, exit_code);
}

}  // namespace

bool StartedByServiceManager() {
  DWORD session = 1;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session != 0) return false;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD self = GetCurrentProcessId(), parent = 0;
  bool found_parent = false, is_scm = false;
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      found_parent = true;
    }
  }
  if (found_parent) {
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
      if (entry.th32ProcessID == parent) {
        is_scm = text::EqualFold(Utf8(entry.szExeFile), "services.exe");
        break;
      }
    }
  }
  CloseHandle(snap);
  return is_scm;
}

int RunService(const ServeFn& serve) {
  std::string folder = Env(L"CORVANTILE_DATA_DIR");
  if (folder.empty()) folder = DataDir();
  // A folder that is not there yet is made as the installer makes it;
  // failing that the log below is lost, and serve reports its own errors.
  Error prepared = PrepareServiceDataFolder(folder, ProtectFolder);
  // Logger::ToFile appends and discards its lines when the file cannot be
  // opened.
  auto* state = new ServiceState;
  state->serve = serve;
  state->log = Logger::ToFile(TextOf(PathOf(folder) / "corvantile.log"));
  if (prepared) state->log->Error("the data folder could not be prepared", {{"error", prepared}});
  g_service = state;

  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kName), ServiceMain}, {nullptr, nullptr}};
  int status = 0;
  if (!StartServiceCtrlDispatcherW(table)) {
    state->log->Error("Corvantile could not run as a service", {{"error", Failure(GetLastError())}});
    status = 1;
  }
  // An abandoned serve still uses the state until the process ends.
  if (!state->abandoned) delete state;
  return status;
}

}  // namespace corv::platform::win
