// The program's entry as a user meets it: the real executable, its exit
// status, its log and the folders it creates.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "http/client.h"
#include "platform/platform.h"
#include "testkit/testkit.h"

namespace corv {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

TEST(Entry, ConfigurationErrorEndsWithStatusOne) {
  TempDir dir;
  // The edition value is spelled in mixed case and is expected to be refused, not folded to lower
  // case.
  auto r = testkit::RunExe({"serve"}, dir.path(),
                           {{"CORVANTILE_EDITION", "SaaS"}, {"CORVANTILE_DATA_DIR", dir.Join("d")}}, 20000);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("level=ERROR msg=\"Corvantile could not start\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("unknown edition"), std::string::npos) << r.out;
  // The data folder must not appear: the configuration is refused before anything is created on
  // disk.
  EXPECT_FALSE(fs::exists(dir.Join("d")));
}

TEST(Entry, ForegroundRunsUntilSignalled) {
  TempDir dir;
  std::ofstream(dir.Join("CMakeLists.txt")) << "";  // a development checkout
  // Neither a command nor a data folder is given, so the run has to choose the foreground by
  // itself and place its data under the working directory, which the data/tls check confirms.
  testkit::Child c({testkit::ExePath()}, dir.path(),
                   {{"CORVANTILE_ADDR", "127.0.0.1:" + std::to_string(testkit::FreePort())},
                    {"CORVANTILE_TLS_ADDR", "off"}});
  ASSERT_TRUE(c.WaitForOutput("Corvantile is running", 20000)) << c.Output();
  EXPECT_TRUE(fs::is_directory(dir.Join("data/tls")));
  c.Signal(SIGINT);
  c.Signal(SIGINT);  // a second interrupt is absorbed
  // Status 0 is required even after two interrupts: the second must not cut the orderly shutdown
  // short.
  EXPECT_EQ(c.Wait(20000), 0) << c.Output();
}

TEST(Entry, ServesOverHTTPAndStopsOnTerminate) {
  TempDir dir;
  const int port = testkit::FreePort();
  // The same string configures the server and is searched for in its log below, so the log has to
  // show the address exactly as it was given.
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const int tls_port = testkit::FreePort();
  testkit::Child c({testkit::ExePath(), "serve"}, dir.path(),
                   {{"CORVANTILE_ADDR", addr},
                    {"CORVANTILE_TLS_ADDR", "127.0.0.1:" + std::to_string(tls_port)},
                    {"CORVANTILE_DATA_DIR", dir.Join("data")}});
  ASSERT_TRUE(c.WaitForOutput("reachable from the clinic network at http://" + addr, 20000)) << c.Output();
  // HTTPS is served beside HTTP with the clinic's own certificate.
  EXPECT_TRUE(c.WaitForOutput("installable from https://localhost:" + std::to_string(tls_port), 5000))
      << c.Output();
  EXPECT_TRUE(fs::exists(dir.Join("data/tls/clinic-ca.crt")));

  auto health = testhttp::Fetch(port, "GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  // A search with rfind from position 0 can match only at the start, so this is a prefix test; the
  // body may carry more fields after the edition.
  EXPECT_EQ(health.body.rfind("{\"status\":\"ok\",\"version\":\"1.1.4\",\"edition\":\"offline\"", 0), 0u)
      << health.body;
  auto page = testhttp::Fetch(port, "GET", "/desk");
  // Either status will do here, because the point is that the security header is present on the
  // page route in both cases.
  EXPECT_TRUE(page.status == 200 || page.status == 503) << page.status;
  EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");

  // A second copy on the same address fails before serving anything.
  auto second = testkit::RunExe(
      {"serve"}, dir.path(), {{"CORVANTILE_ADDR", addr}, {"CORVANTILE_DATA_DIR", dir.Join("data2")}}, 20000);
  // The second copy has a data folder of its own, so the address already held by the first is what
  // makes it fail, and the message has to name that address.
  EXPECT_EQ(second.exit_code, 1) << second.out;
  EXPECT_NE(second.out.find("Corvantile could not start\" error=\"listening on " + addr + ": "),
            std::string::npos)
      << second.out;
  EXPECT_EQ(second.out.find("Corvantile is running"), std::string::npos) << second.out;

  // Sent after the second copy has ended, so the first is also shown to have kept running through
  // that failed start.
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20000), 0) << c.Output();
  EXPECT_NE(c.Output().find("level=INFO msg=\"shutting down\""), std::string::npos) << c.Output();
}

TEST(Entry, InstallerRolesAreNotAvailableHere) {
  // The roles run the real executable, so on such a machine the test would change the system
  // itself; it is skipped before any child starts.
  if (geteuid() == 0 && fs::is_directory("/run/systemd/system")) {
    GTEST_SKIP() << "as root under systemd the installer would install this computer's service";
  }
  TempDir dir;
  for (const char* arg : {"install", "uninstall"}) {
    auto r = testkit::RunExe({arg}, dir.path(), {}, 20000);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("Corvantile could not be installed: "), std::string::npos) << r.out;
    // Which of the two reasons appears depends on the machine, so either is accepted.
    EXPECT_TRUE(r.out.find("not available on this system") != std::string::npos ||
                r.out.find("needs root: run it with sudo") != std::string::npos)
        << r.out;
  }
}

// A platform whose answers the test chooses.
class FakePlatform : public platform::Platform {
 public:
  // Plain public fields, so a test can change one answer between two decisions. By default the
  // running and the installed executable have the same path.
  bool service = false, installed = false;
  std::string own = "/opt/x/corvantile", inst = "/opt/x/corvantile";
  bool RunningAsService() override { return service; }
  bool Installed() override { return installed; }
  std::string InstalledExecutable() override { return inst; }
  std::string OwnExecutable() override { return own; }
  int RunService(const platform::ServeFn&) override { return 0; }
  Error Install() override { return Error(); }
  Error Uninstall() override { return Error(); }
  Result<bool> SelfInstall() override { return true; }
  void OpenBrowser(const std::string&) override {}
};

TEST(Entry, RoleDecision) {
  using platform::RoleKind;
  FakePlatform p;
  EXPECT_EQ(platform::DecideRole({"install"}, p, false), RoleKind::Install);
  EXPECT_EQ(platform::DecideRole({"uninstall"}, p, false), RoleKind::Uninstall);
  // Commands are matched by exact case: "Install" is not the install command and falls through to
  // the foreground.
  EXPECT_EQ(platform::DecideRole({"Install"}, p, false), RoleKind::Foreground);
  EXPECT_EQ(platform::DecideRole({"serve"}, p, false), RoleKind::Foreground);
  EXPECT_EQ(platform::DecideRole({}, p, true), RoleKind::Foreground);
  EXPECT_EQ(platform::DecideRole({}, p, false), RoleKind::SelfInstall);
  p.installed = true;
  // Differs from the running path only in letter case and still counts as the same program, so the
  // decision is to open the installed copy.
  p.inst = "/OPT/X/Corvantile";
  EXPECT_EQ(platform::DecideRole({}, p, false), RoleKind::OpenInstalled);
  // An installation exists, but this copy runs from another path, so it is to install itself again
  // rather than open the old one.
  p.own = "/home/me/Downloads/corvantile";
  EXPECT_EQ(platform::DecideRole({}, p, false), RoleKind::SelfInstall);
  // The last argument outranks the installation state: with it set, a run without a command stays
  // in the foreground.
  EXPECT_EQ(platform::DecideRole({}, p, true), RoleKind::Foreground);
  p.service = true;
  // Running as a service is decided first and outranks even an explicit command.
  EXPECT_EQ(platform::DecideRole({"install"}, p, false), RoleKind::Service);
}

}  // namespace
}  // namespace corv
