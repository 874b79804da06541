/*
 * Checks the billing arithmetic with fixed inputs and exact integer results, so a change in
 * rounding by a single unit fails. Most tests walk a table of cases and name the failing input in
 * the message or compare whole values. The fallible helpers return a result that must be tested
 * with ok() before it is dereferenced. The later tests cover package shares, the wording of a
 * package's contents and the financial year.
 */
#include "service/billing/math.h"

#include <gtest/gtest.h>

#include <limits>

#include "domain/values.h"

namespace corv::service {
namespace {

TEST(BillingMath, GSTInsideThePrice) {
  struct Case {
    int64_t amount;
    int rate_bp;
    int64_t gst;
  };
  const Case cases[] = {
      {11200, 1200, 1200},  // taxable 10,000
      {100, 1200, 11},      // taxable 89.28.. -> 89
      {14, 1200, 1},        // taxable 12.5 goes up to 13
      {10000, 500, 476},    // taxable 9,523.8 -> 9,524
      {0, 1200, 0},        {10000, 0, 0}, {10000, -5, 0},
  };
  for (const auto& c : cases) {
    // The taxable part is rounded first and the tax is what remains, so the two always add up to
    // the price: 14 gives 13 + 1, whereas rounding the tax of 1.5 directly would give 2.
    auto gst = GSTInside(c.amount, c.rate_bp);
    ASSERT_TRUE(gst.ok()) << c.amount;
    EXPECT_EQ(*gst, c.gst) << c.amount << " at " << c.rate_bp;
  }
}

TEST(BillingMath, LineTaxOnlyForRegisteredTaxableLines) {
  struct Case {
    bool registered;
    const char* category;
    int rate_bp;
    LineTax want;
  };
  const Case cases[] = {
      {true, "medicine", 1200, {1200, 1200}}, {true, "consumable", 1200, {1200, 1200}},
      {false, "medicine", 1200, {0, 0}},     // unregistered clinic keeps no tax
      {true, "consultation", 1800, {0, 0}},  // services carry none
      {true, "package", 1200, {0, 0}},        {true, "medicine", 0, {0, 0}},
  };
  for (const auto& c : cases) {
    // Where no tax applies the returned rate must be 0 as well as the tax, even though 1200 or
    // 1800 was passed in.
    auto t = TaxForLine(c.registered, c.category, c.rate_bp, 11200);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->rate_bp, c.want.rate_bp) << c.category << " " << c.registered;
    EXPECT_EQ(t->gst, c.want.gst) << c.category << " " << c.registered;
  }
}

TEST(BillingMath, OverflowIsRefusedNotWrapped) {
  const int64_t big = std::numeric_limits<int64_t>::max() / 2;
  auto gross = LineGross(3, big);
  ASSERT_FALSE(gross.ok());
  EXPECT_TRUE(gross.error().Is(domain::ErrAmountTooLarge));
  EXPECT_EQ(gross.error().message(), "working out the line's price: that amount is too large");

  // The amount and its tax both fit in int64_t, but the amount times 10,000 basis points does not,
  // so the intermediate step must be guarded too.
  auto gst = GSTInside(std::numeric_limits<int64_t>::max() / 1000, 1200);
  ASSERT_FALSE(gst.ok());
  EXPECT_TRUE(gst.error().Is(domain::ErrAmountTooLarge));

  EXPECT_FALSE(PercentHalfUp(big, 100).ok());
  ASSERT_TRUE(LineGross(3, 1000).ok());
  EXPECT_EQ(*LineGross(3, 1000), 3000);
}

TEST(BillingMath, PercentRoundsHalfUp) {
  EXPECT_EQ(*PercentHalfUp(12345, 10), 1235);  // 1,234.5 goes up
  EXPECT_EQ(*PercentHalfUp(100000, 10), 10000);
  EXPECT_EQ(*PercentHalfUp(100000, 0), 0);
  EXPECT_EQ(*PercentHalfUp(1, 50), 1);
}

TEST(BillingMath, PackageSharesAddUpWithRemainderOnTheLast) {
  struct Case {
    std::vector<int64_t> rates;
    std::vector<int64_t> shares;
  };
  // Shares are parts of 1,000,000. All-zero rates split evenly, and the two huge rates have a sum
  // that fits in int64_t but overflows once scaled by 1,000,000.
  const Case cases[] = {
      {{30000, 50000, 20000}, {300000, 500000, 200000}},
      {{10000, 10000, 10000}, {333333, 333333, 333334}},
      {{0, 0, 0}, {333333, 333333, 333334}},
      {{7}, {1000000}},
      {{1, 2}, {333333, 666667}},
      {{std::numeric_limits<int64_t>::max() / 2, std::numeric_limits<int64_t>::max() / 2}, {500000, 500000}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PackageShares(c.rates), c.shares);
  }
}

TEST(BillingMath, IncludesText) {
  struct Case {
    std::vector<PieceName> pieces;
    const char* want;
  };
  // Lab pieces collapse into a count with singular or plural wording, while "none" and "nurse"
  // pieces keep their names.
  const Case cases[] = {
      {{{"CBC", "lab"}, {"ECG", "nurse"}, {"Review", "doctor"}, {"Lipids", "lab"}},
       "2 lab tests, ECG and a review"},
      {{{"CBC", "lab"}}, "1 lab test"},
      {{{"X-ray chest", "none"}, {"Review", "doctor"}}, "X-ray chest and a review"},
      {{{"A", "none"}, {"B", "nurse"}, {"C", "none"}}, "A, B and C"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(IncludesText(c.pieces), c.want);
}

TEST(BillingMath, FinancialYear) {
  // Local time is Asia/Kolkata: 31 March 23:00 IST is still the old year.
  auto at = [](const char* rfc) { return *timeutil::ParseRFC3339(rfc); };
  // A year is named after the April it starts in, so January 2027 belongs to 2026.
  EXPECT_EQ(FinancialYear(at("2026-03-31T23:00:00+05:30")), 2025);
  EXPECT_EQ(FinancialYear(at("2026-04-01T00:10:00+05:30")), 2026);
  EXPECT_EQ(FinancialYear(at("2026-03-31T19:00:00Z")), 2026);  // 1 April 00:30 IST
  EXPECT_EQ(FinancialYear(at("2027-01-15T10:00:00+05:30")), 2026);
}

}  // namespace
}  // namespace corv::service
