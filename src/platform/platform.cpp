#include "platform/platform.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "config/config.h"

namespace corv::platform {

namespace fs = std::filesystem;

RoleKind DecideRole(const std::vector<std::string>& args, Platform& p, bool developing) {
  if (p.RunningAsService()) return RoleKind::Service;
  if (!args.empty()) {
    if (args[0] == "install") return RoleKind::Install;
    if (args[0] == "uninstall") return RoleKind::Uninstall;
    return RoleKind::Foreground;
  }
  if (developing) return RoleKind::Foreground;
  if (p.Installed() && SamePath(p.OwnExecutable(), p.InstalledExecutable())) {
    return RoleKind::OpenInstalled;
  }
  return RoleKind::SelfInstall;
}

bool Developing() {
  if (config::InCheckout()) return true;
  const char* d = std::getenv("CORVANTILE_DATA_DIR");
  const char* a = std::getenv("CORVANTILE_ADDR");
  return (d && *d) || (a && *a);
}

bool SamePath(const std::string& a, const std::string& b) {
  std::error_code e1, e2;
  fs::path pa = fs::absolute(a, e1), pb = fs::absolute(b, e2);
  if (e1 || e2 || a.empty() || b.empty()) return false;
  return text::EqualFold(pa.lexically_normal().string(), pb.lexically_normal().string());
}

namespace {

// Linux: no service manager or installer of our own. The program is run in
// the foreground (or by the system's own service manager, which starts it
// in the foreground with its environment).
class LinuxPlatform : public Platform {
 public:
  bool RunningAsService() override { return false; }
  bool Installed() override { return false; }
  std::string InstalledExecutable() override { return "/opt/corvantile/corvantile"; }
  std::string OwnExecutable() override {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? "" : p.string();
  }
  Error Install() override { return NotHere("installing Corvantile as a service"); }
  Error Uninstall() override { return NotHere("removing the Corvantile service"); }
  Error SelfInstall() override { return NotHere("installing Corvantile"); }
  void OpenBrowser(const std::string& url) override {
    // xdg-open when present; failures are ignored.
    pid_t pid = fork();
    if (pid == 0) {
      execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }

 private:
  static Error NotHere(const std::string& what) {
    return Error::New(what + " is not available on this system: run \"corvantile serve\" instead");
  }
};

}  // namespace

std::unique_ptr<Platform> Native() { return std::make_unique<LinuxPlatform>(); }

}  // namespace corv::platform
