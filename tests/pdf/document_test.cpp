/*
 * Checks the drawing layer the bills are built on: page breaks, wrapping, text measuring, repair
 * of bad UTF-8, and Code 128 barcodes. Drawing calls record operations on pages, which many tests
 * inspect directly; others pass the document to Output and read the PDF back. The two views differ
 * for the page count, whose placeholder stays in the recorded text and becomes a number only in
 * the output.
 */
#include "pdf/document.h"

#include <gtest/gtest.h>

#include "oputil.h"
#include "pdf/code128.h"
#include "pdf/format.h"
#include "pdftools.h"

namespace corv::pdf {
namespace {

using pdftest::FindText;
using pdftest::Near;

TEST(DocumentTest, PageBreakRunsFooterAndHeaderAndRestoresTheState) {
  // The page is 50 mm high with a 10 mm bottom margin, so rows break at 40 mm. The header sets its
  // own font, colour and line width, which must not leak into the rows that follow it.
  Document d('P', "", 100, 50);
  d.SetMargins(5, 10, 5);
  d.SetAutoPageBreak(true, 10);
  d.SetHeader([&] {
    d.SetFont(Style::kBold, 12);
    d.SetTextColor(kAccent);
    d.SetLineWidth(1);
    d.SetY(4);
    d.Cell(0, 5, "head " + std::to_string(d.PageNo()), "", 1);
  });
  d.SetFooter([&] {
    // The footer starts at 45 mm, already past the break limit, and must not set off another page
    // break.
    d.SetY(45);
    d.SetFont(Style::kRegular, 6);
    d.Cell(0, 4, "Page " + std::to_string(d.PageNo()) + " of {nb}", "", 1, 'R');
  });
  d.AliasPageCount("{nb}");
  d.AddPage();
  d.SetFont(Style::kRegular, 7);
  d.SetTextColor(kMuted);
  d.SetLineWidth(0.3);
  d.SetDrawColor(kHairline);
  // The header leaves y at 9; rows of 10 mm end at 19, 29, 39: the fourth
  // would pass 40 and goes to page 2, keeping its x.
  for (int i = 0; i < 4; ++i) {
    d.SetX(20);
    d.Cell(30, 10, "row " + std::to_string(i), "B", 1);
  }
  // No break follows the last page, so closing is what completes it with its footer. This has to
  // come before the recorded pages are checked.
  d.Close();
  ASSERT_EQ(d.Pages().size(), 2u);
  const Page& second = d.Pages()[1];
  EXPECT_NE(FindText(d.Pages()[0], "Page 1 of {nb}"), nullptr);
  EXPECT_NE(FindText(second, "Page 2 of {nb}"), nullptr);
  const DrawOp* row = FindText(second, "row 3");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->style, Style::kRegular);
  EXPECT_EQ(row->size, 7);
  EXPECT_EQ(row->text_color, kMuted);
  EXPECT_TRUE(Near(row->x, 20));
  EXPECT_EQ(FindText(d.Pages()[0], "row 3"), nullptr);
  // The only line expected is the bottom border of row 3, in the body's 0.3 width and not the
  // header's 1. The header ends at 9 mm and the row is 10 mm high, hence 19.
  for (const DrawOp& op : second.ops) {
    if (op.kind == DrawOp::kLine) {
      EXPECT_EQ(op.line_width, 0.3);
      EXPECT_EQ(op.stroke_color, kHairline);
      EXPECT_TRUE(Near(op.y, 19));  // right under the header
    }
  }

  auto doc = Output(d, "t.pdf");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  pdftest::PdfFile f(*doc);
  EXPECT_NE(f.Text(1).find("Page 1 of 2"), std::string::npos);
  EXPECT_NE(f.Text(2).find("Page 2 of 2"), std::string::npos);
  EXPECT_NE(f.Text(2).find("head 2"), std::string::npos);
}

TEST(DocumentTest, WrapsAtBlanksLineBreaksAndLongWords) {
  Document d('P', "", 80, 100);
  // 22 / 2.1167 is 10.4, so ten characters fit: "three four" just does, "one two three" does not.
  // A longer word is cut at ten, and a cell too narrow for anything still takes one character a
  // line. An empty text gives one empty line, whereas a final line break or blank adds none.
  d.SetFont(Style::kRegular, 10);  // 2.1167 mm a character
  // A 24 mm cell leaves 22 mm: ten characters a line.
  EXPECT_EQ(d.WrapLines(24, "one two three four"), (std::vector<std::string>{"one two", "three four"}));
  EXPECT_EQ(d.WrapLines(24, "abcdefghijklmnop"), (std::vector<std::string>{"abcdefghij", "klmnop"}));
  EXPECT_EQ(d.WrapLines(24, "a\r\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(d.WrapLines(24, ""), (std::vector<std::string>{""}));
  EXPECT_EQ(d.WrapLines(1, "ab"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.WrapLines(24, "abcdefghij "), (std::vector<std::string>{"abcdefghij"}));
}

TEST(DocumentTest, MeasuresTextByTheFacesAdvances) {
  Document d('P', "A4", 0, 0);
  d.SetFont(Style::kRegular, 10);
  const double ch = 0.6 * 10 * kPointMM;
  EXPECT_TRUE(Near(d.TextWidth("abc"), 3 * ch));
  // Ten characters but more bytes, so width must be counted by character and not by byte.
  EXPECT_TRUE(Near(d.TextWidth("₹1,500 − …"), 10 * ch));
  d.SetFont(Style::kBold, 10);
  EXPECT_TRUE(Near(d.TextWidth("Total"), 5 * ch));
}

TEST(DocumentTest, InvalidUTF8IsReplacedBeforeDrawing) {
  Document d('P', "", 80, 40);
  d.AddPage();
  d.Cell(70, 5, "Asha \xff\xfe Rao", "", 1);
  auto doc = Output(d, "bad.pdf");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  pdftest::PdfFile f(*doc);
  const std::string got = f.RawText();
  // The bad bytes become U+FFFD. Text before and after is checked separately, so one mark or two
  // for the two bytes both pass.
  EXPECT_NE(got.find("Asha \xEF\xBF\xBD"), std::string::npos) << got;
  EXPECT_NE(got.find(" Rao"), std::string::npos) << got;
}

TEST(Code128Test, EncodesCodeSetBWithCheckValue) {
  // A: start B (104), 33, check (104 + 33) mod 103 = 34, stop.
  const std::vector<int> a = Code128("A");
  // Start, data and check symbols have six widths each and the stop has seven. Each of the first
  // three spans 11 modules and the stop 13, so the total below is 3 × 11 + 13 = 46.
  ASSERT_EQ(a.size(), 6u * 3 + 7);
  EXPECT_EQ(std::vector<int>(a.begin(), a.begin() + 6), (std::vector<int>{2, 1, 1, 2, 1, 4}));
  EXPECT_EQ(std::vector<int>(a.begin() + 6, a.begin() + 12), (std::vector<int>{1, 1, 1, 3, 2, 3}));
  EXPECT_EQ(std::vector<int>(a.begin() + 12, a.begin() + 18), (std::vector<int>{1, 3, 1, 1, 2, 3}));
  EXPECT_EQ(std::vector<int>(a.end() - 7, a.end()), (std::vector<int>{2, 3, 3, 1, 1, 1, 2}));
  int modules = 0;
  for (int w : a) modules += w;
  EXPECT_EQ(modules, 46);
  // A space is value 0.
  const std::vector<int> sp = Code128(" ");
  EXPECT_EQ(std::vector<int>(sp.begin() + 6, sp.begin() + 12), (std::vector<int>{2, 1, 2, 2, 2, 2}));

  // Empty text, control characters, DEL and non-ASCII cannot be encoded here and give an empty
  // pattern.
  for (const char* bad : {"", "A\tB", "A\nB", "Ré-1", "A\x7f"}) EXPECT_TRUE(Code128(bad).empty()) << bad;
}

TEST(Code128Test, DrawsBarsInsideTheQuietZone) {
  Document d('P', "", 80, 40);
  d.AddPage();
  d.SetXY(7, 8);
  EXPECT_EQ(DrawBarcode(d, "A", 4, 10, 72, 9), 9);
  EXPECT_TRUE(Near(d.X(), 7));
  EXPECT_TRUE(Near(d.Y(), 8));
  EXPECT_EQ(d.FillColor(), kBlack);
  const auto bars = pdftest::BlackRects(d.Pages()[0]);
  ASSERT_EQ(bars.size(), 3u * 3 + 4);
  // Ten quiet modules on each side of the 46 make 66 across the 72 mm, about 1.09 mm each. The
  // first bar thus starts near 14.9 mm.
  const double m = 72.0 / 66;
  EXPECT_TRUE(Near(bars.front()->x, 4 + 10 * m));
  EXPECT_TRUE(Near(bars.front()->w, 2 * m));
  EXPECT_TRUE(Near(bars.back()->w, 2 * m));
  EXPECT_TRUE(Near(bars.back()->x + bars.back()->w, 76 - 10 * m));
  EXPECT_TRUE(Near(bars.back()->h, 9));

  // Text that cannot be encoded returns height 0 and adds no bars, so a caller can tell that
  // nothing was drawn.
  EXPECT_EQ(DrawBarcode(d, "é", 4, 10, 72, 9), 0);
  EXPECT_EQ(pdftest::BlackRects(d.Pages()[0]).size(), bars.size());
}

TEST(Code128Test, EveryPrintableCharacterScans) {
  // Six barcodes of 16 characters carry all of ASCII 32 to 126.
  std::vector<std::string> texts(6);
  // Integer division groups the codes: 32 to 47 go into the first text and 112 to 126 into the
  // last.
  for (int c = 32; c <= 126; ++c) texts[(c - 32) / 16] += static_cast<char>(c);
  Document d('P', "A4", 0, 0);
  d.AddPage();
  for (size_t i = 0; i < texts.size(); ++i) DrawBarcode(d, texts[i], 20, 20 + 40.0 * i, 170, 20);
  auto doc = Output(d, "all.pdf");
  ASSERT_TRUE(doc.ok());
  pdftest::PdfFile f(*doc);
  std::vector<std::string> want;
  for (const auto& t : texts) want.push_back("CODE-128:" + t);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(f.Barcodes(1, 150), want);
}

}  // namespace
}  // namespace corv::pdf
