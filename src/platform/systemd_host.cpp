/*
 * Carries out the installer's service steps on Linux by writing files that systemd reads and by
 * calling systemctl. The unit file holds the command, while recovery settings and environment go
 * into separate drop-ins, so an install over an existing unit can refresh them without rewriting
 * it. UnitWord quotes values, WriteFile swaps files into place, and Systemctl turns a failed
 * command into an Error. Written files take effect at a daemon-reload, so LaunchService has to
 * follow the drop-in writes.
 */
#include "platform/systemd_host.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "platform/http_probe.h"
#include "platform/posix_process.h"

namespace corv::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnit = "corvantile.service";

// One word of a unit file's command or assignment: "%" doubled, quoted with
// backslash escapes when it holds anything but plain characters.
std::string UnitWord(const std::string& s) {
  std::string out;
  // An empty word counts as not plain, so it is written as "" instead of vanishing from the line.
  bool plain = !s.empty();
  for (char c : s) {
    // systemd expands "%" inside quotes too, so doubling is separate from quoting: 50% becomes
    // 50%% unquoted, and /opt/my app becomes "/opt/my app".
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      plain = false;
    }
    if (c == ' ' || c == '\t' || c == '\'' || c == ';' || c == '$') plain = false;
    out += c;
  }
  return plain ? out : "\"" + out + "\"";
}

// The text goes to a ".tmp" file beside the target and is renamed over it, so a failed write
// leaves the earlier file whole. The inner block closes the stream before the rename.
Error WriteFile(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return Error::New("writing " + tmp.string() + ": could not write the file");
  }
  std::error_code ec;
  fs::permissions(tmp, fs::perms(0644), ec);
  fs::rename(tmp, path, ec);
  if (ec) return Error::New("writing " + path.string() + ": " + ec.message());
  return Error();
}

}  // namespace

// systemd makes this folder when it runs as the init, so having systemctl installed is not enough
// to pass.
bool SystemdHost::Running() {
  std::error_code ec;
  return fs::is_directory("/run/systemd/system", ec);
}

// Restart rules and environment are left out because SetRecoveryActions and SetEnvironment add
// them as drop-ins.
std::string SystemdHost::UnitText(const std::string& executable) {
  return "[Unit]\n"
         "Description=Corvantile clinic management\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         UnitWord(executable) +
         " serve\n"
         "TimeoutStopSec=25\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

Result<std::string> SystemdHost::OwnExecutable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::New("finding this program: " + ec.message());
  return p.string();
}

std::string SystemdHost::UserConfigDir() {
  // Under sudo, the console runs were the invoking user's.
  const char* sudo_user = std::getenv("SUDO_USER");
  if (sudo_user && *sudo_user && std::string(sudo_user) != "root") {
    if (const passwd* pw = getpwnam(sudo_user); pw && pw->pw_dir && *pw->pw_dir) {
      return std::string(pw->pw_dir) + "/.config";
    }
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is passed over and HOME is tried next.
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.config";
  return "";
}

void SystemdHost::Print(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed so that the line shows before a slow step begins, even when stdout is a pipe.
  std::fflush(stdout);
}

Error SystemdHost::Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {p_.systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = RunCommand(argv);
  if (r.ok) return Error();
  std::string out = text::TrimSpace(r.output);
  return Error::New("systemctl " + text::Join(args, " ") + " failed" + (out.empty() ? "" : ": " + out));
}

Error SystemdHost::WriteDropIn(const std::string& name, const std::string& text) {
  CORV_RETURN_IF_ERROR(MakeDirs(DropInDir()));
  return WriteFile(fs::path(DropInDir()) / name, text);
}

// There is no connection to open; a missing unit folder is reported here, before the installer
// changes anything.
Error SystemdHost::Connect() {
  std::error_code ec;
  if (!fs::is_directory(p_.unit_dir, ec)) return Error::New("the unit folder " + p_.unit_dir + " is missing");
  return Error();
}

// The unit file alone decides, whether or not the service is enabled or running. A lookup that
// fails counts as no service.
bool SystemdHost::ServiceExists() {
  std::error_code ec;
  return fs::exists(UnitPath(), ec);
}

void SystemdHost::StopService() { (void)Systemctl({"stop", kUnit}); }

// The reload has to come between writing the unit and enabling it, so that systemd knows the new
// file. Enabling arranges the start at boot and starts nothing now.
Error SystemdHost::RegisterService() {
  CORV_RETURN_IF_ERROR(WriteFile(UnitPath(), UnitText(InstalledExecutable())));
  CORV_RETURN_IF_ERROR(Systemctl({"daemon-reload"}));
  return Systemctl({"enable", kUnit});
}

Error SystemdHost::SetRecoveryActions() {
  // A failing exit is followed by a restart after 5 s, a clean one is not. The interval of 0 turns
  // off systemd's start limit, so repeated failures do not make it give up.
  return WriteDropIn("recovery.conf",
                     "[Unit]\nStartLimitIntervalSec=0\n\n[Service]\nRestart=on-failure\nRestartSec=5\n");
}

Error SystemdHost::SetEnvironment(const std::vector<std::string>& vars) {
  std::string text = "[Service]\n";
  // The whole assignment is quoted as one word: A=/srv/my data becomes Environment="A=/srv/my
  // data". The file is rewritten each time, so variables from an earlier install do not linger.
  for (const auto& v : vars) text += "Environment=" + UnitWord(v) + "\n";
  return WriteDropIn("environment.conf", text);
}

Error SystemdHost::LaunchService() {
  // The drop-ins are written after RegisterService's own reload, and an existing service skips
  // that one altogether.
  CORV_RETURN_IF_ERROR(Systemctl({"daemon-reload"}));
  return Systemctl({"start", kUnit});
}

Error SystemdHost::DeleteService() {
  (void)Systemctl({"disable", kUnit});
  std::error_code ec;
  // The unit file goes last: if removing the drop-ins fails, ServiceExists still answers true and
  // the uninstall can be run again. A missing drop-in folder is no error.
  fs::remove_all(DropInDir(), ec);
  if (!ec) fs::remove(UnitPath(), ec);
  if (ec) return Error::New("removing " + UnitPath() + ": " + ec.message());
  return Systemctl({"daemon-reload"});
}

CommandResult SystemdHost::Run(const std::vector<std::string>& argv) { return RunCommand(argv); }

int SystemdHost::Probe(const std::string& url, std::chrono::milliseconds timeout) {
  return ProbeHTTP(url, timeout);
}

void SystemdHost::Sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

void SystemdHost::OpenBrowser(const std::string& url) { StartDetached({"xdg-open", url}); }

}  // namespace corv::platform
