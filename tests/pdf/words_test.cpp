/*
 * Pins the English wording that InWords gives for a signed amount in paise, grouped the Indian way
 * into crore, lakh, thousand and hundred. One table covers amounts below a hundred crore; a second
 * test covers larger ones, where the crore count is itself spelled by the same grouping, out to
 * both ends of int64_t.
 */
#include "pdf/words.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace corv::pdf {
namespace {

TEST(InWordsTest, SpellsIndianAmounts) {
  // The rupee part takes "and" before its last two digits only when they are not zero: 200500
  // paise is 2005 rupees, "two thousand and five", while 210000 is 2100, "two thousand one
  // hundred".
  struct Case {
    int64_t paise;
    const char* words;
  } cases[] = {
      {0, "Rupees zero only"},
      {100, "Rupees one only"},
      {50, "Rupees zero and fifty paise only"},
      {105, "Rupees one and five paise only"},
      {150050, "Rupees one thousand five hundred and fifty paise only"},
      {123456700, "Rupees twelve lakh thirty-four thousand five hundred and sixty-seven only"},
      {1000000000, "Rupees one crore only"},
      {-150000, "Minus Rupees one thousand five hundred only"},
      {99999999999,
       "Rupees ninety-nine crore ninety-nine lakh ninety-nine thousand nine hundred and "
       "ninety-nine and ninety-nine paise only"},
      {200000, "Rupees two thousand only"},
      {200500, "Rupees two thousand and five only"},
      {210000, "Rupees two thousand one hundred only"},
      {10000100, "Rupees one lakh and one only"},
      {2000, "Rupees twenty only"},
      {9000, "Rupees ninety only"},
      {1100, "Rupees eleven only"},
      {1900, "Rupees nineteen only"},
      {2100, "Rupees twenty-one only"},
      {11100, "Rupees one hundred and eleven only"},
      {-5, "Minus Rupees zero and five paise only"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports each wrong row, labelled with its
  // paise.
  for (const Case& c : cases) EXPECT_EQ(InWords(c.paise), c.words) << c.paise;
}

TEST(InWordsTest, CroreCountsOfAHundredAndMoreAreSpelledInFull) {
  // One paisa above the table's largest amount.
  EXPECT_EQ(InWords(100000000000), "Rupees one hundred crore only");
  // A crore of rupees is 1000000000 paise, so this is 100001 crore.
  EXPECT_EQ(InWords(100001000000000), "Rupees one lakh and one crore only");
  EXPECT_EQ(InWords(-1234000000000000), "Minus Rupees twelve lakh thirty-four thousand crore only");
  // The extremes of the type have words too (the most negative has no
  // positive counterpart in 64 bits).
  EXPECT_EQ(InWords(std::numeric_limits<int64_t>::max()),
            "Rupees nine hundred and twenty-two crore thirty-three lakh seventy-two thousand and thirty-six "
            "crore eighty-five lakh forty-seven thousand seven hundred and fifty-eight and seven paise only");
  // Its magnitude is one paisa above the maximum's, hence "eight" for "seven"; negating it as
  // int64_t would overflow.
  EXPECT_EQ(InWords(std::numeric_limits<int64_t>::min()),
            "Minus Rupees nine hundred and twenty-two crore thirty-three lakh seventy-two thousand and "
            "thirty-six crore eighty-five lakh forty-seven thousand seven hundred and fifty-eight and eight "
            "paise only");
}

}  // namespace
}  // namespace corv::pdf
