/*
 * Installs and removes the program as a service, with the system-specific work done through
 * InstallHost and the file work done here with std::filesystem. Install runs in a fixed order:
 * stop the old service, replace the program, prepare and protect the data folder, bring over
 * earlier records, register and configure the service, open the firewall, then start it and wait
 * for it to answer. Most failures end the run at once with an Error saying which step failed.
 * Running Install again over an existing installation is expected, and several steps check for
 * what is already there.
 */
#include "platform/installer.h"

#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "platform/platform.h"

namespace corv::platform {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr std::string_view kBullet = "  \xC2\xB7 ";
constexpr std::string_view kRuleName = "name=Corvantile LAN";

void Bullet(InstallHost& h, const std::string& line) { h.Print(std::string(kBullet) + line); }

Error FileError(std::string_view what, const fs::path& p, const std::error_code& ec) {
  return Error::New(std::string(what) + " " + TextOf(p) + ": " + ec.message());
}

// Used by Uninstall, and by Install before it adds the rule: netsh accepts several rules of one
// name, so repeated installs would otherwise pile them up.
std::vector<std::string> DeleteRule() {
  return {"netsh", "advfirewall", "firewall", "delete", "rule", std::string(kRuleName)};
}

// Steps 5: this executable becomes the installed one, the previous kept
// beside it as ".old".
Error PutProgramInPlace(InstallHost& h, const std::string& self) {
  Bullet(h, "copying the program to " + h.InstallDir());
  CORV_RETURN_IF_ERROR(MakeDirs(h.InstallDir()));
  const std::string installed = h.InstalledExecutable();
  const fs::path fresh = PathOf(installed + ".new"), old = PathOf(installed + ".old");
  // The copy gets the program's own mode, not the download's: the service
  // runs it, so only its owner may write it.
  Error copied = CopyOneFile(self, installed + ".new");
  // An Error tests true when it holds a failure, so this branch runs after a successful copy.
  if (!copied) {
    std::error_code ec;
    fs::permissions(fresh, fs::perms(0755), ec);
    if (ec) copied = FileError("setting the permissions of", fresh, ec);
  }
  if (copied) return Error::Wrap(copied, "copying the program");
  // Nothing installed is touched until the new copy is complete, so a failed copy leaves the old
  // program in place. Errors here are ignored because a first install has neither file; the rename
  // of the fresh copy below decides the outcome.
  std::error_code ignored;
  fs::remove(old, ignored);
  if (fs::exists(PathOf(installed), ignored)) fs::rename(PathOf(installed), old, ignored);
  std::error_code ec;
  fs::rename(fresh, PathOf(installed), ec);
  if (ec) return Error::Wrap(FileError("renaming", fresh, ec), "putting the program in place");
  return Error();
}

}  // namespace

// Builds a Windows security descriptor string. DataFolderAccess() gives
// "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)": the P blocks entries inherited from the parent
// folder, and OICI passes a grant on to the files and folders inside.
std::string FolderAccess::Sddl() const {
  std::string out = owner.empty() ? "" : "O:" + owner;
  out += protect ? "D:P" : "D:";
  for (const AccessGrant& g : grants) {
    out += "(A;" + std::string(g.inherited ? "OICI" : "") + ";" + g.rights + ";;;" + g.trustee + ")";
  }
  return out;
}

// Full access for the system account and the administrators group, and no entry for anyone else.
FolderAccess DataFolderAccess() {
  return {.owner = "BA", .protect = true, .grants = {{"SY", "FA", true}, {"BA", "FA", true}}};
}

Error PrepareServiceDataFolder(const std::string& dir,
                               const std::function<Error(const std::string&, const FolderAccess&)>& protect) {
  std::error_code ec;
  // An existing folder is left exactly as it is, access included; only one created here gets
  // protected. Install differs in applying the protection on every run.
  if (fs::exists(PathOf(dir), ec)) return Error();
  CORV_RETURN_IF_ERROR(MakeDirs(dir));
  if (Error err = protect(dir, DataFolderAccess())) return Error::Wrap(err, "protecting the data folder");
  return Error();
}

Error MakeDirs(const std::string& dir) {
  const fs::path target = PathOf(dir);
  std::error_code ec;
  std::vector<fs::path> made;
  // Notes which folders are missing before creating them, since afterwards they could not be told
  // from older ones. For a/b/c where only a exists, that is c and b; these lose group and other
  // write permission, while a keeps its mode. The break ends the climb at a root, which is its own
  // parent.
  for (fs::path p = target; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    made.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(target, ec);
  if (ec) return FileError("creating", target, ec);
  for (const fs::path& p : made) {
    fs::permissions(p, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ec);
    if (ec) return FileError("setting the permissions of", p, ec);
  }
  return Error();
}

Error CopyOneFile(const std::string& source, const std::string& target) {
  std::error_code ec;
  fs::copy_file(PathOf(source), PathOf(target), fs::copy_options::overwrite_existing, ec);
  if (ec) return FileError("copying " + source + " to", PathOf(target), ec);
  return Error();
}

// Copies the contents of source into target, which must already exist: Install makes the top one
// and the recursion makes each one below. Files of the same name are overwritten, and the first
// failure stops the copy with the earlier files left in place.
Error CopyTree(const std::string& source, const std::string& target) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(PathOf(source), ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return FileError("reading", PathOf(source), ec);
  // Directory iteration has no set order; sorting makes the copy order, and so the file a failure
  // stops at, repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    const std::string name = TextOf(e.path().filename());
    const std::string from = TextOf(e.path()), to = TextOf(PathOf(target) / PathOf(name));
    // is_directory follows links, so the second test keeps a link to a parent folder from sending
    // the recursion round in circles.
    if (e.is_directory(ec) && !e.is_symlink(ec)) {
      CORV_RETURN_IF_ERROR(MakeDirs(to));
      CORV_RETURN_IF_ERROR(CopyTree(from, to));
    } else {
      CORV_RETURN_IF_ERROR(CopyOneFile(from, to));
    }
  }
  return Error();
}

std::string OldDataDir(InstallHost& h) {
  std::error_code ec;
  // A database already in the data folder means there is nothing to bring over, so a reinstall
  // does not copy old records on top of current ones.
  if (fs::exists(PathOf(h.DataDir()) / "corvantile.db", ec)) return "";
  const std::string config = h.UserConfigDir();
  if (config.empty()) return "";
  const fs::path old = PathOf(config) / "Corvantile";
  if (!fs::exists(old / "corvantile.db", ec)) return "";
  return TextOf(old);
}

bool WaitHealthy(InstallHost& h, milliseconds limit) {
  const auto start = h.Now();
  const std::string url = h.LocalAddress() + "/api/health";
  while (true) {
    // Probes before looking at the clock, so there is at least one attempt even with a limit of
    // zero. As the limit is checked only after the probe and the sleep, the wait can run about
    // three seconds over it.
    if (h.Probe(url, seconds(2)) == 200) return true;
    h.Sleep(seconds(1));
    if (h.Now() - start >= limit) return false;
  }
}

Error Install(InstallHost& h) {
  CORV_ASSIGN_OR_RETURN(std::string self, h.OwnExecutable());
  h.Print("Installing Corvantile");
  if (Error err = h.Connect()) return Error::Wrap(err, "reaching " + h.ServiceManagerName());
  const bool existed = h.ServiceExists();
  if (existed) {
    Bullet(h, "stopping the running Corvantile");
    h.StopService();
  }
  // When the installed copy is itself the one running, there is nothing to copy and the file must
  // not be replaced by itself.
  if (!SamePath(self, h.InstalledExecutable())) CORV_RETURN_IF_ERROR(PutProgramInPlace(h, self));

  const std::string data = h.DataDir();
  CORV_RETURN_IF_ERROR(MakeDirs(data));
  // Comes before the records are copied, so that the new files take on the folder's inheritable
  // grants.
  if (Error err = h.ProtectFolder(data, DataFolderAccess()))
    return Error::Wrap(err, "protecting the data folder");
  if (const std::string old = OldDataDir(h); !old.empty()) {
    Bullet(h, "bringing over the records from " + old);
    if (Error err = CopyTree(old, data)) return Error::Wrap(err, "bringing over the records");
  }
  if (!existed) {
    Bullet(h, "registering the service, started with the computer");
    if (Error err = h.RegisterService()) return Error::Wrap(err, "registering the service");
  }
  (void)h.SetRecoveryActions();
  // Set on every install, not only at registration, and before the service starts, so that its
  // first run already sees the data folder and port. LocalAddress and the firewall rule have to
  // agree with this port.
  if (Error err = h.SetEnvironment({"CORVANTILE_DATA_DIR=" + data, "CORVANTILE_ADDR=0.0.0.0:8080"})) {
    return Error::Wrap(err, "setting the service's folder");
  }

  if (h.ManagesFirewall()) {
    Bullet(h, "letting the clinic network in, on the private network only");
    (void)h.Run(DeleteRule());
    CommandResult add =
        h.Run({"netsh", "advfirewall", "firewall", "add", "rule", std::string(kRuleName), "dir=in",
               "action=allow", "protocol=TCP", "localport=8080,8443", "profile=private"});
    // A failed rule is reported but does not stop the install.
    if (!add.ok) Bullet(h, "the firewall rule could not be added: " + text::TrimSpace(add.output));
  }

  Bullet(h, "starting Corvantile");
  if (Error err = h.LaunchService()) return Error::Wrap(err, "starting the service");
  if (!WaitHealthy(h, seconds(45))) {
    return Error::New("Corvantile did not answer after starting; its log is in " + h.LogPlace());
  }
  const std::string address = h.LocalAddress();
  h.Print("");
  h.Print("Corvantile is installed. It starts with this computer from now on.");
  h.Print("Opening " + address +
          " \xE2\x80\x94 other devices on the clinic Wi-Fi use the address shown in Settings.");
  h.OpenBrowser(address);
  return Error();
}

Error Uninstall(InstallHost& h) {
  CORV_RETURN_IF_ERROR(h.Connect());
  if (!h.ServiceExists()) return Error::New("Corvantile is not installed as a service");
  h.StopService();
  // The result is held back so that the firewall rule goes even when deleting the service fails;
  // the closing message is printed only on success. The data folder is not touched.
  Error deleted = h.DeleteService();
  if (h.ManagesFirewall()) (void)h.Run(DeleteRule());
  if (!deleted) {
    h.Print("Corvantile's service is removed. The clinic's records stay in " + h.DataDir() + ".");
  }
  return deleted;
}

}  // namespace corv::platform
