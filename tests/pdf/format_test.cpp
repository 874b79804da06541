/*
 * Pins the exact text that the formatting helpers give for amounts, names, rates, times and table
 * cells, and the error that Output hands back. The string helpers run on literals or on a Receipt
 * with a few fields set. FitCell and Output also need a Document: the first measures with the font
 * set on it, the second wraps the error it holds.
 */
#include "pdf/format.h"

#include <gtest/gtest.h>

#include "pdf/sheet.h"
#include "samples.h"

namespace corv::pdf {
namespace {

using domain::Paise;

// Digits group the Indian way, three and then twos: 1000000000 paise is 10000000 rupees,
// "1,00,00,000". The minus sign follows the rupee sign.
TEST(MoneyTest, DropsZeroPaiseOnly) {
  EXPECT_EQ(Money(Paise(150000)), "₹1,500");
  EXPECT_EQ(Money(Paise(150050)), "₹1,500.50");
  EXPECT_EQ(Money(Paise(-5000)), "₹-50");
  EXPECT_EQ(Money(Paise(0)), "₹0");
  EXPECT_EQ(Money(Paise(5)), "₹0.05");
  EXPECT_EQ(Money(Paise(1000000000)), "₹1,00,00,000");
}

TEST(TrimTest, CutsToCodePointsWithEllipsis) {
  // 30 characters, the 25th a blank: 25 kept, the blank dropped.
  EXPECT_EQ(Trim("Paracetamol 650 mg table 15s strip", 26), "Paracetamol 650 mg table…");
  // The limit counts the ellipsis: 22 keeps 21 characters and adds "…".
  EXPECT_EQ(Trim("Paracetamol 650 mg table 15s strip", 22), "Paracetamol 650 mg ta…");
  EXPECT_EQ(Trim("abcdefghijklmnopqrstuvwxyz", 26), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(Trim("Zinc syrup", 3), "Zi…");
  // Code points, not bytes: ten rupee signs fit in ten.
  EXPECT_EQ(Trim("₹₹₹₹₹₹₹₹₹₹", 10), "₹₹₹₹₹₹₹₹₹₹");
  EXPECT_EQ(Trim("₹₹₹₹₹₹₹₹₹₹₹", 10), "₹₹₹₹₹₹₹₹₹…");
}

TEST(SafeTest, MakesFileNames) {
  EXPECT_EQ(Safe("CN-2024/05 A"), "CN-2024-05-A");
  EXPECT_EQ(Safe("a\\b"), "a-b");
  EXPECT_EQ(Safe(""), "receipt");
  EXPECT_EQ(Safe("5 Mar, 2026"), "5-Mar,-2026");
}

TEST(ModeNameTest, NamesModes) {
  EXPECT_EQ(ModeName("upi"), "UPI");
  EXPECT_EQ(ModeName("UPI"), "UPI");
  EXPECT_EQ(ModeName("account"), "On account");
  EXPECT_EQ(ModeName("cash"), "Cash");
  EXPECT_EQ(ModeName("CARD"), "Card");
  EXPECT_EQ(ModeName(""), "");
}

TEST(DescribePatientTest, JoinsThePartsPresent) {
  Receipt r;
  r.age = 34;
  r.sex = "MALE";
  r.patient_code = "P-1";
  EXPECT_EQ(DescribePatient(r), "34 years · Male · P-1");
  // An age of 0 counts as absent and drops out together with its separator.
  r.age = 0;
  r.sex = "female";
  EXPECT_EQ(DescribePatient(r), "Female · P-1");
  r.sex = "";
  r.patient_code = "";
  EXPECT_EQ(DescribePatient(r), "");
}

TEST(JoinNonEmptyTest, SkipsBlankTextsKeepingOthersUntrimmed) {
  EXPECT_EQ(JoinNonEmpty(" · ", {"MBBS ", "  ", "MMC 1"}), "MBBS  · MMC 1");
  EXPECT_EQ(JoinNonEmpty(" · ", {"", " "}), "");
}

// Rates are in hundredths of a percent, so 1805 is 18.05; trailing zeros go, so 250 is 2.5.
TEST(RatePercentTest, ShortestDecimal) {
  EXPECT_EQ(RatePercent(1200), "12");
  EXPECT_EQ(RatePercent(250), "2.5");
  EXPECT_EQ(RatePercent(5), "0.05");
  EXPECT_EQ(RatePercent(1805), "18.05");
  EXPECT_EQ(RatePercent(0), "0");
}

TEST(IssuedTextTest, PrintsInTheTimesOwnZone) {
  Receipt r;
  r.issued_at = pdftest::SampleTime();  // 08:37 UTC
  r.issued_utc_offset = 19800;
  EXPECT_EQ(IssuedText(r), "5 Mar 2026, 14:07");
  r.issued_utc_offset = 0;
  EXPECT_EQ(IssuedText(r), "5 Mar 2026, 08:37");
  r.issued_utc_offset.reset();  // the tests run in Asia/Kolkata
  EXPECT_EQ(IssuedText(r), "5 Mar 2026, 14:07");
}

TEST(FitCellTest, FitsOneLineToTheColumn) {
  Document d('L', "A4", 0, 0);
  d.AddPage();
  d.SetFont(Style::kRegular, 7);
  // 7 pt Noto Sans Mono: 1.4817 mm a character; a 21.84 mm column leaves
  // 20.24 mm of room: 13 characters, or 12 and "…".
  EXPECT_EQ(FitCell(d, "A-1", 21.84), "A-1");
  EXPECT_EQ(FitCell(d, "  line one\nline two ", 60), "line one line two");
  EXPECT_EQ(FitCell(d, "ABCDEFGHIJKLM", 21.84), "ABCDEFGHIJKLM");
  EXPECT_EQ(FitCell(d, "ABCDEFGHIJKLMN", 21.84), "ABCDEFGHIJKL…");
  // Two characters take 2.963 mm. A 4.6 mm column leaves 3.0 mm of room, enough for a letter and
  // "…"; 4.5 mm leaves 2.9, and the cell comes out empty rather than as a lone "…".
  EXPECT_EQ(FitCell(d, "ABCDEF", 4.6), "A…");
  EXPECT_EQ(FitCell(d, "ABCDEF", 4.5), "");
  EXPECT_EQ(FitCell(d, " \n ", 40), "");
}

TEST(OutputTest, WrapsTheWritersError) {
  Document d('P', "B5", 0, 0);
  auto out = Output(d, "x.pdf");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "rendering the document: unknown page size \"B5\"");
  EXPECT_TRUE(out.error().Is(d.Err()));
}

}  // namespace
}  // namespace corv::pdf
