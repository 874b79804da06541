// The pure rules of payout terms: statement periods and their labels, the
// version in force on a day, which line prices a piece of work, the words
// of a line's basis, and the share a piece of work earns.
#include <gtest/gtest.h>

#include "service/payouts/payouts.h"
#include "service/payouts/work.h"

namespace corv::service {
namespace {

Date D(const char* s) { return *ParseDate(s); }

// Weeks run Monday to Sunday, and a week's label carries only the year of its last day: 31
// December 2024 falls in "30 Dec – 5 Jan 2025". The last row shows that "fortnight" is given the
// whole calendar month, as "month" is.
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

// The expected results are addresses inside versions, so these checks prove which version or line
// was picked, not just one with equal contents. The line for item 42 stands after the consultation
// line on purpose: it must win by being for the item, not by coming first.
TEST(PayoutTerms, TheLastVersionStartedIsInForceAndItemLinesBeatKindLines) {
  PayoutRule early, later;
  early.starts_on = "2025-01-01";
  early.lines = {{"consultation", std::nullopt, "", "share", 7000, {}},
                 {"", 42, "", "fixed", 0, domain::Paise(120000)},
                 {"procedure", std::nullopt, "", "share", 5000, {}}};
  later.starts_on = "2025-03-01";
  later.salaried = true;
  // The same lines as the earlier version, so a null result for the later one can come only from
  // salaried.
  later.lines = early.lines;
  const std::vector<PayoutRule> versions = {early, later};

  // A version counts from its starting day itself: 28 February still gets the January version, 1
  // March the new one, and a day before the first start gets none.
  EXPECT_EQ(VersionOn(versions, "2024-12-31"), nullptr);
  EXPECT_EQ(VersionOn(versions, "2025-02-28"), &versions[0]);
  EXPECT_EQ(VersionOn(versions, "2025-03-01"), &versions[1]);

  const PayoutRule& v = versions[0];
  EXPECT_EQ(LineFor(&v, "consultation", 42), &v.lines[1]);
  EXPECT_EQ(LineFor(&v, "consultation", 7), &v.lines[0]);
  // No line names emergency, yet the procedure line prices it; registration has no such fallback
  // and earns nothing.
  EXPECT_EQ(LineFor(&v, "emergency", std::nullopt), &v.lines[2]);
  EXPECT_EQ(LineFor(&v, "registration", std::nullopt), nullptr);
  EXPECT_EQ(LineFor(&versions[1], "consultation", 42), nullptr);  // salaried
  EXPECT_EQ(LineFor(nullptr, "consultation", 42), nullptr);

  // 120000 paise read as 1,200.00. The literal is split after the rupee sign because a hex escape
  // takes in every hex digit that follows, and the 1 would become part of it.
  EXPECT_EQ(BasisText(v, &v.lines[1]),
            "\xE2\x82\xB9"
            "1,200.00 each");
  EXPECT_EQ(BasisText(v, nullptr), "nothing");
  PayoutRule clinic = v;
  clinic.discounts = "clinic";
  PayoutRuleLine third{"lab", std::nullopt, "", "share", 3333, {}};
  EXPECT_EQ(BasisText(v, &third), "33.33%");
  // 1250 basis points are 12.5%, shown without a trailing zero, where 3333 keeps both decimals.
  third.share_bp = 1250;
  EXPECT_EQ(BasisText(clinic, &third), "12.5% of the full price");
  // The kind decides before the share does: share_bp is still 1250 here.
  third.kind = "none";
  EXPECT_EQ(BasisText(v, &third), "nothing");
}

// Amounts are in paise. Under "shared" a percentage applies to the money moved: 70% of 90000 is
// 63000. Under "clinic" it applies to gross, scaled by money over amount: 70% of 100000, fully
// paid, is 70000. A fixed fee is multiplied by qty and scaled alike: 3 × 20000 × -50000/150000 is
// -20000. Truncation makes -33.33 into -33, where rounding down would give -34, so a full refund
// takes back exactly what the payment earned. The last row has an amount of zero, which cannot be
// divided by, and must give 0.
TEST(PayoutShares, AShareIsWorkedOutExactlyAndTruncatedTowardZero) {
  const struct {
    const char* what;
    const char* discounts;
    const char* kind;
    int64_t share_bp, fixed, qty, gross, amount, money;
    int64_t share;
  } cases[] = {
      {"70% of what was paid", "shared", "share", 7000, 0, 1, 100000, 90000, 90000, 63000},
      {"70% of the full price", "clinic", "share", 7000, 0, 1, 100000, 90000, 90000, 70000},
      // 30.00 back of a 100.00 line paid at 70.00: 3/7 of 70% of 100.00.
      {"a part refunded under the full price", "clinic", "share", 7000, 0, 1, 10000, 7000, -3000, -3000},
      {"a third of three fixed fees refunded", "shared", "fixed", 0, 20000, 3, 150000, 150000, -50000,
       -20000},
      {"33.33% of 1.00", "shared", "share", 3333, 0, 1, 100, 100, 100, 33},
      {"33.33% of 1.00 refunded", "shared", "share", 3333, 0, 1, 100, 100, -100, -33},
      {"a line discounted to nothing", "clinic", "share", 5000, 0, 1, 100000, 0, 0, 0},
  };
  for (const auto& c : cases) {
    PayoutRule version;
    version.discounts = c.discounts;
    const PayoutRuleLine line{"lab", std::nullopt, "", c.kind, c.share_bp, domain::Paise(c.fixed)};
    PayoutWork w;
    w.qty = c.qty;
    w.gross = c.gross;
    w.amount = c.amount;
    w.money = c.money;
    w.refund = c.money < 0;
    EXPECT_EQ(ShareOf(version, line, w), c.share) << c.what;
  }
}

}  // namespace
}  // namespace corv::service
