#include "testkit/testkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace corv::testkit {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "corv-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (std::getenv("CORV_KEEP_TMP")) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

SmallDisk::SmallDisk(std::string at, const std::string& size) : path_(std::move(at)) {
  std::filesystem::create_directories(path_);
  mounted_ = geteuid() == 0 && ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

void SmallDisk::Fill(uint64_t free) {
  if (!mounted_) throw std::logic_error("filling a disk that is not the test's own");
  struct statvfs st {};
  if (::statvfs(path_.c_str(), &st) != 0) throw std::runtime_error("reading the small disk's free space");
  std::ofstream f(path_ + "/filler", std::ios::binary | std::ios::app);
  const std::string block(1 << 20, 'f');
  for (uint64_t left = uint64_t{st.f_bavail} * st.f_frsize; left > free;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left - free, block.size()));
    f.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  f.flush();
  if (free == 0) {  // to the last block
    while (f.write(block.data(), 4096) && f.flush()) {
    }
  }
}

void SmallDisk::Free() { std::filesystem::remove(path_ + "/filler"); }

ScopedEnv::ScopedEnv(const std::string& name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name.c_str())) old_ = old;
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string ExePath() {
  const char* p = std::getenv("CORV_EXE");
  return p ? p : CORV_EXE_DEFAULT;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string BinaryDir() {
  const char* p = std::getenv("CORV_BINARY_DIR");
  return p ? p : CORV_BINARY_DIR_DEFAULT;
}

std::string SourceDir() {
  const char* p = std::getenv("CORV_SOURCE_DIR");
  return p ? p : CORV_SOURCE_DIR_DEFAULT;
}

static std::vector<std::string> EnvList(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all = env;
  // A clock moved for the whole run (scripts/test's CORV_TEST_AT) moves the
  // programs the tests start too.
  for (const char* keep : {"PATH", "TZ", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "LD_PRELOAD",
                           "FAKETIME", "FAKETIME_DONT_FAKE_MONOTONIC"}) {
    if (!all.count(keep)) {
      if (const char* v = std::getenv(keep)) all[keep] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

Child::Child(const std::vector<std::string>& argv, const std::string& cwd,
             const std::map<std::string, std::string>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> envs = EnvList(env);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  close(fds[1]);
  fd_ = fds[0];
  fcntl(fd_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(5000);
  }
  if (fd_ >= 0) close(fd_);
}

void Child::Drain(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) > 0) {
    char buf[65536];
    while (true) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, static_cast<size_t>(n));
    }
  }
}

std::string Child::Output() {
  Drain(0);
  return out_;
}

bool Child::WaitForOutput(const std::string& text, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    Drain(50);
    if (out_.find(text) != std::string::npos) return true;
    if (!exited_) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        Drain(0);
        return out_.find(text) != std::string::npos;
      }
    }
  }
  return false;
}

void Child::Signal(int sig) {
  if (!exited_) kill(pid_, sig);
}

int Child::Wait(int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!exited_) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    Drain(20);
  }
  Drain(0);
  return status_;
}

RunResult RunExe(const std::vector<std::string>& args, const std::string& cwd,
                 const std::map<std::string, std::string>& env, int timeout_ms) {
  std::vector<std::string> argv = {ExePath()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, cwd, env);
  RunResult r;
  r.exit_code = c.Wait(timeout_ms);
  if (r.exit_code == -1) {
    c.Signal(SIGKILL);
    c.Wait(5000);
  }
  r.out = c.Output();
  return r;
}

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

static std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ReadQR(const std::string& svg, int size) {
  TempDir dir;
  const std::string in = dir.Join("qr.svg"), out = dir.Join("qr.png");
  std::ofstream(in) << svg;
  const std::string px = std::to_string(size);
  std::string cmd =
      "rsvg-convert -w " + px + " -h " + px + " -b white -o '" + out + "' '" + in + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return "<render failed>";
  FILE* p = popen(("zbarimg --quiet --raw '" + out + "' 2>/dev/null").c_str(), "r");
  std::string text;
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  pclose(p);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string PostgresAdminURL() { return Env("CORV_TEST_PG_ADMIN_URL"); }
std::string PostgresMigrationURL() { return Env("CORV_TEST_PG_MIGRATION_URL"); }
std::string PostgresAppURL() { return Env("CORV_TEST_PG_APP_URL"); }

std::string WithDatabase(const std::string& url, const std::string& db) {
  // postgres://user:pass@host:port/name?params
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos) return url + "/" + db;
  size_t end = url.find('?', slash);
  return url.substr(0, slash + 1) + db + (end == std::string::npos ? "" : url.substr(end));
}

}  // namespace corv::testkit
