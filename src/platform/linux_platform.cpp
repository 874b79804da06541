// The Linux platform: no service role of its own; install and uninstall
// through systemd when run as root where systemd is the init.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/installer.h"
#include "platform/platform.h"
#include "platform/posix_process.h"
#include "platform/process.h"
#include "platform/systemd_host.h"

namespace corv::platform {

namespace {

class LinuxPlatform : public Platform {
 public:
  bool RunningAsService() override { return false; }
  bool Installed() override { return SystemdHost::Running() && SystemdHost().ServiceExists(); }
  std::string InstalledExecutable() override { return SystemdHost().InstalledExecutable(); }
  std::string OwnExecutable() override {
    auto p = SystemdHost().OwnExecutable();
    return p.ok() ? *p : "";
  }
  int RunService(const ServeFn&) override {
    std::fprintf(stderr, "running as a service is not available on this system\n");
    return 1;
  }
  Error Install() override {
    CORV_RETURN_IF_ERROR(CanInstall("installing Corvantile as a service"));
    SystemdHost host;
    return platform::Install(host);
  }
  Error Uninstall() override {
    CORV_RETURN_IF_ERROR(CanInstall("removing the Corvantile service"));
    SystemdHost host;
    return platform::Uninstall(host);
  }
  // Nothing here can ask for root: the install runs here or not at all.
  Result<bool> SelfInstall() override {
    CORV_RETURN_IF_ERROR(Install());
    return false;
  }
  void OpenBrowser(const std::string& url) override { StartDetached({"xdg-open", url}); }

 private:
  // The service is a systemd unit, which only root may add or remove.
  static Error CanInstall(const std::string& what) {
    if (!SystemdHost::Running()) {
      return Error::New(what + " is not available on this system: run \"corvantile serve\" instead");
    }
    if (geteuid() != 0) return Error::New(what + " needs root: run it with sudo");
    return Error();
  }
};

}  // namespace

std::unique_ptr<Platform> Native() { return std::make_unique<LinuxPlatform>(); }

Error ReplaceProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  return Error::New(std::string("exec: ") + std::strerror(errno));
}

}  // namespace corv::platform
