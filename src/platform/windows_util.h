// Small helpers over the Win32 API shared by the Windows platform files:
// text conversion, error texts, environment values and child processes.
// Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/installer.h"

namespace corv::platform::win {

std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);

// The system's sentence for a Win32 error code, trimmed.
std::string ErrorText(DWORD code);
// An Error holding ErrorText(code).
Error Failure(DWORD code);

// An environment variable's value; "" when unset.
std::string Env(const wchar_t* name);

// This executable's full path; an error when it cannot be found.
Result<std::string> ModulePath();

// A command line from argv, each argument quoted as the C run time parses
// it back.
std::wstring CommandLine(const std::vector<std::string>& argv);

// Runs argv (argv[0] looked up as CreateProcess does) with no window,
// standard input empty, and waits; ok when it exited with status 0, output
// holds its standard output and error together.
CommandResult RunCaptured(const std::vector<std::string>& argv);

// Starts argv without waiting; false when it could not be started.
bool StartProcess(const std::vector<std::string>& argv, bool inherit_handles);

}  // namespace corv::platform::win
