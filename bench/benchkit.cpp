/*
 * Reads memory from Linux's /proc and load through getloadavg, giving 0 when a figure cannot be
 * had.
 */
#include "bench/benchkit.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace corv::bench {

double PeakRSSMB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six-character label; strtod stops before the kB unit, so 204800 kB gives 200.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

double LoadAverage() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : 0;
}

}  // namespace corv::bench
