/*
 * Chooses the program's role and supplies the path helpers that choice rests on. DecideRole tests
 * its rules in order, so a start by the service manager wins over arguments, and arguments win
 * over the environment. Only a bare start outside development reaches SamePath, which tells the
 * installed copy from another one.
 */
#include "platform/platform.h"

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

fs::path PathOf(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string TextOf(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

bool SamePath(const std::string& a, const std::string& b) {
  // Platforms report an unknown path as "", so two unknown paths must not pass for the same copy.
  if (a.empty() || b.empty()) return false;
  std::error_code e1, e2;
  fs::path pa = fs::absolute(PathOf(a), e1), pb = fs::absolute(PathOf(b), e2);
  if (e1 || e2) return false;
  // Cleaning is textual: "/opt/a/../b" becomes "/opt/b", but symbolic links are not followed.
  return text::EqualFold(TextOf(pa.lexically_normal()), TextOf(pb.lexically_normal()));
}

}  // namespace corv::platform
