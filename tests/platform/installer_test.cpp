// The install and uninstall sequences, step by step, on a stand-in host
// that records what the installer asks of the operating system and prints,
// with real files in a temporary folder and a clock of its own.
#include "platform/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/text.h"
#include "testkit/testkit.h"

namespace corv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Records every call as "> what" and every printed line as it is. Probes
// answer from the list given to Answer in turn (0, no answer, once they run out); one that
// is not answered takes the 2 s time-out on the clock.
class RecordingHost : public InstallHost {
 public:
  explicit RecordingHost(const testkit::TempDir& root)
      : own(root.Join("Downloads/corvantile.exe")),
        install_dir(root.Join("Program Files/Corvantile")),
        data_dir(root.Join("ProgramData/Corvantile")),
        config_dir(root.Join("AppData")) {}

  std::string own, install_dir, data_dir, config_dir;
  bool exists = false, firewall = true;
  Error own_err, connect_err, register_err, env_err, protect_err, start_err, delete_err;
  CommandResult add_rule{true, ""};
  void Answer(std::vector<int> statuses) {
    answers_ = std::move(statuses);
    next_ = 0;
  }
  std::vector<std::string> events;
  std::chrono::steady_clock::time_point now{};

  std::chrono::steady_clock::duration Elapsed() const {
    return now - std::chrono::steady_clock::time_point{};
  }
  size_t Probes() const {
    return std::count(events.begin(), events.end(), "> probe http://localhost:8080/api/health");
  }

  Result<std::string> OwnExecutable() override {
    if (own_err) return own_err;
    return own;
  }
  std::string InstallDir() override { return install_dir; }
  std::string InstalledExecutable() override { return install_dir + "/corvantile.exe"; }
  std::string DataDir() override { return data_dir; }
  std::string UserConfigDir() override { return config_dir; }
  std::string LogPlace() override { return data_dir + "/corvantile.log"; }
  std::string LocalAddress() override { return "http://localhost:8080"; }
  void Print(std::string_view line) override { events.emplace_back(line); }
  std::string ServiceManagerName() override { return "Windows' services"; }
  Error Connect() override { return Call("connect", connect_err); }
  bool ServiceExists() override { return exists; }
  void StopService() override { events.push_back("> stop"); }
  Error RegisterService() override {
    if (!register_err) exists = true;
    return Call("register", register_err);
  }
  Error SetRecoveryActions() override { return Call("recovery", Error::New("not allowed")); }
  Error SetEnvironment(const std::vector<std::string>& vars) override {
    return Call("environment " + text::Join(vars, " "), env_err);
  }
  Error ProtectFolder(const std::string& dir, const FolderAccess& access) override {
    return Call("protect " + dir + " " + access.Sddl(), protect_err);
  }
  Error LaunchService() override { return Call("start", start_err); }
  Error DeleteService() override {
    if (!delete_err) exists = false;
    return Call("delete", delete_err);
  }
  bool ManagesFirewall() override { return firewall; }
  CommandResult Run(const std::vector<std::string>& argv) override {
    events.push_back("> run " + text::Join(argv, "|"));
    if (argv.size() > 3 && argv[3] == "add") return add_rule;
    return {true, ""};
  }
  int Probe(const std::string& url, std::chrono::milliseconds timeout) override {
    events.push_back("> probe " + url);
    int status = next_ < answers_.size() ? answers_[next_++] : 0;
    now += status == 0 ? std::chrono::steady_clock::duration(timeout) : 10ms;
    return status;
  }
  std::chrono::steady_clock::time_point Now() override { return now; }
  void Sleep(std::chrono::milliseconds d) override {
    events.push_back("> sleep " + std::to_string(d.count()) + "ms");
    now += d;
  }
  void OpenBrowser(const std::string& url) override { events.push_back("> browser " + url); }

 private:
  Error Call(const std::string& what, const Error& result) {
    events.push_back("> " + what);
    return result;
  }
  std::vector<int> answers_;
  size_t next_ = 0;
};

const std::string kDeleteRule = "> run netsh|advfirewall|firewall|delete|rule|name=Corvantile LAN";
const std::string kAddRule =
    "> run netsh|advfirewall|firewall|add|rule|name=Corvantile LAN|dir=in|action=allow|protocol=TCP|"
    "localport=8080,8443|profile=private";
const std::string kProbe = "> probe http://localhost:8080/api/health";
const std::vector<std::string> kOpened = {
    "",
    "Corvantile is installed. It starts with this computer from now on.",
    "Opening http://localhost:8080 \xE2\x80\x94 other devices on the clinic Wi-Fi use the address shown in "
    "Settings.",
    "> browser http://localhost:8080",
};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(InstallerTest, FirstInstallBringsOverTheConsoleRecordsAndAnUpgradeKeepsThePreviousProgram) {
  testkit::TempDir root;
  RecordingHost h(root);
  const std::string old = h.config_dir + "/Corvantile";
  Write(h.own, "version 1");
  Write(old + "/corvantile.db", "console records");
  Write(old + "/tls/clinic-ca.crt", "ca");
  Write(old + "/branding/logo.png", "logo");
  h.Answer({0, 503, 200});

  ASSERT_EQ(Install(h).message(), "");
  const std::string env = "> environment CORVANTILE_DATA_DIR=" + h.data_dir + " CORVANTILE_ADDR=0.0.0.0:8080";
  const std::string protect = "> protect " + h.data_dir + " O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  EXPECT_EQ(
      h.events,
      Concat({"Installing Corvantile", "> connect", "  \xC2\xB7 copying the program to " + h.install_dir,
              protect, "  \xC2\xB7 bringing over the records from " + old,
              "  \xC2\xB7 registering the service, started with the computer", "> register", "> recovery",
              env, "  \xC2\xB7 letting the clinic network in, on the private network only", kDeleteRule,
              kAddRule, "  \xC2\xB7 starting Corvantile", "> start", kProbe, "> sleep 1000ms", kProbe,
              "> sleep 1000ms", kProbe},
             kOpened));
  const std::string installed = h.install_dir + "/corvantile.exe";
  EXPECT_EQ(testkit::ReadFile(installed), "version 1");
  EXPECT_FALSE(fs::exists(installed + ".new"));
  EXPECT_FALSE(fs::exists(installed + ".old"));
  EXPECT_EQ(testkit::ReadFile(h.data_dir + "/corvantile.db"), "console records");
  EXPECT_EQ(testkit::ReadFile(h.data_dir + "/tls/clinic-ca.crt"), "ca");
  EXPECT_EQ(testkit::ReadFile(h.data_dir + "/branding/logo.png"), "logo");
  EXPECT_TRUE(fs::exists(old + "/corvantile.db"));  // the console's folder stays

  // A newer download installs over it: the service is stopped first, its
  // registration kept, the records already there not brought over again.
  Write(h.own, "version 2");
  Write(old + "/corvantile.db", "newer console records");
  Write(h.data_dir + "/corvantile.db", "service records");
  h.events.clear();
  h.Answer({200});
  ASSERT_EQ(Install(h).message(), "");
  EXPECT_EQ(h.events,
            Concat({"Installing Corvantile", "> connect", "  \xC2\xB7 stopping the running Corvantile",
                    "> stop", "  \xC2\xB7 copying the program to " + h.install_dir, protect, "> recovery",
                    env, "  \xC2\xB7 letting the clinic network in, on the private network only", kDeleteRule,
                    kAddRule, "  \xC2\xB7 starting Corvantile", "> start", kProbe},
                   kOpened));
  EXPECT_EQ(testkit::ReadFile(installed), "version 2");
  EXPECT_EQ(testkit::ReadFile(installed + ".old"), "version 1");
  EXPECT_EQ(testkit::ReadFile(h.data_dir + "/corvantile.db"), "service records");

  // The installed copy itself, named in other letter case, copies nothing.
  h.own = root.Join("PROGRAM FILES/corvantile/Corvantile.EXE");
  h.events.clear();
  h.Answer({200});
  ASSERT_EQ(Install(h).message(), "");
  for (const auto& e : h.events) EXPECT_EQ(e.find("copying"), std::string::npos) << e;
  EXPECT_EQ(testkit::ReadFile(installed), "version 2");
  EXPECT_EQ(testkit::ReadFile(installed + ".old"), "version 1");
}

// Sets the process's umask for one test and puts it back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
  ~ScopedUmask() { umask(saved_); }

 private:
  mode_t saved_;
};

unsigned Mode(const std::string& path) {
  return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all);
}

TEST(InstallerTest, WhatTheServiceRunsAndLoadsIsWritableByItsOwnerOnly) {
  // A program copied from a folder anyone may write, under a umask that
  // takes nothing away.
  ScopedUmask open_umask(0);
  testkit::TempDir root;
  RecordingHost h(root);
  Write(h.own, "program");
  fs::permissions(h.own, fs::perms(0777));
  Write(h.config_dir + "/Corvantile/corvantile.db", "console records");
  Write(h.config_dir + "/Corvantile/tls/clinic-ca.crt", "ca");
  h.Answer({200});
  ASSERT_EQ(Install(h).message(), "");

  EXPECT_EQ(Mode(h.InstalledExecutable()), 0755u);
  for (const std::string& folder : {root.Join("Program Files"), h.install_dir, root.Join("ProgramData"),
                                    h.data_dir, h.data_dir + "/tls"}) {
    EXPECT_EQ(Mode(folder), 0755u) << folder;
  }
}

// What the data folder's owner and access list ask for: owned by the
// administrators (not by a standard user who made the folder first, who
// could then change its list), the system and the administrators in full,
// inherited by everything inside, and nothing taken from the folder above
// (C:\ProgramData lets standard users create files).
TEST(InstallerTest, TheDataFolderIsClosedToAllButTheSystemAndAdministrators) {
  const FolderAccess a = DataFolderAccess();
  EXPECT_EQ(a.owner, "BA");
  EXPECT_TRUE(a.protect);
  ASSERT_EQ(a.grants.size(), 2u);
  std::vector<std::string> who;
  for (const AccessGrant& g : a.grants) {
    who.push_back(g.trustee);
    EXPECT_EQ(g.rights, "FA") << g.trustee;
    EXPECT_TRUE(g.inherited) << g.trustee;
  }
  EXPECT_EQ(who, (std::vector<std::string>{"SY", "BA"}));
  EXPECT_EQ(a.Sddl(), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ((FolderAccess{.protect = false, .grants = {{"BU", "FR", false}}}).Sddl(), "D:(A;;FR;;;BU)");
}

// The service makes a missing data folder as the installer does, with its
// owner and list; a folder that is there is left to the installer's.
TEST(InstallerTest, TheServiceProtectsADataFolderItMakes) {
  testkit::TempDir t;
  std::vector<std::string> calls;
  Error refuse;
  auto protect = [&](const std::string& dir, const FolderAccess& access) {
    calls.push_back(dir + " " + access.Sddl());
    return refuse;
  };
  const std::string data = t.Join("ProgramData/Corvantile");
  EXPECT_FALSE(PrepareServiceDataFolder(data, protect));
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(calls, (std::vector<std::string>{data + " O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"}));

  calls.clear();
  EXPECT_FALSE(PrepareServiceDataFolder(data, protect));
  EXPECT_TRUE(calls.empty());

  refuse = Error::New("Access is denied.");
  Error err = PrepareServiceDataFolder(t.Join("other"), protect);
  EXPECT_EQ(err.message(), "protecting the data folder: Access is denied.");
}

TEST(InstallerTest, AFailingStepEndsTheInstallThere) {
  struct Case {
    const char* name;
    std::function<void(RecordingHost&)> fault;
    std::string error;
    std::string last_event;  // what happened last
  };
  const Error boom = Error::New("Access is denied.");
  const std::vector<Case> cases = {
      {"no own path", [&](RecordingHost& h) { h.own_err = Error::New("no path"); }, "no path", ""},
      {"service manager", [&](RecordingHost& h) { h.connect_err = boom; },
       "reaching Windows' services: Access is denied.", "> connect"},
      {"copy", [](RecordingHost& h) { fs::create_directories(h.install_dir + "/corvantile.exe.new/x"); },
       "copying the program: ", "  \xC2\xB7 copying the program to "},
      {"registration", [&](RecordingHost& h) { h.register_err = boom; },
       "registering the service: Access is denied.", "> register"},
      {"data folder's access", [&](RecordingHost& h) { h.protect_err = boom; },
       "protecting the data folder: Access is denied.", "> protect "},
      {"environment", [&](RecordingHost& h) { h.env_err = boom; },
       "setting the service's folder: Access is denied.", "> environment "},
      {"start", [&](RecordingHost& h) { h.start_err = boom; }, "starting the service: Access is denied.",
       "> start"},
      {"never answers",
       [](RecordingHost& h) {
         h.Answer({503, 503});
       },
       "Corvantile did not answer after starting; its log is in ", "> sleep"},
  };
  for (const auto& c : cases) {
    testkit::TempDir root;
    RecordingHost h(root);
    Write(h.own, "program");
    h.Answer({200});
    c.fault(h);
    Error err = Install(h);
    EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << c.name << ": " << err.message();
    if (c.last_event.empty()) {
      EXPECT_TRUE(h.events.empty()) << c.name;
    } else {
      ASSERT_FALSE(h.events.empty()) << c.name;
      EXPECT_EQ(h.events.back().rfind(c.last_event, 0), 0u) << c.name << ": " << h.events.back();
    }
  }

  // The refused firewall rule is told, trimmed, and the install goes on.
  testkit::TempDir root;
  RecordingHost h(root);
  Write(h.own, "program");
  h.Answer({200});
  h.add_rule = {false, "\r\nThe requested operation requires elevation.\r\n"};
  ASSERT_EQ(Install(h).message(), "");
  auto refused = std::find(h.events.begin(), h.events.end(), kAddRule);
  ASSERT_NE(refused, h.events.end());
  EXPECT_EQ(*(refused + 1),
            "  \xC2\xB7 the firewall rule could not be added: The requested operation requires elevation.");

  // A server that never answers leaves the service registered and started,
  // and names the log.
  RecordingHost silent(root);
  silent.data_dir = root.Join("silent");
  silent.Answer({});
  Error err = Install(silent);
  EXPECT_EQ(err.message(),
            "Corvantile did not answer after starting; its log is in " + silent.data_dir + "/corvantile.log");
  EXPECT_TRUE(silent.exists);
  EXPECT_NE(std::find(silent.events.begin(), silent.events.end(), "> start"), silent.events.end());
}

TEST(InstallerTest, WaitHealthyGivesUpOnceTheLimitHasPassed) {
  testkit::TempDir root;
  {
    RecordingHost h(root);  // never answers: every attempt takes its 2 s
    EXPECT_FALSE(WaitHealthy(h, 45s));
    EXPECT_GE(h.Elapsed(), 45s);
    EXPECT_LT(h.Elapsed(), 48s);  // no attempt starts after the limit
    EXPECT_EQ(h.Probes(), 15u);   // one every 3 s
  }
  {
    RecordingHost h(root);  // a server still starting answers 503 first
    h.Answer({503, 503, 503, 200});
    EXPECT_TRUE(WaitHealthy(h, 45s));
    EXPECT_EQ(h.Probes(), 4u);
  }
  {
    RecordingHost h(root);  // another status never counts
    h.Answer(std::vector<int>(100, 404));
    EXPECT_FALSE(WaitHealthy(h, 5s));
    EXPECT_LT(h.Elapsed(), 7s);
  }
}

TEST(InstallerTest, UninstallRemovesTheServiceAndKeepsTheRecords) {
  testkit::TempDir root;
  RecordingHost h(root);
  h.exists = true;
  ASSERT_FALSE(Uninstall(h));
  EXPECT_EQ(h.events,
            (std::vector<std::string>{
                "> connect", "> stop", "> delete", kDeleteRule,
                "Corvantile's service is removed. The clinic's records stay in " + h.data_dir + "."}));

  h.events.clear();
  EXPECT_EQ(Uninstall(h).message(), "Corvantile is not installed as a service");
  EXPECT_EQ(h.events, std::vector<std::string>{"> connect"});

  // A deletion that fails is returned, without the closing line.
  h.exists = true;
  h.delete_err = Error::New("The specified service has been marked for deletion.");
  h.events.clear();
  EXPECT_EQ(Uninstall(h).message(), "The specified service has been marked for deletion.");
  EXPECT_EQ(h.events, (std::vector<std::string>{"> connect", "> stop", "> delete", kDeleteRule}));

  h.connect_err = Error::New("Access is denied.");
  EXPECT_EQ(Uninstall(h).message(), "Access is denied.");
}

TEST(InstallerTest, CopyTreeStopsAtTheFirstFailure) {
  testkit::TempDir root;
  Write(root.Join("from/a.txt"), "a");
  Write(root.Join("from/b/c.txt"), "c");
  Write(root.Join("from/d.txt"), "d");
  // "b/c.txt" cannot be written: a folder stands in its place.
  fs::create_directories(root.Join("to/b/c.txt/inside"));
  Error err = CopyTree(root.Join("from"), root.Join("to"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("c.txt"), std::string::npos) << err.message();
  EXPECT_EQ(testkit::ReadFile(root.Join("to/a.txt")), "a");
  EXPECT_FALSE(fs::exists(root.Join("to/d.txt")));  // lexical order: d comes after b
}

}  // namespace
}  // namespace corv::platform
