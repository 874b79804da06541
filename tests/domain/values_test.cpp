/*
 * Checks money in paise, the bounds on amounts, the role and category words, and the JSON of two
 * records. Amounts are whole int64_t paise, so the tests go to both ends of that range. Record
 * output is compared as exact text, which makes key order and omitted keys part of what is
 * checked.
 */
#include "domain/values.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json.h"
#include "domain/records/rate_item.h"
#include "domain/records/visit.h"

namespace corv::domain {
namespace {

TEST(Paise, IndianGrouping) {
  // The last three rupee digits form one group and those before them go in pairs: 1234567890 paise
  // is 12345678 rupees and 90 paise, shown as 1,23,45,678.90.
  struct Case {
    int64_t v;
    const char* want;
  } cases[] = {
      {0, "0.00"},
      {5, "0.05"},
      {-5, "-0.05"},
      {99, "0.99"},
      {100, "1.00"},
      {99900, "999.00"},
      {123456, "1,234.56"},
      {10000000, "1,00,000.00"},
      {1234567890, "1,23,45,678.90"},
      {-12345678, "-1,23,456.78"},
      {std::numeric_limits<int64_t>::min(), "-92,23,37,20,36,85,47,758.08"},
      {std::numeric_limits<int64_t>::max(), "92,23,37,20,36,85,47,758.07"},
  };
  // The lowest int64_t has no positive counterpart, so formatting must not simply negate it; its
  // last digit, 8 against 7 for the highest, shows that nothing is clamped.
  for (const auto& c : cases) EXPECT_EQ(Paise(c.v).String(), c.want) << c.v;
  EXPECT_EQ(Paise(123456).Display(), "\xE2\x82\xB9" "1,234.56");
  // The minus sign comes after the currency sign.
  EXPECT_EQ(Paise(-5).Display(), "\xE2\x82\xB9-0.05");
}

// The bound says which side an amount left it by: one far below zero is
// not "too large".
TEST(Values, AnAmountPastTheBoundIsNamedBySide) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  // An empty Error in want means that the amount is accepted.
  struct Case {
    int64_t paise;
    Error want;
  } cases[] = {
      {0, Error()},
      {kMaxPaise, Error()},
      {-kMaxPaise, Error()},
      {kMaxPaise + 1, ErrAmountOutOfBounds},
      {kMax, ErrAmountOutOfBounds},
      {-kMaxPaise - 1, ErrAmountBelowBounds},
      {kMin, ErrAmountBelowBounds},
  };
  for (const Case& c : cases) {
    const Error got = CheckPaise(c.paise);
    if (!c.want) {
      EXPECT_FALSE(got) << c.paise;
    } else {
      EXPECT_TRUE(got.Is(c.want)) << c.paise << ": " << got.message();
    }
  }
  EXPECT_EQ(CheckPaise(kMin).message(),
            "that amount is too far below zero \xE2\x80\x94 no amount here can be more than \xE2\x82\xB9"
            "1 crore below it");
  // The sentences name the bound itself: ₹1 crore is the most, a paisa more
  // is refused.
  EXPECT_FALSE(CheckPaise(100 * 1'00'00'000));
  // One crore is 1,00,00,000 rupees, so the bound is 1,000,000,000 paise and this is one above it.
  EXPECT_EQ(CheckPaise(100 * 1'00'00'000 + 1).message(),
            "that amount is too large \xE2\x80\x94 no amount here can be above \xE2\x82\xB9"
            "1 crore");
}

TEST(Values, RoleAndCategory) {
  // Roles are matched exactly, without trimming or case folding, so a caller has to normalise
  // first.
  for (const char* r : {"owner", "doctor", "nurse", "receptionist", "pharmacist", "lab"}) EXPECT_TRUE(RoleValid(r));
  for (const char* r : {"Owner", " owner", "owner ", "", "admin"}) EXPECT_FALSE(RoleValid(r)) << r;
  EXPECT_TRUE(CategoryTaxable("consumable"));
  EXPECT_TRUE(CategoryTaxable("medicine"));
  for (const char* c : {"lab", "procedure", "registration", "Medicine", "drug"}) EXPECT_FALSE(CategoryTaxable(c));
  // Half the maximum times three does not fit, and the product is reported as an error and never
  // wraps round.
  EXPECT_TRUE(CheckedMul(std::numeric_limits<int64_t>::max() / 2, 3).error().Is(ErrAmountTooLarge));
  EXPECT_EQ(*CheckedMul(12, 100), 1200);
}

TEST(Records, KeyOrderAndOmission) {
  // Fields of the visit that were not set leave no key behind, and the arrival time is written in
  // UTC with a Z.
  Visit v;
  v.id = 3;
  v.patient_id = 9;
  v.token_date = "2026-03-05";
  v.kind = "op";
  v.status = "waiting";
  v.arrived_at = *timeutil::ParseStored("2026-03-05 08:37:00");
  json::Writer w;
  v.WriteJSON(w);
  EXPECT_EQ(w.str(),
            R"({"id":3,"patientId":9,"tokenDate":"2026-03-05","kind":"op","status":"waiting","arrivedAt":"2026-03-05T08:37:00Z"})");
  // Here empty strings, zeros and false are still written, while refLow appears because it was
  // given a value. The rate goes out as a plain count of paise.
  RateItem r;
  r.code = "CBC";
  r.ref_low = 4.5;
  r.rate = Paise(35000);
  json::Writer w2;
  r.WriteJSON(w2);
  EXPECT_EQ(w2.str(),
            R"({"id":0,"code":"CBC","name":"","category":"","routesTo":"","resultType":"","refLow":4.5,"ratePaise":35000,"isOpenPrice":false,"gstRateBp":0,"active":false,"tube":""})");
}

}  // namespace
}  // namespace corv::domain
