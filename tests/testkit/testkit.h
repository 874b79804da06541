// Shared helpers for the tests: temporary folders, environment overrides,
// running the real executable, and the PostgreSQL server that the test
// command starts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"

namespace corv::testkit {

// For fixtures that cannot go on without a step: its value, or a
// std::runtime_error "<what>: <cause>".
template <class T>
T Must(Result<T> r, const std::string& what) {
  if (!r.ok()) throw std::runtime_error(what + ": " + r.error().message());
  return std::move(r).value();
}
inline void Must(const Error& e, const std::string& what) {
  if (e) throw std::runtime_error(what + ": " + e.message());
}

// A fresh folder under the system's temporary folder, removed on
// destruction (unless CORV_KEEP_TMP is set).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A small disk of the test's own: a tmpfs mounted at a folder where the
// test may mount one (as root); otherwise mounted stays false and the
// folder is a plain one on the test's disk, so the test reads a free space
// it sets itself (a DiskReserve reader) or skips what needs a real full
// disk. Unmounted when it goes.
class SmallDisk {
 public:
  explicit SmallDisk(std::string at, const std::string& size = "64m");
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& path() const { return path_; }
  bool mounted() const { return mounted_; }
  // Fills a file "filler" until about free bytes are left; with 0, to the
  // last block. Only on a mounted disk.
  void Fill(uint64_t free);
  // Removes the filler.
  void Free();

 private:
  std::string path_;
  bool mounted_ = false;
};

// Sets (or, with nullopt, unsets) an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A file's whole content; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// The built corvantile executable (CORV_EXE).
std::string ExePath();
// The source tree (CORV_SOURCE_DIR) and the build tree (CORV_BINARY_DIR).
std::string SourceDir();
std::string BinaryDir();

struct RunResult {
  int exit_code = -1;  // -1 when it did not end by itself
  std::string out;     // standard output and error together
};

// Runs the executable with args in cwd with exactly env (plus PATH and TZ),
// waiting at most timeout_ms; a run still going then is killed (SIGKILL)
// and exit_code is -1.
RunResult RunExe(const std::vector<std::string>& args, const std::string& cwd,
                 const std::map<std::string, std::string>& env, int timeout_ms);

// A running child process whose combined output is collected; stopped with
// Signal() or killed on destruction.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& cwd,
        const std::map<std::string, std::string>& env);
  ~Child();
  // Output so far.
  std::string Output();
  // Waits until the output contains text; false on timeout or exit.
  bool WaitForOutput(const std::string& text, int timeout_ms);
  void Signal(int sig);
  // Waits for the exit; -1 on timeout.
  int Wait(int timeout_ms);
  int pid() const { return pid_; }

 private:
  void Drain(int timeout_ms);
  int pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string out_;
};

// A free TCP port on 127.0.0.1.
int FreePort();

// What a phone's camera reads from a QR code drawn as SVG: the drawing
// rendered to a size x size PNG on white (rsvg-convert), then decoded
// (zbarimg), trailing newlines dropped; "<render failed>" when it cannot be
// rendered.
std::string ReadQR(const std::string& svg, int size);

// The PostgreSQL URLs given by the test command, or empty when not set.
// Tests that need PostgreSQL call RequirePostgres(), which fails the test
// when CI=true and skips otherwise.
std::string PostgresAdminURL();      // CORV_TEST_PG_ADMIN_URL (superuser)
std::string PostgresMigrationURL();  // CORV_TEST_PG_MIGRATION_URL
std::string PostgresAppURL();        // CORV_TEST_PG_APP_URL
// One of those URLs with its database name replaced (its query kept).
std::string WithDatabase(const std::string& url, const std::string& db);

}  // namespace corv::testkit

// Inside a TEST: fails under CI, skips elsewhere, when PostgreSQL is not set.
#define CORV_REQUIRE_POSTGRES()                                                 \
  do {                                                                          \
    if (::corv::testkit::PostgresAppURL().empty()) {                            \
      if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") {      \
        FAIL() << "PostgreSQL is needed: CORV_TEST_PG_APP_URL is not set";      \
      }                                                                         \
      GTEST_SKIP() << "PostgreSQL not configured (CORV_TEST_PG_APP_URL)";       \
    }                                                                           \
  } while (0)
