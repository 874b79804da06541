/*
 * Converts between the program's UTF-8 strings and the wide strings of the Windows API, turns
 * error codes into text and starts processes. Wide and Utf8 carry the other functions here, and
 * Failure wraps ErrorText for callers that return an Error. RunCaptured and StartProcess share
 * CommandLine; the first waits and collects the output, the second returns once the process
 * exists.
 */
#include "platform/windows_util.h"

#include "base/text.h"

namespace corv::platform::win {

std::wstring Wide(const std::string& utf8) {
  // A length of 0 is an error to the conversion call. Otherwise the first call measures and the
  // second fills the string.
  if (utf8.empty()) return L"";
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // System messages end in a line break, hence the trimming; a code without a message gets its
  // number as text.
  std::string text = n ? text::TrimSpace(Utf8(std::wstring(buf, n))) : "";
  if (buf) LocalFree(buf);
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

Error Failure(DWORD code) { return Error::New(ErrorText(code)); }

std::string Env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  // The first call counts the terminator, the second does not: for "C:\X" n is 5, then 4, and the
  // resize drops the extra character.
  value.resize(n);
  return Utf8(value);
}

Result<std::string> ModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Failure(GetLastError());
    // A path that does not fit is cut and n equals the buffer size, so the buffer doubles from 260
    // to 520 and so on until n is smaller.
    if (n < path.size()) {
      path.resize(n);
      return Utf8(path);
    }
    path.resize(path.size() * 2);
  }
}

std::wstring CommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += L' ';
    const std::wstring a = Wide(arg);
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += a;
      continue;
    }
    // Backslashes count only before a quote: double those, escape the quote.
    line += L'"';
    size_t slashes = 0;
    for (wchar_t c : a) {
      if (c == L'\\') {
        ++slashes;
        continue;
      }
      // One backslash before a quote becomes 1 * 2 + 1 = 3, so a\"b is written as a\\\"b; before
      // other characters the count stays as it was.
      if (c == L'"')
        line.append(slashes * 2 + 1, L'\\');
      else
        line.append(slashes, L'\\');
      slashes = 0;
      line += c;
    }
    line.append(slashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

CommandResult RunCaptured(const std::vector<std::string>& argv) {
  CommandResult r;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) {
    r.output = ErrorText(GetLastError());
    return r;
  }
  // Both ends were made inheritable, but the child needs only the write end.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in;
  si.hStdOutput = write_end;
  si.hStdError = write_end;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it needs a modifiable string.
  std::wstring line = CommandLine(argv);
  BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                nullptr, &si, &pi);
  DWORD start_error = GetLastError();
  // ReadFile reports the end only when the last write handle is closed; with this one open the
  // loop below would never finish.
  CloseHandle(write_end);
  if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  if (!started) {
    CloseHandle(read_end);
    r.output = ErrorText(start_error);
    return r;
  }
  std::string bytes;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) bytes.append(buf, n);
  CloseHandle(read_end);
  // Waiting comes after reading, since a child blocked on a full pipe would never exit.
  WaitForSingleObject(pi.hProcess, INFINITE);
  // Stays 1, a failure, if the exit code cannot be read.
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  r.ok = code == 0;
  r.output = bytes;  // netsh writes in the console's code page; shown as it is
  return r;
}

bool StartProcess(const std::vector<std::string>& argv, bool inherit_handles) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = CommandLine(argv);
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit_handles ? TRUE : FALSE, 0, nullptr,
                      nullptr, &si, &pi)) {
    return false;
  }
  // Closing the handles does not end the process; it runs on unobserved.
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return true;
}

}  // namespace corv::platform::win
