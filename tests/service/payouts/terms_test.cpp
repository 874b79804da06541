// The pure rules of payout terms: statement periods and their labels, the
// version in force on a day, which line prices a piece of work, and the
// words of a line's basis.
#include <gtest/gtest.h>

#include "service/payouts/payouts.h"

namespace corv::service {
namespace {

Date D(const char* s) { return *ParseDate(s); }

TEST(PayoutPeriods, EachPeriodHoldsItsDayAndIsLabelled) {
  const struct {
    const char* period;
    const char* day;
    const char* first;
    const char* last;
    const char* label;
  } cases[] = {
      // 1 March 2025 is a Saturday: its week began in February.
      {"week", "2025-03-01", "2025-02-24", "2025-03-02", "24 Feb \xE2\x80\x93 2 Mar 2025"},
      {"week", "2025-03-03", "2025-03-03", "2025-03-09", "3 Mar \xE2\x80\x93 9 Mar 2025"},
      {"week", "2025-03-09", "2025-03-03", "2025-03-09", "3 Mar \xE2\x80\x93 9 Mar 2025"},
      {"week", "2024-12-31", "2024-12-30", "2025-01-05", "30 Dec \xE2\x80\x93 5 Jan 2025"},
      {"day", "2025-03-04", "2025-03-04", "2025-03-04", "Tue 4 Mar 2025"},
      {"month", "2024-02-29", "2024-02-01", "2024-02-29", "February 2024"},
      {"fortnight", "2025-03-31", "2025-03-01", "2025-03-31", "March 2025"},
  };
  for (const auto& c : cases) {
    const auto [first, last] = PayoutPeriodOf(c.period, D(c.day));
    EXPECT_EQ(first.String(), c.first) << c.period << " " << c.day;
    EXPECT_EQ(last.String(), c.last) << c.period << " " << c.day;
    EXPECT_EQ(PayoutPeriodLabel(c.period, first, last), c.label) << c.period << " " << c.day;
  }
}

TEST(PayoutTerms, TheLastVersionStartedIsInForceAndItemLinesBeatKindLines) {
  PayoutRule early, later;
  early.starts_on = "2025-01-01";
  early.lines = {{"consultation", std::nullopt, "", "share", 7000, {}},
                 {"", 42, "", "fixed", 0, domain::Paise(120000)},
                 {"procedure", std::nullopt, "", "share", 5000, {}}};
  later.starts_on = "2025-03-01";
  later.salaried = true;
  later.lines = early.lines;
  const std::vector<PayoutRule> versions = {early, later};

  EXPECT_EQ(VersionOn(versions, "2024-12-31"), nullptr);
  EXPECT_EQ(VersionOn(versions, "2025-02-28"), &versions[0]);
  EXPECT_EQ(VersionOn(versions, "2025-03-01"), &versions[1]);

  const PayoutRule& v = versions[0];
  EXPECT_EQ(LineFor(&v, "consultation", 42), &v.lines[1]);
  EXPECT_EQ(LineFor(&v, "consultation", 7), &v.lines[0]);
  EXPECT_EQ(LineFor(&v, "emergency", std::nullopt), &v.lines[2]);
  EXPECT_EQ(LineFor(&v, "registration", std::nullopt), nullptr);
  EXPECT_EQ(LineFor(&versions[1], "consultation", 42), nullptr);  // salaried
  EXPECT_EQ(LineFor(nullptr, "consultation", 42), nullptr);

  EXPECT_EQ(BasisText(v, &v.lines[1]),
            "\xE2\x82\xB9"
            "1,200.00 each");
  EXPECT_EQ(BasisText(v, nullptr), "nothing");
  PayoutRule clinic = v;
  clinic.discounts = "clinic";
  PayoutRuleLine third{"lab", std::nullopt, "", "share", 3333, {}};
  EXPECT_EQ(BasisText(v, &third), "33.33%");
  third.share_bp = 1250;
  EXPECT_EQ(BasisText(clinic, &third), "12.5% of the full price");
  third.kind = "none";
  EXPECT_EQ(BasisText(v, &third), "nothing");
}

}  // namespace
}  // namespace corv::service
