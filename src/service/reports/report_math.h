// The arithmetic the performance reports share: whole numbers rounded half
// away from zero, the median and the ninetieth percentile of minutes.
#pragma once

#include <cstdint>
#include <vector>

namespace corv::service {

// Nearest whole number, halves away from zero.
int64_t RoundHalfAway(double v);
// Of a copy sorted: the middle value, or the mean of the two middle values,
// rounded; 0 for none.
int64_t MedianMinutes(std::vector<double> minutes);
// The value at position ceil(0.9 x n) counting from 1 in ascending order
// (the first when that is 0), rounded; 0 for none.
int64_t NinetiethMinutes(std::vector<double> minutes);
// round(100 x part / whole), 0 when whole is not above 0.
int64_t Percent(int64_t part, int64_t whole);

}  // namespace corv::service
