// Small helpers shared by the benchmarks: percentiles, the process's peak
// resident memory and the machine's load, stopping on a failed set-up step,
// and the assembled server on 127.0.0.1 on either engine. (Temporary
// folders, free ports and the PostgreSQL addresses are the tests' own,
// testkit.)
//
// Benchmarks print their figures; nothing here is used by the tests.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/ctx.h"
#include "base/error.h"
#include "store/db.h"
#include "testkit/testkit.h"

namespace corv::bench {

// The p-th percentile (0..100, nearest rank) of v; 0 for an empty v.
double Pct(std::vector<double> v, double p);

// The peak resident memory of this process in MB (VmHWM).
double PeakRSSMB();

// The 1-minute load average, as uptime prints it.
double LoadAverage();

// Prints "what: <error>" and exits with status 1 when err is set.
void Must(const Error& err, const char* what);

// The whole application (App) on 127.0.0.1 with rate limits off: the
// clinic edition on a SQLite file in a temporary folder, or the hosted
// edition on a fresh database of the PostgreSQL test cluster (addresses
// from CORV_TEST_PG_*), dropped again at the end. Set-up failures exit.
class Server {
 public:
  explicit Server(bool postgres);
  ~Server();  // stops serving; drops the PostgreSQL database
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // False when postgres was asked for and CORV_TEST_PG_* is not set.
  static bool Available(bool postgres);

  store::DB& db() { return *app_->db(); }
  const std::string& dir() const { return dir_.path(); }
  // Starts serving on a thread of its own; returns once it answers.
  void Serve();
  int port() const { return port_; }

 private:
  testkit::TempDir dir_;
  std::string pg_name_;
  std::shared_ptr<store::DB> pg_admin_;
  std::unique_ptr<app::App> app_;
  int port_ = 0;
  Canceller stop_;
  std::thread serving_;
};

}  // namespace corv::bench
