// The installer's host on Linux: the service is a systemd unit.
//
// Register writes "corvantile.service" into the unit folder (the installed
// executable started with "serve", stopped within 25 s, wanted by
// multi-user.target), reloads systemd and enables the unit. The recovery
// actions (restart 5 s after a failure, without a start limit) and the
// environment are drop-ins in "corvantile.service.d", rewritten by every
// install; Start reloads systemd and starts the unit. Delete disables the
// unit and removes it with its drop-ins. The unit exists when its file does.
// There is no firewall rule: a Debian computer lets the port in as it is.
// The service logs to the system journal ("journalctl -u corvantile").
//
// Places: the real ones by default; tests give temporary folders and a
// stand-in for systemctl, which cannot run without systemd as init.
#pragma once

#include <string>

#include "platform/installer.h"

namespace corv::platform {

struct SystemdPlaces {
  std::string unit_dir = "/etc/systemd/system";
  std::string install_dir = "/opt/corvantile";
  std::string data_dir = "/var/lib/corvantile";
  std::string systemctl = "systemctl";
  std::string address = "http://localhost:8080";
};

class SystemdHost : public InstallHost {
 public:
  explicit SystemdHost(SystemdPlaces places = {}) : p_(std::move(places)) {}

  // True when systemd runs this computer (its runtime folder exists).
  static bool Running();
  // The unit file's text for the installed executable.
  static std::string UnitText(const std::string& executable);

  std::string UnitPath() const { return p_.unit_dir + "/corvantile.service"; }
  std::string DropInDir() const { return p_.unit_dir + "/corvantile.service.d"; }

  Result<std::string> OwnExecutable() override;
  std::string InstallDir() override { return p_.install_dir; }
  std::string InstalledExecutable() override { return p_.install_dir + "/corvantile"; }
  std::string DataDir() override { return p_.data_dir; }
  std::string UserConfigDir() override;
  std::string LogPlace() override { return "the system journal (journalctl -u corvantile)"; }
  std::string LocalAddress() override { return p_.address; }
  void Print(std::string_view line) override;
  std::string ServiceManagerName() override { return "systemd"; }
  Error Connect() override;
  bool ServiceExists() override;
  void StopService() override;
  Error RegisterService() override;
  Error SetRecoveryActions() override;
  Error SetEnvironment(const std::vector<std::string>& vars) override;
  // Nothing: the data folder is root's, kept by its mode (MakeDirs).
  Error ProtectFolder(const std::string&, const FolderAccess&) override { return Error(); }
  Error LaunchService() override;
  Error DeleteService() override;
  bool ManagesFirewall() override { return false; }
  CommandResult Run(const std::vector<std::string>& argv) override;
  int Probe(const std::string& url, std::chrono::milliseconds timeout) override;
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds d) override;
  void OpenBrowser(const std::string& url) override;

 private:
  Error Systemctl(const std::vector<std::string>& args);
  Error WriteDropIn(const std::string& name, const std::string& text);

  SystemdPlaces p_;
};

}  // namespace corv::platform
