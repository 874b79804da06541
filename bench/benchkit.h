// Small helpers shared by the benchmarks: a temporary folder, a free
// loopback port, percentiles, the process's peak resident memory and the
// machine's load, and stopping on a failed set-up step.
//
// Benchmarks print their figures; nothing here is used by the tests.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace corv::bench {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents when the
// object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// The p-th percentile (0..100, nearest rank) of v; 0 for an empty v.
double Pct(std::vector<double> v, double p);

// The peak resident memory of this process in MB (VmHWM).
double PeakRSSMB();

// The 1-minute load average, as uptime prints it.
double LoadAverage();

// Prints "what: <error>" and exits with status 1 when err is set.
void Must(const Error& err, const char* what);

}  // namespace corv::bench
