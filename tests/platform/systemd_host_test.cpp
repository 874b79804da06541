// The Linux installer: a systemd unit that systemd itself accepts, written
// by the real install sequence into a temporary unit folder, and removed by
// the uninstall. systemctl cannot run without systemd as init, so a script
// that records its arguments stands in for it; the health check asks a
// real listener on 127.0.0.1.
#include "platform/systemd_host.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/http_probe.h"
#include "platform/posix_process.h"
#include "testkit/testkit.h"

namespace corv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers every request on 127.0.0.1 with one status; with status 0 it
// accepts and never answers.
class StatusServer {
 public:
  // The port is left 0 in the zeroed address, so the kernel picks a free one and getsockname reads
  // it back; several servers can then run in one test. The socket listens before the thread
  // starts, so a probe sent right after construction waits in the backlog instead of being
  // refused.
  explicit StatusServer(int status) : status_(status) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] {
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) close(c);
          return;
        }
        std::string got;
        char buf[512];
        ssize_t n;
        // A request may arrive in pieces, so reading goes on until the blank line that ends the
        // header. End of stream or a read error also ends the loop, and what had come by then is
        // still recorded.
        while (got.find("\r\n\r\n") == std::string::npos && (n = read(c, buf, sizeof buf)) > 0)
          got.append(buf, n);
        // Recorded before the reply is written, so a caller that has its answer finds its request
        // here. There is no lock: read requests() only when no request is in progress.
        requests_ += got;
        if (status_ == 0) {
          // Kept open on purpose: closing it would end the stream at once, and the prober would
          // never have to wait out its timeout.
          held_.push_back(c);
          continue;
        }
        const std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\n\r\n";
        ssize_t w = write(c, reply.data(), reply.size());
        (void)w;
        close(c);
      }
    });
  }
  // The order matters. The flag is set first, then shutdown makes the blocked accept return;
  // without it join would wait forever. Only after the join is fd_ closed and held_ read, since
  // the thread uses both until it ends.
  ~StatusServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    for (int c : held_) close(c);
  }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string requests() const { return requests_; }

 private:
  int status_, fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::string requests_;
  std::vector<int> held_;
  std::thread thread_;
};

// A systemctl stand-in in root running script, and the host's places
// under root.
SystemdPlaces StandInPlaces(const testkit::TempDir& root, const std::string& script, std::string address) {
  const std::string systemctl = root.Join("systemctl");
  // The temporary stream closes at the end of the statement, so the whole script is on disk before
  // anything runs it.
  std::ofstream(systemctl) << "#!/bin/sh\n" << script;
  fs::permissions(systemctl, fs::perms(0755));
  // Only the unit folder is made here. The install and data folders are left for Install to
  // create, which lets a test check the modes it gives them.
  fs::create_directories(root.Join("etc/systemd/system"));
  return {.unit_dir = root.Join("etc/systemd/system"),
          .install_dir = root.Join("opt/corvantile"),
          .data_dir = root.Join("var/lib/corvantile"),
          .systemctl = systemctl,
          .address = std::move(address)};
}

TEST(SystemdHostTest, ProbeReadsTheStatusOrGivesZero) {
  StatusServer ok(200), busy(503), silent(0);
  EXPECT_EQ(ProbeHTTP(ok.Address() + "/api/health", 2s), 200);
  EXPECT_NE(ok.requests().find("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:"), std::string::npos)
      << ok.requests();
  EXPECT_EQ(ProbeHTTP(busy.Address() + "/api/health", 2s), 503);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ProbeHTTP(silent.Address() + "/api/health", 300ms), 0);
  // The bound is well above the 300 ms timeout to allow for a slow machine, yet low enough to fail
  // if the probe kept waiting for the silent server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // With no status to read the result is 0, both for a port nobody listens on and for an https
  // address.
  EXPECT_EQ(ProbeHTTP("http://127.0.0.1:" + std::to_string(testkit::FreePort()) + "/api/health", 2s), 0);
  EXPECT_EQ(ProbeHTTP("https://127.0.0.1:1/", 2s), 0);
}

TEST(SystemdHostTest, InstallWritesAUnitSystemdAcceptsAndUninstallRemovesIt) {
  testkit::TempDir root;
  StatusServer server(200);
  const std::string calls = root.Join("systemctl-calls");
  // Each call appends its arguments as one line, so the file holds the systemctl calls in the
  // order they were made.
  SystemdHost host(StandInPlaces(root, "echo \"$*\" >> '" + calls + "'\n", server.Address()));
  testkit::ScopedEnv no_sudo("SUDO_USER", std::nullopt);
  testkit::ScopedEnv config("XDG_CONFIG_HOME", root.Join("config"));

  ASSERT_FALSE(Install(host));
  const std::string program = root.Join("opt/corvantile/corvantile");
  // The installed program is a copy of the running executable, which here is the test binary
  // itself.
  EXPECT_EQ(fs::file_size(program), fs::file_size("/proc/self/exe"));
  EXPECT_TRUE(fs::is_directory(root.Join("var/lib/corvantile")));
  // The whole text is compared, so a missing, extra or reordered call fails: one reload comes
  // before enable and another before start.
  EXPECT_EQ(testkit::ReadFile(calls),
            "daemon-reload\nenable corvantile.service\ndaemon-reload\nstart corvantile.service\n");
  EXPECT_EQ(testkit::ReadFile(host.DropInDir() + "/environment.conf"),
            "[Service]\nEnvironment=CORVANTILE_DATA_DIR=" + root.Join("var/lib/corvantile") +
                "\nEnvironment=CORVANTILE_ADDR=0.0.0.0:8080\n");

  // systemd reads the unit with its drop-ins and finds nothing to warn of.
  auto verify = RunCommand({"sh", "-c",
                            "SYSTEMD_UNIT_PATH='" + root.Join("etc/systemd/system") +
                                ":' systemd-analyze verify corvantile.service"});
  // The colon that ends SYSTEMD_UNIT_PATH keeps systemd's usual folders in the search after the
  // temporary one, so units this one refers to can still be found. A warning need not change the
  // exit status, hence the check for empty output as well.
  EXPECT_TRUE(verify.ok) << verify.output;
  EXPECT_EQ(verify.output, "");
  EXPECT_NE(testkit::ReadFile(host.UnitPath()).find("ExecStart=" + program + " serve\n"), std::string::npos);

  // Installing again keeps the unit and only restarts it.
  std::ofstream(host.UnitPath(), std::ios::app) << "# kept\n";
  // Cleared so that the next comparison sees only the calls of the second install; the script
  // creates the file again.
  fs::remove(calls);
  ASSERT_FALSE(Install(host));
  EXPECT_EQ(testkit::ReadFile(calls), "stop corvantile.service\ndaemon-reload\nstart corvantile.service\n");
  // The line added by hand would be gone if the second install had rewritten the unit.
  EXPECT_NE(testkit::ReadFile(host.UnitPath()).find("# kept"), std::string::npos);

  fs::remove(calls);
  ASSERT_FALSE(Uninstall(host));
  EXPECT_EQ(testkit::ReadFile(calls), "stop corvantile.service\ndisable corvantile.service\ndaemon-reload\n");
  EXPECT_FALSE(fs::exists(host.UnitPath()));
  EXPECT_FALSE(fs::exists(host.DropInDir()));
  EXPECT_TRUE(fs::exists(program));  // the program and the records stay
  EXPECT_EQ(Uninstall(host).message(), "Corvantile is not installed as a service");
}

TEST(SystemdHostTest, NothingTheServiceRunsOrReadsIsWritableByOthers) {
  const mode_t saved = umask(0);  // a root shell that takes no bits away
  testkit::TempDir root;
  StatusServer server(200);
  SystemdHost host(StandInPlaces(root, "exit 0\n", server.Address()));
  testkit::ScopedEnv no_sudo("SUDO_USER", std::nullopt);
  testkit::ScopedEnv config("XDG_CONFIG_HOME", root.Join("config"));
  Error err = Install(host);
  // The mask belongs to the whole process, so it is put back before the assertion: a failing
  // ASSERT returns from the test and would leave later tests with a mask of 0. That is why the
  // error is kept in a variable first.
  umask(saved);
  ASSERT_FALSE(err) << err.message();

  struct Case {
    std::string path;
    unsigned mode;
  };
  // The unit folder itself is not listed: StandInPlaces made it under the zero mask, so its mode
  // says nothing about Install.
  const std::vector<Case> cases = {
      {root.Join("opt"), 0755},
      {root.Join("opt/corvantile"), 0755},
      {root.Join("opt/corvantile/corvantile"), 0755},
      {root.Join("var/lib/corvantile"), 0755},
      {host.UnitPath(), 0644},
      {host.DropInDir(), 0755},
      {host.DropInDir() + "/recovery.conf", 0644},
      {host.DropInDir() + "/environment.conf", 0644},
  };
  for (const auto& c : cases) {
    // The mask keeps the setuid, setgid and sticky bits too, so one of those set by mistake also
    // fails the comparison.
    EXPECT_EQ(static_cast<unsigned>(fs::status(c.path).permissions() & fs::perms::all), c.mode) << c.path;
  }
}

TEST(SystemdHostTest, AFailingSystemctlIsTold) {
  testkit::TempDir root;
  // The script fails for enable alone, so the daemon-reload before it succeeds and the error must
  // come from the second step. Install stops there and never needs an answer from the address.
  const SystemdPlaces places = StandInPlaces(
      root, "[ \"$1\" = enable ] && { echo 'Failed to enable unit: Access denied' >&2; exit 1; }\nexit 0\n",
      "http://127.0.0.1:1");
  SystemdHost host(places);
  testkit::ScopedEnv config("XDG_CONFIG_HOME", root.Join("config"));
  // The message is made of the step, the command and what the command wrote to standard error,
  // without the newline that echo adds.
  EXPECT_EQ(
      Install(host).message(),
      "registering the service: systemctl enable corvantile.service failed: Failed to enable unit: Access "
      "denied");

  // The other places stay empty, so this relies on Install refusing the missing unit folder before
  // it uses any of them.
  SystemdHost nowhere({.unit_dir = root.Join("missing"), .systemctl = places.systemctl});
  EXPECT_EQ(Install(nowhere).message(),
            "reaching systemd: the unit folder " + root.Join("missing") + " is missing");
}

}  // namespace
}  // namespace corv::platform
