/*
 * Checks the token slip, a single page 80 mm wide that grows with its content. Tests take
 * SampleSlip or SampleClinic, change the fields in question and then look at the result in one or
 * both of two forms: LayOutSlip's draw ops for fonts, positions and shapes, and TokenSlip's PDF
 * for what the external tools read from it. Clearing pay_link removes the QR code, which several
 * tests do so that its modules or captions don't mix with what they look for. The last test draws
 * slips from several threads at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "oputil.h"
#include "base/text.h"
#include "pdf/layouts.h"
#include "pdf/qr.h"
#include "pdftools.h"
#include "samples.h"

namespace corv::pdf {
namespace {

using domain::Paise;
using pdftest::FindText;
using pdftest::HasText;
using pdftest::Near;

void ExpectSubsetFonts(const pdftest::PdfFile& f) {
  const std::string fonts = f.Fonts();
  EXPECT_NE(fonts.find("+NotoSansMono-Regular"), std::string::npos) << fonts;
  EXPECT_NE(fonts.find("+NotoSansMono-Bold"), std::string::npos) << fonts;
  std::istringstream in(fonts);
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.find("NotoSansMono") == std::string::npos) continue;
    ++rows;
    // pdffonts prints its embedded and subset columns next to each other, so two adjoining "yes"
    // entries mean that both hold.
    EXPECT_NE(line.find(" yes yes "), std::string::npos) << "not an embedded subset: " << line;
  }
  // Regular and bold make at least two rows.
  EXPECT_GE(rows, 2);
  EXPECT_EQ(fonts.find("Helvetica"), std::string::npos);
}

TEST(SlipTest, DrawsEveryBlockOnOnePageFittedToTheContent) {
  const Receipt r = pdftest::SampleSlip();
  auto doc = TokenSlip(r);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->filename, "slip-IN-20260305140700123.pdf");
  pdftest::PdfFile f(*doc);

  auto laid = LayOutSlip(r);
  ASSERT_EQ(laid->Pages().size(), 1u);
  const double height = laid->Pages()[0].height;
  // The page ends 5 mm below the last thing drawn, so the height follows the content.
  EXPECT_TRUE(Near(height, laid->Y() + 5));
  EXPECT_EQ(f.Pages(), 1);
  const auto [w, h] = f.PageSize();
  // 80 mm is 226.77 points.
  EXPECT_NEAR(w, 80 * 72 / 25.4, 0.01);
  EXPECT_NEAR(h, height * 72 / 25.4, 0.01);
  ExpectSubsetFonts(f);

  const std::string text = f.Text();
  for (const char* want : {"SUNRISE CLINIC",
                           "12 Lake Road, Pune",
                           "Ph 020 2345 6789",
                           "TOKEN",
                           "A-023",
                           "Dr. Meera Joshi · Room 4",
                           "Asha Kulkarni, 34 F",
                           "Patient no.",
                           "P-000123",
                           "Bill no.",
                           "IN-20260305140700123",
                           "5 Mar 2026, 14:07",
                           "Consultation - General",
                           "₹500",
                           "Medicine",
                           "Complete blood count ×3",
                           "₹1,051.50",
                           "Fasting not needed",
                           "Discount",
                           "− ₹51",
                           "DUE",
                           "₹1,500.50",
                           "Not a tax invoice · GST exempt",
                           "Scan at lab & procedure room",
                           "Due Rs 1500.50 - scan to pay",
                           "Scan with any UPI app",
                           "Thank you - get well soon"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " missing from\n" << text;
  }
  // The note prints only on a credit note (with a heading).
  EXPECT_EQ(text.find("Please pay at the desk"), std::string::npos);

  // The list comes sorted, which puts the token's CODE-128 before the QR code. The QR text must
  // equal the link character for character, since a payment app reads the amount from it.
  EXPECT_EQ(f.Barcodes(1, 300), (std::vector<std::string>{"CODE-128:A-023", "QR-Code:" + r.pay_link}));
}

TEST(SlipTest, TotalLabelFollowsNoteModeAndTotalLabel) {
  struct Case {
    const char* mode;
    const char* note;
    const char* total_label;
    const char* want;
  } cases[] = {
      {"", "", "", "PAID"},
      {"cash", "", "", "PAID (Cash)"},
      {"account", "", "", "PAID (On account)"},
      {"upi", "Pay at the desk", "", "DUE"},
      {"cash", "Refund of overcharge", "REFUNDED (Cash)", "REFUNDED (Cash)"},
  };
  // A total_label wins over the rest, as the last case shows with a note present. Without one, an
  // empty note gives "PAID" with the mode's name in brackets, or bare when the mode is empty, and
  // the upi case with a note gives "DUE".
  for (const Case& c : cases) {
    Receipt r = pdftest::SampleSlip();
    r.mode = c.mode;
    r.note = c.note;
    r.total_label = c.total_label;
    auto d = LayOutSlip(r);
    const DrawOp* label = FindText(d->Pages()[0], c.want);
    ASSERT_NE(label, nullptr) << c.want;
    EXPECT_EQ(label->style, Style::kBold);
    EXPECT_EQ(label->size, 9);
  }
}

TEST(SlipTest, CreditNoteHeadingPrintsTheNoteLines) {
  Receipt r = pdftest::SampleSlip();
  r.heading = "CREDIT NOTE";
  r.number_label = "Credit note no.";
  r.total_label = "REFUNDED (Cash)";
  // The line break splits the note into two texts, each looked up as an op of its own below.
  r.note = "Reason: charged twice\nAgainst IN-20260305140700123";
  r.pay_link.clear();
  auto d = LayOutSlip(r);
  const Page& p = d->Pages()[0];
  EXPECT_NE(FindText(p, "CREDIT NOTE"), nullptr);
  EXPECT_NE(FindText(p, "Credit note no."), nullptr);
  EXPECT_NE(FindText(p, "Reason: charged twice"), nullptr);
  EXPECT_NE(FindText(p, "Against IN-20260305140700123"), nullptr);
  EXPECT_EQ(FindText(p, "Scan with any UPI app"), nullptr);
}

TEST(SlipTest, WithoutLinesKeepsTheRuleButNoTotal) {
  Receipt r = pdftest::SampleClinic();
  r.patient_name = "Asha Kulkarni";
  // Because the subtitle already contains the phone number, no separate "Ph" line may follow; the
  // loop over the texts checks that.
  r.subtitle = "12 Lake Road, Pune · 020 2345 6789";  // holds the phone
  auto d = LayOutSlip(r);
  const Page& p = d->Pages()[0];
  int rules = 0;
  for (const auto& op : p.ops) rules += op.kind == DrawOp::kLine;
  EXPECT_EQ(rules, 2);  // under the head, and where the lines would end
  for (const auto* op : pdftest::TextOps(p)) {
    EXPECT_EQ(op->text.rfind("PAID", 0), std::string::npos);
    EXPECT_EQ(op->text.rfind("Ph ", 0), std::string::npos);
  }
  // Without a token there is no barcode, and without a pay link no QR code, so nothing black is
  // filled.
  EXPECT_TRUE(pdftest::BlackRects(p).empty());
  // An empty number takes the fallback word that Safe gives for empty text.
  EXPECT_EQ(SlipFilename(r), "slip-receipt.pdf");
}

TEST(SlipTest, ALongAddressWrapsWithinTheRollOnEveryKindOfSlip) {
  const std::string address =
      "No. 14, 2nd Main, 3rd Cross, Jayanagar 4th Block, Bengaluru 560011 \xC2\xB7 Ph 080 2661 2345";
  Receipt token = pdftest::SampleClinic();
  token.token = "A-7";
  token.patient_name = "Asha Kulkarni";
  Receipt bill = pdftest::SampleSlip();
  bill.pay_link.clear();
  Receipt credit = pdftest::SampleSlip();
  credit.heading = "CREDIT NOTE";
  credit.total_label = "REFUNDED (Cash)";
  credit.pay_link.clear();
  // The three records differ in what follows the head: a slip with no lines, a bill, and a credit
  // note with its own heading.
  for (Receipt* r : {&token, &bill, &credit}) {
    r->subtitle = address;
    r->phone = "080 2661 2345";
    auto doc = TokenSlip(*r);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    // Words joins the text with single blanks, so an address wrapped over several lines is found
    // as one phrase. A cut address would fail here.
    const std::string text = pdftest::Words(*doc);
    EXPECT_NE(text.find(address), std::string::npos) << text;
    auto d = LayOutSlip(*r);
    for (const auto* op : pdftest::TextOps(d->Pages()[0])) {
      // Each text is measured in the font it was drawn with; the font left set after layout would
      // give wrong widths for the others.
      d->SetFont(op->style, op->size);
      const double w = d->TextWidth(op->text);
      // The op stores its cell, not where the ink starts, so the left edge depends on the
      // alignment: centred text splits the spare width, right-aligned text ends kCellInset before
      // the cell's edge, and the rest starts kCellInset inside it.
      const double left = op->align == 'C'   ? op->x + (op->w - w) / 2
                          : op->align == 'R' ? op->x + op->w - kCellInset - w
                                             : op->x + kCellInset;
      // The roll is 80 mm wide with 4 mm kept free at both sides, so text must lie between 4 and
      // 76.
      EXPECT_GE(left, 4 - 0.01) << op->text;
      EXPECT_LE(left + w, 76 + 0.01) << op->text;
    }
  }
}

// An item's name too long for its column wraps under itself beside its
// amount, its count after the last word; nothing is cut or overprinted.
TEST(SlipTest, LongItemNamesWrapBesideTheirAmounts) {
  Receipt r = pdftest::SampleSlip();
  r.pay_link.clear();
  r.lines[0].description = "Wound cleaning & debridement of the left forearm under local anaesthesia";
  r.lines[1].description = "Complete blood count with peripheral smear examination";
  auto doc = TokenSlip(r);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  pdftest::PdfFile f(*doc);
  const auto words = f.Words(1);
  EXPECT_EQ(pdftest::Overprints(words), std::vector<std::string>{});
  EXPECT_EQ(f.Text().find("\xE2\x80\xA6"), std::string::npos) << f.Text();
  const std::string rupee = "\xE2\x82\xB9", times = "\xC3\x97";
  // The name column is 0.62 of the 72 mm between the margins, 44.64 mm, and so ends at 48.64.
  pdftest::ExpectWithin(words, r.lines[0].description, 4, 4 + 0.62 * 72);
  pdftest::ExpectWithin(words, r.lines[1].description + " " + times + "3", 4, 4 + 0.62 * 72);
  // Each amount stands beside its name's first line.
  const std::string text = f.Text();
  // pdftotext -layout writes line by line, so an amount that comes after the name's first words
  // and before its wrapped rest stands on the first line.
  EXPECT_LT(text.find("Wound cleaning & debridement"), text.find(rupee + "500")) << text;
  EXPECT_LT(text.find(rupee + "500"), text.find("of the left forearm")) << text;
}

// A medicine's count keeps its unit on its own line however its name
// wraps: "×1 capsule" is never split into "×1" and "capsule".
TEST(SlipTest, ACountKeepsItsUnitOnItsLine) {
  const std::string times = "\xC3\x97";
  const std::vector<std::string> words = {"Amoxicillin", "and", "potassium", "clavulanate", "625", "mg",
                                          "dispersible", "capsules", "for", "children"};
  // The name grows by one word a turn, from one to ten, so its last line ends at different places
  // and the count meets the column's edge in different ways.
  for (size_t n = 1; n <= words.size(); ++n) {
    std::vector<std::string> name(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n));
    Receipt r = pdftest::SampleSlip();
    r.pay_link.clear();
    r.lines.resize(1);
    r.lines[0].description = text::Join(name, " ");
    r.lines[0].qty = 12;
    // counted replaces the bare number in print: "×12 capsules" instead of "×12".
    r.lines[0].counted = "12 capsules";
    SCOPED_TRACE(r.lines[0].description);
    auto doc = TokenSlip(r);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    pdftest::PdfFile f(*doc);
    const auto boxes = f.Words(1);
    const auto count = std::find_if(boxes.begin(), boxes.end(), [&](const pdftest::WordBox& w) {
      return w.text == times + "12";
    });
    ASSERT_NE(count, boxes.end()) << f.Text();
    // Guards the next lines, which read the word after the count.
    ASSERT_NE(count + 1, boxes.end());
    EXPECT_EQ((count + 1)->text, "capsules") << f.Text();
    // Equal tops, within half a point, mean that both words are on one line.
    EXPECT_NEAR((count + 1)->y_min, count->y_min, 0.5) << f.Text();
    EXPECT_EQ(pdftest::Overprints(boxes), std::vector<std::string>{});
  }
}

// "₹3,140.50" read back as paise; -1 when the text holds no amount.
int64_t PaiseIn(const std::string& text) {
  const std::string rupee = "\xE2\x82\xB9";
  // The last rupee sign is used, so an amount at the end of a row is found even if the name before
  // it holds one. A minus before the sign is not read: "− ₹51" gives 5100.
  const size_t at = text.rfind(rupee);
  if (at == std::string::npos) return -1;
  // decimals is -1 until the point is met and then counts the digits after it. Digits past the
  // second are dropped.
  int64_t rupees = 0, paise = 0, decimals = -1;
  for (size_t i = at + rupee.size(); i < text.size(); ++i) {
    const char c = text[i];
    if (c == ',') continue;
    if (c == '.' && decimals < 0) {
      decimals = 0;
      continue;
    }
    if (c < '0' || c > '9') break;
    if (decimals < 0) {
      rupees = rupees * 10 + (c - '0');
    } else if (decimals++ < 2) {
      paise = paise * 10 + (c - '0');
    }
  }
  // A single decimal means tens of paise: "₹1.5" is 100 + 50 = 150. "₹3,140.50" gives 3140 * 100 +
  // 50 = 314050.
  return rupees * 100 + (decimals == 1 ? paise * 10 : paise);
}

// A bill whose discount was spread over its lines prints each line before
// its share, so that anyone adding the slip up gets the total paid.
TEST(SlipTest, LinesLessTheDiscountComeToThePaidTotal) {
  // In both cases the lines come to 314000 before the discount and 300000 after it. The second has
  // a line whose share takes its whole price, so its amount is 0 and the slip must still print
  // ₹100 for it.
  struct Case {
    const char* name;
    std::vector<Line> lines;
    int64_t discount;
  } cases[] = {
      {"a discount spread over two lines",
       {{.description = "Consultation", .qty = 1, .unit_price = Paise(200000), .discount = Paise(8917),
         .amount = Paise(191083)},
        {.description = "Lipid profile", .qty = 2, .unit_price = Paise(57000), .discount = Paise(5083),
         .amount = Paise(108917)}},
       14000},
      {"a discount larger than one line",
       {{.description = "Dressing", .qty = 1, .unit_price = Paise(10000), .discount = Paise(10000),
         .amount = Paise(0)},
        {.description = "X-ray chest", .qty = 1, .unit_price = Paise(304000), .discount = Paise(4000),
         .amount = Paise(300000)}},
       14000},
  };
  for (const Case& c : cases) {
    Receipt r = pdftest::SampleSlip();
    r.pay_link.clear();
    // The sample's note would make the total "DUE", and the search for "PAID (Cash)" below would
    // find nothing.
    r.note.clear();
    r.mode = "cash";
    r.lines = c.lines;
    int64_t subtotal = 0, total = 0;
    for (const Line& l : c.lines) {
      subtotal += l.unit_price.value() * l.qty;
      total += l.amount.value();
    }
    r.subtotal = Paise(subtotal);
    r.discount = Paise(c.discount);
    r.total = Paise(total);
    // Checks the case's own numbers first, so that a failure further down points at the slip.
    ASSERT_EQ(subtotal - c.discount, total) << c.name;
    auto doc = TokenSlip(r);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    pdftest::PdfFile f(*doc);
    std::istringstream text(f.Text());
    // discount and paid start at -1, so a row missing from the slip fails the comparison instead
    // of passing as 0.
    int64_t lines = 0, discount = -1, paid = -1;
    std::string row;
    while (std::getline(text, row)) {
      for (const Line& l : c.lines) {
        // A row counts as a line if it holds the whole description, so the names in the cases must
        // be short enough not to wrap.
        if (row.find(l.description) != std::string::npos) lines += PaiseIn(row);
      }
      if (row.find("Discount") != std::string::npos) discount = PaiseIn(row);
      if (row.find("PAID (Cash)") != std::string::npos) paid = PaiseIn(row);
    }
    EXPECT_EQ(discount, c.discount) << c.name << "\n" << f.Text();
    EXPECT_EQ(paid, total) << c.name << "\n" << f.Text();
    // In the first case the slip shows 2,000 and 1,140; less 140 that is 3,000, the amount paid.
    EXPECT_EQ(lines - discount, paid) << c.name << "\n" << f.Text();
  }
}

TEST(SlipTest, TokenBarcodeOnlyForCode128Text) {
  for (const auto& [token, barcode] : std::vector<std::pair<std::string, bool>>{
           {"A-023", true}, {"B 7", true}, {"Á-1", false}, {"A\t1", false}}) {
    Receipt r = pdftest::SampleSlip();
    r.token = token;
    // The QR code is made of black rectangles too; with it gone, those left belong to the barcode.
    r.pay_link.clear();
    auto d = LayOutSlip(r);
    const Page& p = d->Pages()[0];
    EXPECT_EQ(!pdftest::BlackRects(p).empty(), barcode) << token;
    // The caption comes and goes with the barcode, so nobody is told to scan something that isn't
    // there.
    EXPECT_EQ(FindText(p, "Scan at lab & procedure room") != nullptr, barcode) << token;
    EXPECT_NE(FindText(p, token), nullptr) << token;  // the token block still prints it
  }
}

TEST(SlipTest, QRModulesFillAThirtyMillimetreSquare) {
  const Receipt r = pdftest::SampleSlip();
  const auto qr = QRModules(r.pay_link);
  ASSERT_FALSE(qr.empty());
  ASSERT_EQ(qr.size(), qr[0].size());
  auto d = LayOutSlip(r);
  const Page& p = d->Pages()[0];
  const DrawOp* note = FindText(p, r.pay_note);
  ASSERT_NE(note, nullptr);
  const double n = static_cast<double>(qr.size());
  // The square includes a blank border four modules wide on each side, hence n + 8. For 37
  // modules, one is 30 / 45 = 0.667 mm and the first dark one starts 2.67 mm inside the square.
  const double w = 30 / (n + 8);
  // The top-left module is the finder pattern's corner, dark.
  ASSERT_TRUE(qr[0][0]);
  bool found = false;
  for (const auto* op : pdftest::BlackRects(p)) {
    // The square is centred on the 80 mm roll, so it starts at (80 - 30) / 2 = 25. Looking below
    // the note keeps the token's barcode bars out of the match.
    if (Near(op->x, 25 + 4 * w) && Near(op->w, w) && op->y > note->y) {
      found = true;
      break;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(QRModules("").empty());
  EXPECT_TRUE(QRModules(std::string(8000, 'x')).empty());  // more than any version holds
}

TEST(SlipTest, HundredAndFiftyLinesStayOnePage) {
  Receipt r = pdftest::SampleSlip();
  r.lines.assign(150, Line{.description = "Dressing, small", .qty = 1, .amount = Paise(10000)});
  auto doc = TokenSlip(r);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  pdftest::PdfFile f(*doc);
  EXPECT_EQ(f.Pages(), 1);
  auto d = LayOutSlip(r);
  EXPECT_GT(d->Y(), 400);  // longer than the measuring page
  // The PDF's page must have the grown height too, again 5 mm below the last thing drawn.
  EXPECT_NEAR(f.PageSize().second, (d->Y() + 5) * 72 / 25.4, 0.01);
  EXPECT_NE(f.Text().find("Scan with any UPI app"), std::string::npos);
}

TEST(SlipTest, SlipsDrawnAtTheSameTime) {
  std::vector<std::thread> threads;
  // One int for each thread: the threads write to different elements, so they need no lock. The
  // vector must not be resized while they run.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &ok] {
      for (int i = 0; i < 4; ++i) {
        Receipt r = pdftest::SampleSlip();
        r.number = "IN-" + std::to_string(t) + "-" + std::to_string(i);
        auto doc = TokenSlip(r);
        // Results are counted here and compared after the joins, so the assertion runs on the main
        // thread. A slip counts if it succeeds and its body starts with the PDF header.
        if (doc.ok() && doc->body.rfind("%PDF-", 0) == 0) ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(8, 4));
}

}  // namespace
}  // namespace corv::pdf
