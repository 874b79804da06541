/*
 * Checks the placeholder helpers, the fixed lookup tables, the small format validators and the
 * wording of pack counts.
 */
#include "domain/lookup.h"

#include <gtest/gtest.h>

namespace corv::domain {
namespace {

TEST(Lookup, Placeholders) {
  // A name is made of ASCII letters, digits and underscores. Blanks, empty braces and accented
  // letters do not match, while double braces still yield the inner date.
  auto found = FindPlaceholders("Dear {name}, {not a blank} {x_1}{} {{date}} {\xC3\xA9}");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "name");
  EXPECT_EQ(found[1].name, "x_1");
  EXPECT_EQ(found[2].name, "date");
  // When the callback returns nullopt the placeholder stays as written, so an unfilled blank
  // remains visible.
  std::string filled = FillPlaceholders("Hi {patient}, see {doctor} on {date}", [](const std::string& n) {
    return n == "patient" ? std::optional<std::string>("Asha") : std::nullopt;
  });
  EXPECT_EQ(filled, "Hi Asha, see {doctor} on {date}");
}

TEST(Lookup, Tables) {
  EXPECT_EQ(ReferralLabel(""), "Not asked");
  EXPECT_EQ(ReferralLabel("walk_in"), "Walked in / own choice");
  EXPECT_EQ(UploadContentType(".WOFF2"), "font/woff2");
  EXPECT_EQ(UploadContentType(".exe"), "");
  EXPECT_EQ(TubeLabel(""), "Sample");
  EXPECT_EQ(RefundReasons().size(), 6u);
  EXPECT_EQ(RevenueSources().front(), "pharmacy");
  EXPECT_EQ(CertificatePrompt("from"), "{from}");
  EXPECT_TRUE(MedicoLegalKind("burns"));
  EXPECT_FALSE(MedicoLegalKind("fever"));
  // A mobile number has exactly ten digits, and one starting with 5 is refused.
  for (const char* ok : {"9876543210", "6000000000"}) EXPECT_TRUE(IndianMobile(ok)) << ok;
  for (const char* bad : {"5876543210", "987654321", "98765432101", "98765x3210"}) EXPECT_FALSE(IndianMobile(bad)) << bad;
  // Slot times need two digits on each side of a colon, so 9:30 fails where 09:30 passes.
  for (const char* ok : {"00:00", "23:59", "09:30"}) EXPECT_TRUE(SlotTime(ok)) << ok;
  for (const char* bad : {"24:00", "9:30", "12:60", "12-30"}) EXPECT_FALSE(SlotTime(bad)) << bad;
}

TEST(Lookup, PackUnitCounts) {
  struct Case {
    const char* unit;
    int64_t n;
    const char* want;
  };
  // The unit is trimmed and matched without regard to case. The measure ml takes no plural, and an
  // empty unit is counted as units.
  for (const Case& c : {Case{"cap", 1, "1 capsule"}, Case{"cap", 4, "4 capsules"}, Case{" Tab ", 2, "2 tablets"},
                        Case{"strip", 1, "1 strip"}, Case{"ml", 60, "60 ml"}, Case{"", 3, "3 units"},
                        Case{"", 1, "1 unit"}}) {
    EXPECT_EQ(PackUnitCount(c.unit, c.n), c.want) << c.unit << " " << c.n;
  }
}

}  // namespace
}  // namespace corv::domain
