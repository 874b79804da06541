/*
 * Checks the register sheet, a landscape A4 table with a repeated head, totals, a summary and
 * signature lines. SampleRegister supplies the records, which a test may alter before laying them
 * out. RegisterSheet gives the finished PDF for questions about text, fonts and pages, while
 * LayOutRegister gives the draw ops for exact positions, fills and lines. Measures on the ops are
 * in millimetres: the table starts at 12 and is 273 wide.
 */
#include <gtest/gtest.h>

#include "oputil.h"
#include "pdf/layouts.h"
#include "pdftools.h"
#include "samples.h"

namespace corv::pdf {
namespace {

using pdftest::FindText;
using pdftest::Near;
using pdftest::Squash;

// The fill rectangles of the table's rows on a page, top to bottom.
std::vector<const DrawOp*> RowFills(const Page& p) {
  std::vector<const DrawOp*> out;
  for (const auto& op : p.ops) {
    // Cells are recognised by the 5 mm height of a plain row. The 6.4 mm totals cells and rows
    // grown by wrapping are therefore not in the result.
    if (op.kind == DrawOp::kRect && op.fill && Near(op.h, 5)) out.push_back(&op);
  }
  return out;
}

std::vector<std::pair<double, double>> SignatureLines(const Document& d) {
  std::vector<std::pair<double, double>> out;
  for (const auto& op : d.Pages().back().ops) {
    if (op.kind == DrawOp::kLine && op.stroke_color == kMuted && Near(op.line_width, 0.25)) {
      out.emplace_back(op.x, op.w);
    }
  }
  return out;
}

TEST(RegisterTest, ThirtyOneRowsRunOntoASecondPageUnderTheRepeatedHead) {
  // One row more than a page holds: thirty stay on the first page, and the last goes to the second
  // with the totals and signatures.
  const Register reg = pdftest::SampleRegister(31);
  auto doc = RegisterSheet(reg);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->filename, "op-register-5-Mar,-2026.pdf");
  pdftest::PdfFile f(*doc);
  ASSERT_EQ(f.Pages(), 2);
  const auto [w, h] = f.PageSize();
  // A4 on its side in points: 297 mm is 841.89 and 210 mm is 595.276.
  EXPECT_NEAR(w, 841.89, 0.01);
  EXPECT_NEAR(h, 595.276, 0.01);
  EXPECT_NE(f.Fonts().find("+NotoSansMono-Bold"), std::string::npos);

  for (int page : {1, 2}) {
    const std::string text = Squash(f.Text(page));
    for (const std::string& want :
         {std::string("OP REGISTER"), std::string("5 Mar, 2026"), std::string("Clinic Reg. MH/PN/2211"),
          std::string("System-generated on 5 Mar 2026, 14:07 by Ravi"), std::string("Visits by token"),
          std::string("TOKEN PATIENT AGE/SEX DOCTOR MODE AMOUNT"),
          "Page " + std::to_string(page) + " of 2"}) {
      EXPECT_NE(text.find(want), std::string::npos) << want << " missing from page " << page << "\n" << text;
    }
  }
  const std::string one = Squash(f.Text(1)), two = Squash(f.Text(2));
  EXPECT_NE(one.find("A-30 Patient number 30 34 F Dr. Meera Joshi Cash 500.00"), std::string::npos) << one;
  EXPECT_EQ(one.find("Patient number 31"), std::string::npos);
  EXPECT_NE(two.find("A-31 Patient number 31"), std::string::npos);
  // 31 rows at 500.00 make 15,500.00.
  EXPECT_NE(two.find("Total 15,500.00"), std::string::npos);
  EXPECT_NE(two.find("31 visits · ₹15,500 collected"), std::string::npos);
  EXPECT_NE(two.find("Prepared by"), std::string::npos);

  auto d = LayOutRegister(reg);
  ASSERT_EQ(d->Pages().size(), 2u);
  for (const Page& p : d->Pages()) {
    const auto fills = RowFills(p);
    ASSERT_FALSE(fills.empty());
    // Rows start at the same height on both pages, which holds only if the second page repeats the
    // head at its full size.
    EXPECT_TRUE(Near(fills.front()->y, 41.6));
  }
  EXPECT_EQ(RowFills(d->Pages()[0]).size(), 30u * 6);
}

TEST(RegisterTest, EverySecondRowIsShaded) {
  auto d = LayOutRegister(pdftest::SampleRegister(4));
  const auto fills = RowFills(d->Pages()[0]);
  ASSERT_EQ(fills.size(), 4u * 6);
  for (size_t i = 0; i < fills.size(); ++i) {
    // Fills come row by row, six to a row, so i / 6 is the row: fills 0-5 are row 0, white, and
    // 6-11 are row 1, shaded.
    EXPECT_EQ(fills[i]->fill_color, (i / 6) % 2 == 1 ? kZebra : kWhite) << i;
  }
}

TEST(RegisterTest, CellsAreFittedToTheirColumns) {
  Register reg = pdftest::SampleRegister(1);
  reg.rows[0] = {"A-1-LONG-TOKEN-TEXT", "Asha\nKulkarni"};  // a short row
  auto d = LayOutRegister(reg);
  const Page& p = d->Pages()[0];
  // The token column is 0.08 of 273 mm, or 21.84 mm, which at the table's size holds 13
  // characters: twelve of the text and "…".
  EXPECT_NE(FindText(p, "A-1-LONG-TOK…"), nullptr);
  EXPECT_NE(FindText(p, "Asha Kulkarni"), nullptr);
  EXPECT_EQ(RowFills(p).size(), 6u);  // the missing cells are still drawn
}

// A column that wraps prints its text whole over as many lines as it
// takes, the row growing under every column; the others are still fitted.
TEST(RegisterTest, AWrappingColumnPrintsItsTextWhole) {
  Register reg = pdftest::SampleRegister(2);
  reg.columns[3].wrap = true;  // Doctor, 0.22 of the width
  const std::string doctor = "Dr. Venkataraghavan Subramaniam Iyer, MS (Ortho), DNB, Consultant Surgeon";
  reg.rows[0][3] = doctor;
  reg.rows[0][1] = "A patient whose name is far too long for the patient column of this register";
  auto d = LayOutRegister(reg);
  const Page& p = d->Pages()[0];
  std::vector<const DrawOp*> tall;
  for (const auto& op : p.ops) {
    // 6.5 lies above both the plain row's 5 mm and the totals' 6.4 mm, so just the grown row's
    // cells pass.
    if (op.kind == DrawOp::kRect && op.fill && op.h > 6.5) tall.push_back(&op);
  }
  ASSERT_EQ(tall.size(), reg.columns.size());  // one grown row, every cell filled
  const double grown = tall[0]->h;
  auto doc = RegisterSheet(reg);
  ASSERT_TRUE(doc.ok());
  pdftest::PdfFile f(*doc);
  const auto words = f.Words(1);
  EXPECT_EQ(pdftest::Overprints(words), std::vector<std::string>{});
  // Doctor follows three columns: 12 + 0.48 * 273 is 143.04 mm, and the column ends 60.06 mm
  // further on, at 203.1.
  const double left = 12 + (0.08 + 0.30 + 0.10) * 273;
  pdftest::ExpectWithin(words, doctor, left, left + 0.22 * 273);
  const std::string ellipsis = "\xE2\x80\xA6";
  bool fitted = false;
  for (const auto* op : pdftest::TextOps(p)) {
    fitted = fitted || (op->text.rfind("A patient whose", 0) == 0 && op->text.ends_with(ellipsis));
  }
  EXPECT_TRUE(fitted) << "the patient column is still fitted";
  // The next row starts under the grown one.
  const auto fills = RowFills(p);
  // RowFills skips the grown row because of its height, so its first entry belongs to the second
  // row.
  ASSERT_FALSE(fills.empty());
  EXPECT_TRUE(Near(fills[0]->y, tall[0]->y + grown)) << fills[0]->y << " " << tall[0]->y;
}

TEST(RegisterTest, ShortTotalsStillFillEveryColumn) {
  Register reg = pdftest::SampleRegister(2);
  reg.totals = {"", "Total"};
  auto d = LayOutRegister(reg);
  int cells = 0, tops = 0;
  for (const auto& op : d->Pages()[0].ops) {
    // The first row starts at 41.6 mm, so y > 45 leaves out the table's head. Two rows of 5 mm put
    // the totals at 51.6.
    if (op.kind == DrawOp::kRect && op.fill && Near(op.h, 6.4) && op.y > 45) ++cells;
    if (op.kind == DrawOp::kLine && op.stroke_color == kAccent && Near(op.line_width, 0.4) && op.y > 45)
      ++tops;
  }
  EXPECT_EQ(cells, 6);
  EXPECT_EQ(tops, 6);
}

TEST(RegisterTest, WithoutRowsPrintsTheEmptyTextAndNoTotals) {
  Register reg = pdftest::SampleRegister(0);
  auto doc = RegisterSheet(reg);
  ASSERT_TRUE(doc.ok());
  pdftest::PdfFile f(*doc);
  const std::string text = f.Text();
  EXPECT_NE(text.find("No visits on this day"), std::string::npos);
  // The sample still carries totals when it has no rows; the layout has to leave them out, while
  // the summary and signatures stay.
  EXPECT_EQ(text.find("15,500.00"), std::string::npos);
  EXPECT_NE(text.find("31 visits"), std::string::npos);
  EXPECT_NE(text.find("Verified by"), std::string::npos);
  auto d = LayOutRegister(reg);
  const DrawOp* empty = FindText(d->Pages()[0], "No visits on this day");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->align, 'C');
  EXPECT_TRUE(Near(empty->x, 12));
  EXPECT_TRUE(Near(empty->w, 273));
}

TEST(RegisterTest, SignatureLinesSpanTheTable) {
  struct Case {
    std::vector<std::string> captions;
    std::vector<std::pair<double, double>> lines;
  } cases[] = {
      {{"Checked"}, {{223, 285}}},
      {{"Prepared by", "Verified by"}, {{12, 74}, {223, 285}}},
      {{"A", "B", "C"}, {{12, 74}, {117.5, 179.5}, {223, 285}}},
  };
  // Lines are 62 mm long. A single one stands at the right edge, 285; two take both edges; three
  // share the rest evenly: 273 - 3 * 62 leaves 87, so 43.5 between lines and the middle one starts
  // at 12 + 62 + 43.5 = 117.5.
  for (const Case& c : cases) {
    Register reg = pdftest::SampleRegister(3);
    reg.signatures = c.captions;
    auto d = LayOutRegister(reg);
    const auto got = SignatureLines(*d);
    ASSERT_EQ(got.size(), c.lines.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(Near(got[i].first, c.lines[i].first)) << got[i].first;
      EXPECT_TRUE(Near(got[i].second, c.lines[i].second)) << got[i].second;
    }
  }
}

TEST(RegisterTest, SignaturesNearThePageFootMoveWithTheirCaptions) {
  // 27 rows end at 176.6; after the totals and the summary the lines would
  // fall at 202.5, past the page's foot (196), and their captions would
  // break to the next page without them.
  Register reg = pdftest::SampleRegister(27);
  auto d = LayOutRegister(reg);
  ASSERT_EQ(d->Pages().size(), 2u);
  const Page& last = d->Pages().back();
  EXPECT_NE(FindText(last, "Prepared by"), nullptr);
  for (const auto& op : last.ops) {
    if (op.kind == DrawOp::kLine && op.stroke_color == kMuted) {
      EXPECT_LT(op.y, 196);
    }
  }
  // The first page must hold no signature line at all, or a line would be parted from its caption.
  for (const auto& op : d->Pages()[0].ops)
    EXPECT_FALSE(op.kind == DrawOp::kLine && op.stroke_color == kMuted);
}

TEST(RegisterTest, ThreePages) {
  // At thirty rows a page, 75 rows fill two pages and leave fifteen for the third.
  auto doc = RegisterSheet(pdftest::SampleRegister(75));
  ASSERT_TRUE(doc.ok());
  pdftest::PdfFile f(*doc);
  ASSERT_EQ(f.Pages(), 3);
  EXPECT_NE(f.Text(3).find("Page 3 of 3"), std::string::npos);
  EXPECT_NE(f.Text(3).find("Patient number 75"), std::string::npos);
}

}  // namespace
}  // namespace corv::pdf
