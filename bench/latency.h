// Latency figures shared by the benchmarks that time requests: percentiles
// of millisecond samples and their printed line, and the exit on a failed
// set-up step.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/error.h"

namespace corv::bench {

// The p-th percentile (0 to 100) of v, nearest rank; 0 when v is empty.
inline double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// "  <what>  p50 … ms   p95 … ms   p99 … ms   (n=…)".
inline void Print(const char* what, const std::vector<double>& v) {
  std::printf("  %-18s p50 %7.2f ms   p95 %7.2f ms   p99 %7.2f ms   (n=%zu)\n", what, Pct(v, 50), Pct(v, 95),
              Pct(v, 99), v.size());
}

// Exits with status 1 and the error's text when e is an error.
inline void Must(const Error& e, const char* what) {
  if (e) {
    std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
    std::exit(1);
  }
}

}  // namespace corv::bench
