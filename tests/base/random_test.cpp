#include "base/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace corv {
namespace {

TEST(RandomBytes, FillsTheWholeBufferAfreshEachTime) {
  // Larger than one read of the source may give, so the loop is exercised;
  // the tail is where a short read would leave zeros.
  std::vector<uint8_t> a(40 << 20), b(64);
  ASSERT_FALSE(RandomBytes(a.data(), a.size()));
  ASSERT_FALSE(RandomBytes(b.data(), b.size()));
  EXPECT_FALSE(std::all_of(a.end() - 64, a.end(), [](uint8_t v) { return v == 0; }));
  EXPECT_FALSE(std::equal(b.begin(), b.end(), a.end() - 64));
  EXPECT_FALSE(RandomBytes(nullptr, 0));
}

}  // namespace
}  // namespace corv
