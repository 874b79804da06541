#include "domain/docnumber.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace corv::domain {
namespace {

Time LocalTime(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

TEST(DocumentNumber, LocalDigitsAndMilliseconds) {
  // Tests run at UTC+05:30: the digits are the local clock's.
  const Time t = LocalTime(2026, 2, 1, 9, 5, 3, 7);
  EXPECT_EQ(FormatDocumentNumber("IN", t), "IN-20260201090503007");
  EXPECT_EQ(DocumentNumber(docprefix::kCreditNote, t), "CN-20260201090503007");
  EXPECT_EQ(FormatDocumentNumber("RD", LocalTime(2026, 12, 31, 23, 59, 59, 999)), "RD-20261231235959999");
}

TEST(DocumentNumber, NeverRepeatsWithinTheProcess) {
  const Time t = LocalTime(2026, 3, 4, 10, 0, 0, 998);
  EXPECT_EQ(DocumentNumber("LB", t), "LB-20260304100000998");
  EXPECT_EQ(DocumentNumber("LB", t), "LB-20260304100000999");
  EXPECT_EQ(DocumentNumber("LB", t), "LB-20260304100001000")
      << "the next millisecond carries into the second";
  EXPECT_EQ(DocumentNumber("PH", t), "PH-20260304100000998") << "each prefix counts on its own";
  // A clock that moved back further than a moment is taken as it comes.
  EXPECT_EQ(DocumentNumber("LB", t - std::chrono::hours(1)), "LB-20260304090000998");

  std::vector<std::string> got(400);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 100; ++i) got[k * 100 + i] = DocumentNumber("IN", t);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

}  // namespace
}  // namespace corv::domain
