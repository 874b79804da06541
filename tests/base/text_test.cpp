/*
 * Checks the UTF-8 text helpers: quoting, trimming, case, counting, repair and plain number
 * output. Lengths are in code points, not bytes.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace corv::text {
namespace {

TEST(Text, QuoteLikeGo) {
  EXPECT_EQ(Quote("SaaS"), "\"SaaS\"");
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote("\x01\x7f"), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("\xE0\xA4\x95"), "\"\xE0\xA4\x95\"");  // Devanagari ka kept
}

TEST(Text, TrimCaseAndCount) {
  EXPECT_EQ(TrimSpace("  \t saas \n"), "saas");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP and ideographic space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToLower("Clinic.EXAMPLE.in"), "clinic.example.in");
  EXPECT_EQ(ToLower("\xC3\x89"), "\xC3\xA9");  // É -> é
  EXPECT_TRUE(EqualFold("Ärzte", "äRZTE"));
  // The literal is split because the hex escape would otherwise swallow the digits 10.
  EXPECT_EQ(RuneCount("\xE2\x82\xB9" "10"), 3u);
  EXPECT_EQ(TruncateRunes("\xE0\xA4\x95\xE0\xA4\x96x", 2), "\xE0\xA4\x95\xE0\xA4\x96");
  // The byte C3 expects a continuation byte; since the bracket is none, only C3 is replaced and
  // the bracket stays.
  EXPECT_EQ(ToValidUTF8("a\xC3(b"), "a\xEF\xBF\xBD(b");
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));  // encoded surrogate
}

}  // namespace
TEST(Text, PlainDecimalNeverUsesAnExponent) {
  // The digits must still identify the exact double, so 0.1 + 0.2 is not shortened to 0.3.
  const std::pair<double, const char*> cases[] = {
      {98.6, "98.6"},      {7, "7"},           {12.0, "12"},   {-2.25, "-2.25"},
      {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(PlainDecimal(d), want) << want;
}

}  // namespace corv::text
