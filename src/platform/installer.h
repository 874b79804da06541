// Installing, upgrading and removing the Corvantile service.
//
// The sequences are written once, here, against InstallHost: what the
// installer needs of the operating system (its service manager, the
// service's environment, the firewall, the console, a health probe and the
// clock). The Windows host drives the service control manager, the
// registry and netsh (windows_host.h); the Linux host writes a systemd unit
// (systemd_host.h). Files are copied and renamed here with
// std::filesystem, in the places the host names.
//
// Install, in order (console lines go through InstallHost::Print; a bullet
// line starts with "  · "):
//   1. find this executable (its error returned as it is, nothing printed);
//   2. "Installing Corvantile";
//   3. connect to the service manager ("reaching <manager>: ...");
//   4. an existing service: "stopping the running Corvantile", stop it;
//   5. unless this is the installed executable: "copying the program to
//      <install dir>", create that folder, copy this executable to
//      "<installed>.new" (0755; "copying the program: ..."), delete "<installed>.old",
//      rename the installed one to "<installed>.old" (failure ignored),
//      rename ".new" into place ("putting the program in place: ...");
//   6. create the data folder (folders made here: MakeDirs) and give it
//      DataFolderAccess (ProtectFolder: "protecting the data folder: ..."),
//      so that only the system and administrators reach the records and
//      what the service installs from them;
//   7. when OldDataDir names a folder: "bringing over the records from
//      <folder>" and copy its tree into the data folder ("bringing over the
//      records: ..."), leaving the old folder in place;
//   8. no service before: "registering the service, started with the
//      computer" and register it ("registering the service: ..."); an
//      existing registration is kept as it is;
//   9. the recovery actions (failure ignored);
//  10. the service's environment, CORVANTILE_DATA_DIR=<data dir> and
//      CORVANTILE_ADDR=0.0.0.0:8080 ("setting the service's folder: ...");
//  11. where the host manages a firewall: "letting the clinic network in, on
//      the private network only", delete and add the rule "Corvantile LAN"
//      with netsh; a failed add prints "the firewall rule could not be added:
//      <netsh's output, trimmed>" and the install goes on;
//  12. "starting Corvantile" and start it ("starting the service: ...";
//      already running is not a failure);
//  13. WaitHealthy for 45 s: then an empty line, the two closing lines and
//      the browser; otherwise "Corvantile did not answer after starting; its
//      log is in <host's log place>".
// A step that fails ends the install there; the steps before stay done.
//
// Uninstall: connect (error as it is), "Corvantile is not installed as a
// service" when there is none, stop and delete it, delete the firewall rule
// (result ignored), and after a deletion that worked print "Corvantile's
// service is removed. The clinic's records stay in <data dir>."; returns the
// deletion's result. The program and data folders stay.
//
// Threads: run on one thread; the host is used from that thread only.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corv::platform {

// One entry of a folder's access list: who, what they may do, and whether
// the files and folders made inside inherit it.
struct AccessGrant {
  std::string trustee;    // a well-known account as its SDDL alias: "SY" local system, "BA" administrators
  std::string rights;     // as SDDL rights: "FA" full control
  bool inherited = true;  // by files and folders inside (object and container inherit)
};

// A folder's owner and access list. A protected list takes nothing from
// the folder above it: only its own grants apply, to the folder and,
// through inheritance, to what is in it. The owner may always change the
// list, so a folder is only as safe as its owner.
struct FolderAccess {
  std::string owner;  // as its SDDL alias; "" leaves the owner as it is
  bool protect = true;
  std::vector<AccessGrant> grants;

  // The owner and the list as SDDL ("O:BAD:P(A;OICI;FA;;;SY)..."), in the
  // form the Windows host hands to the system.
  std::string Sddl() const;
};

// The data folder's owner and list: owned by the administrators (not by
// whoever made the folder first), full control for the local system
// account (the service) and the administrators, nobody else, nothing
// inherited from above. Standard users can then neither read the database,
// nor leave a file there for the service to take up (a staged update among
// them), nor change the list.
FolderAccess DataFolderAccess();

// The service's data folder at start: when dir is missing it is made
// (MakeDirs) and given DataFolderAccess through protect; a folder that is
// there is left as it is (the installer protected it). Errors: MakeDirs's,
// and protect's as "protecting the data folder: ...".
Error PrepareServiceDataFolder(const std::string& dir,
                               const std::function<Error(const std::string&, const FolderAccess&)>& protect);

struct CommandResult {
  bool ok = false;
  std::string output;  // standard output and error together
};

class InstallHost {
 public:
  virtual ~InstallHost() = default;

  // Places. InstalledExecutable is inside InstallDir.
  virtual Result<std::string> OwnExecutable() = 0;
  virtual std::string InstallDir() = 0;
  virtual std::string InstalledExecutable() = 0;
  virtual std::string DataDir() = 0;
  // The user's configuration folder, whose "Corvantile" folder a console
  // run keeps its data in; "" when it cannot be found.
  virtual std::string UserConfigDir() = 0;
  // Where the running service's log can be read, for the failure message.
  virtual std::string LogPlace() = 0;
  // The clinic's address on this computer, "http://localhost:8080".
  virtual std::string LocalAddress() = 0;

  // One console line.
  virtual void Print(std::string_view line) = 0;

  // The service manager. Connect comes first; the others act on the
  // service "Corvantile".
  virtual std::string ServiceManagerName() = 0;
  virtual Error Connect() = 0;
  virtual bool ServiceExists() = 0;
  // Asks the service to stop and waits a while for it; the caller goes on
  // whether or not it stopped.
  virtual void StopService() = 0;
  virtual Error RegisterService() = 0;
  virtual Error SetRecoveryActions() = 0;
  virtual Error SetEnvironment(const std::vector<std::string>& vars) = 0;
  // Puts access on the folder dir and, by inheritance, on what is in it.
  // A host whose folders are kept by their modes alone (MakeDirs) does
  // nothing.
  virtual Error ProtectFolder(const std::string& dir, const FolderAccess& access) = 0;
  // No error when the service is already running.
  virtual Error LaunchService() = 0;
  virtual Error DeleteService() = 0;

  // True where the installer adds the firewall rule with netsh.
  virtual bool ManagesFirewall() = 0;
  // Runs a command and waits for it.
  virtual CommandResult Run(const std::vector<std::string>& argv) = 0;

  // The HTTP status of a GET of url within timeout; 0 for no answer.
  virtual int Probe(const std::string& url, std::chrono::milliseconds timeout) = 0;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
  virtual void OpenBrowser(const std::string& url) = 0;
};

Error Install(InstallHost& h);
Error Uninstall(InstallHost& h);

// Asks LocalAddress()+"/api/health" (2 s per attempt) until it answers 200,
// waiting 1 s after each attempt that does not; false once limit has passed
// since the first attempt began.
bool WaitHealthy(InstallHost& h, std::chrono::milliseconds limit);

// The data folder of an earlier console run to bring over: the user's
// configuration folder's "Corvantile" when it holds "corvantile.db" and the
// data folder does not; otherwise "".
std::string OldDataDir(InstallHost& h);

// Creates dir with its missing parents. The folders it makes may be written
// by their owner only (0755 at most, whatever the umask): the service runs
// and loads what is in them.
Error MakeDirs(const std::string& dir);

// Copies one file, creating or truncating the target.
Error CopyOneFile(const std::string& source, const std::string& target);

// Copies the tree under source into target in lexical order: every folder
// created, every file copied; the first failure stops the copy.
Error CopyTree(const std::string& source, const std::string& target);

}  // namespace corv::platform
