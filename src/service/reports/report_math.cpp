/*
 * Rounds and summarises figures for reports; the two minute functions sort their own by-value
 * copy, so the caller's order is untouched.
 */
#include "service/reports/report_math.h"

#include <algorithm>
#include <cmath>

namespace corv::service {

int64_t RoundHalfAway(double v) { return static_cast<int64_t>(std::round(v)); }

int64_t MedianMinutes(std::vector<double> minutes) {
  if (minutes.empty()) return 0;
  std::sort(minutes.begin(), minutes.end());
  const size_t n = minutes.size();
  // With four values the middle two are at indexes 1 and 2; with five the middle one is at index
  // 2.
  double mid = n % 2 == 1 ? minutes[n / 2] : (minutes[n / 2 - 1] + minutes[n / 2]) / 2;
  return RoundHalfAway(mid);
}

int64_t NinetiethMinutes(std::vector<double> minutes) {
  if (minutes.empty()) return 0;
  std::sort(minutes.begin(), minutes.end());
  // Five values give ceil(4.5) = 5, hence index 4, the largest.
  auto pos = static_cast<size_t>(std::ceil(0.9 * static_cast<double>(minutes.size())));
  return RoundHalfAway(minutes[pos == 0 ? 0 : pos - 1]);
}

int64_t Percent(int64_t part, int64_t whole) {
  // 1 of 8 is 12.5 and gives 13.
  return whole > 0 ? RoundHalfAway(100.0 * static_cast<double>(part) / static_cast<double>(whole)) : 0;
}

}  // namespace corv::service
