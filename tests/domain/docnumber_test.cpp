#include "domain/docnumber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

TEST(DocumentNumber, EachClinicKeepsItsOwnSequence) {
  const Time t = LocalTime(2026, 5, 6, 11, 0, 0, 500);
  EXPECT_EQ(DocumentNumber("IN", t, 7), "IN-20260506110000500");
  EXPECT_EQ(DocumentNumber("IN", t, 8), "IN-20260506110000500") << "another clinic's sequence";
  EXPECT_EQ(DocumentNumber("IN", t, 7), "IN-20260506110000501");
  EXPECT_EQ(DocumentNumber("IN", t, 8), "IN-20260506110000501");
}

// Drawn faster than one a millisecond for long enough, the sequence would
// run a second ahead of the clock and start to repeat; callers who await
// their turn are held back instead, and every number stays unique and close
// to the real time.
TEST(DocumentNumber, PastAThousandASecondCallersWaitAndNeverRepeat) {
  constexpr int kThreads = 6, kEach = 250;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> got(kThreads * kEach);
  std::atomic<int> far_ahead{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < kEach; ++i) {
        AwaitDocumentNumber("IN", 42);
        const Time now = std::chrono::system_clock::now();
        got[k * kEach + i] = DocumentNumber("IN", now, 42);
        // Numbers of one prefix have one width: text order is time order.
        if (got[k * kEach + i] > FormatDocumentNumber("IN", now + std::chrono::milliseconds(100))) ++far_ahead;
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
  EXPECT_GE(took, std::chrono::milliseconds(got.size() - 1)) << "at most one number a millisecond";
  EXPECT_EQ(far_ahead.load(), 0) << "no number 100 ms ahead of its time";
}

}  // namespace
}  // namespace corv::domain
