/*
 * Checks the A4 bill at two levels: A4Bill makes the finished PDF, whose text, fonts, word
 * positions and barcodes are read back, while LayOutA4Bill gives the draw operations, with exact
 * positions and styles. Each test starts from a sample service bill or tax invoice and changes
 * just the fields it is about. The receipt's own data decides which of the two kinds is printed,
 * so several tests check what must be absent as well as what must appear.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "oputil.h"
#include "pdf/layouts.h"
#include "pdftools.h"
#include "samples.h"

namespace corv::pdf {
namespace {

using domain::Paise;
using pdftest::FindText;
using pdftest::Near;
using pdftest::Squash;

// Each string is looked for anywhere in the text, so order is not checked, and a short one such as
// "BILL" is also met inside a longer word. EXPECT rather than ASSERT lets one run report every
// missing string.
void ExpectAll(const std::string& text, std::initializer_list<const char*> wants) {
  for (const char* want : wants)
    EXPECT_NE(text.find(want), std::string::npos) << want << " missing from\n" << text;
}

// The subtotal is taken before line discounts: 500.00 + 2 × 600.00 = 1,700.00, though the second
// line prints 1,100.00 after its own 100.00 off. Less 199.50 this gives the 1,500.50 paid, which
// the words must repeat.
TEST(A4BillTest, ServiceBillPrintsPartiesLinesTotalsAndWords) {
  const Receipt r = pdftest::SampleServiceBill();
  auto doc = A4Bill(r);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->filename, "IN-20260305140700123.pdf");
  pdftest::PdfFile f(*doc);
  const auto [w, h] = f.PageSize();
  // A4 in points: 210 mm × 72 / 25.4 = 595.276 and 297 mm × 72 / 25.4 = 841.89.
  EXPECT_NEAR(w, 595.276, 0.01);
  EXPECT_NEAR(h, 841.89, 0.01);
  // A plus sign before a font name in a PDF follows the tag of an embedded subset, so this shows
  // the face travels with the file.
  EXPECT_NE(f.Fonts().find("+NotoSansMono-Regular"), std::string::npos);

  const std::string text = Squash(f.Text());
  ExpectAll(text, {"SUNRISE CLINIC",
                   "BILL",
                   "12 Lake Road, Pune · Ph 020 2345 6789",
                   "Clinic Reg. MH/PN/2211",
                   "5 Mar 2026, 14:07",
                   "Asha Kulkarni",
                   "34 years · Female · P-000123",
                   "4 Hill View, Kothrud",
                   "Ph 98220 12345",
                   "Token A-023",
                   "Consulting: Dr. Meera Joshi",
                   "MBBS, MD · MMC 55120",
                   "# PARTICULARS QTY RATE DISCOUNT AMOUNT",
                   "1 Consultation - General Medicine 1 500.00 — 500.00",
                   "2 Health check - basic 2 600.00 100.00 1,100.00",
                   "Includes CBC, lipid profile and fasting sugar",
                   "Subtotal 1,700.00",
                   "Discount — Senior citizen − 199.50",
                   "Total paid (Cash) ₹1,500.50",
                   "Rupees one thousand five hundred and fifty paise only",
                   "Healthcare services and diagnostics are exempt from GST. This is not a tax invoice.",
                   "Collected by Ravi",
                   "Signature & clinic stamp",
                   "Thank you - get well soon",
                   "Page 1 of 1"});
  EXPECT_EQ(text.find("TAX SUMMARY"), std::string::npos);
  // The barcode is decoded from the page and must hold the same patient number that is printed
  // beside the age.
  EXPECT_EQ(f.Barcodes(1, 300), std::vector<std::string>{"CODE-128:P-000123"});
}

TEST(A4BillTest, TaxInvoiceSplitsGSTByRate) {
  const Receipt r = pdftest::SampleTaxInvoice();
  auto doc = A4Bill(r);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  pdftest::PdfFile f(*doc);
  const std::string text = Squash(f.Text());
  ExpectAll(
      text,
      {"TAX INVOICE", "GSTIN 27ABCDE1234F1Z5", "# MEDICINE HSN BATCH EXP QTY MRP TAXABLE GST AMOUNT",
       "1 Paracetamol 650 mg tablet 3004 B2291 2027-08 1 ₹56.00 ₹50.00 12% ₹6.00 ₹56.00\n strip of 15\n",
       "4 Zinc syrup 3004 B2291 2027-08 1 ₹102.50 ₹100.00 2.5% ₹2.50 ₹102.50", "TAX SUMMARY",
       "RATE TAXABLE CGST SGST", "12% ₹89.29 ₹5.36 ₹5.35", "5% ₹20.00 ₹0.50 ₹0.50",
       "2.5% ₹100.00 ₹1.25 ₹1.25", "Total ₹209.29 ₹7.11 ₹7.10", "Subtotal 223.50",
       "Total paid (Card) ₹223.50", "Rupees two hundred and twenty-three and fifty paise only",
       "MRP is inclusive of all taxes. Goods once sold are not returnable except as permitted by law."});
  // Rates in the order they first occur; 12 % once.
  EXPECT_LT(text.find("12% ₹89.29"), text.find("5% ₹20.00"));
  // The taxable amount is part of the search because a bare "5%" would also match inside "2.5%".
  EXPECT_LT(text.find("5% ₹20.00"), text.find("2.5% ₹100.00"));
  EXPECT_EQ(text.find("Clinic Reg."), std::string::npos);
  // The sample's line details contain these words. A tax invoice leaves them out, while the same
  // receipt laid out as a service bill prints them, as the next test checks.
  EXPECT_EQ(text.find("not printed here"), std::string::npos);
  EXPECT_EQ(text.find("Discount"), std::string::npos);
}

// Either condition is enough by itself: gstless keeps its taxed lines but has no GSTIN, and
// untaxed keeps its GSTIN but has a zero rate on every line.
TEST(A4BillTest, WithoutGSTINOrTaxedLinesItIsAServiceBill) {
  Receipt gstless = pdftest::SampleTaxInvoice();
  gstless.gstin.clear();  // the caller clears it when no line carries GST
  Receipt untaxed = pdftest::SampleTaxInvoice();
  for (Line& l : untaxed.lines) l.gst_rate_bp = 0;
  for (const Receipt& r : {gstless, untaxed}) {
    auto d = LayOutA4Bill(r);
    // PARTICULARS heads the service bill's table, where a tax invoice has MEDICINE, so it tells
    // which layout was chosen.
    EXPECT_NE(FindText(d->Pages()[0], "PARTICULARS"), nullptr);
    EXPECT_EQ(FindText(d->Pages()[0], "TAX SUMMARY"), nullptr);
    EXPECT_NE(FindText(d->Pages()[0], "not printed here"), nullptr);  // details print here
  }
  // The registration line, which a tax invoice omits, comes back as well.
  auto d = LayOutA4Bill(gstless);
  EXPECT_NE(FindText(d->Pages()[0], "Clinic Reg. MH/PN/2211"), nullptr);
}

// The cases fix an order of precedence. A total_label is printed as given, even with a note and a
// mode present; failing that, a note turns the label into "Total due", even in cash mode;
// otherwise it is "Total paid", with the mode in brackets when there is one.
TEST(A4BillTest, TotalLabel) {
  struct Case {
    const char* mode;
    const char* note;
    const char* total_label;
    const char* want;
  } cases[] = {{"", "", "", "Total paid"},
               {"upi", "", "", "Total paid (UPI)"},
               {"cash", "To be paid at discharge", "", "Total due"},
               {"cash", "Reason: duplicate", "Refunded (Cash)", "Refunded (Cash)"}};
  for (const Case& c : cases) {
    Receipt r = pdftest::SampleServiceBill();
    r.mode = c.mode;
    r.note = c.note;
    r.total_label = c.total_label;
    auto d = LayOutA4Bill(r);
    const DrawOp* op = FindText(d->Pages()[0], c.want);
    ASSERT_NE(op, nullptr) << c.want;
    EXPECT_EQ(op->style, Style::kBold);
    EXPECT_EQ(op->size, 11);
    // Tests for an empty string, not a null pointer. A note that changes the label must also be
    // printed itself.
    if (*c.note != 0) {
      EXPECT_NE(FindText(d->Pages()[0], c.note), nullptr);
    }
  }
}

TEST(A4BillTest, EmptySubtitleStillTakesItsLine) {
  Receipt with = pdftest::SampleServiceBill();
  Receipt without = with;
  // Address and phone share one printed line, joined by a dot, so both must be cleared to leave
  // that line empty. The registration line below must then stay at the same height.
  without.subtitle.clear();
  without.phone.clear();
  auto a = LayOutA4Bill(with);
  auto b = LayOutA4Bill(without);
  const DrawOp* ra = FindText(a->Pages()[0], "Clinic Reg. MH/PN/2211");
  const DrawOp* rb = FindText(b->Pages()[0], "Clinic Reg. MH/PN/2211");
  ASSERT_NE(ra, nullptr);
  ASSERT_NE(rb, nullptr);
  EXPECT_TRUE(Near(ra->y, rb->y));
}

// A hundred-character clinic address, a long clinic name, a long patient
// address and long item names wrap inside their columns: every word
// prints, none over another, none cut.
TEST(A4BillTest, LongTextsWrapInsideTheirColumns) {
  const std::string clinic = "Sri Venkateswara Multi Speciality Clinic And Diagnostic Centre";
  const std::string address =
      "Plot 14, 2nd Main Road, 3rd Cross, Jayanagar 4th Block, Near Ashoka Pillar, Bengaluru 560011";
  const std::string home =
      "Flat 402, Lakshmi Residency, 17th Cross, Malleshwaram West, Bengaluru 560055 Karnataka";
  struct Case {
    const char* what;
    Receipt r;
    std::string item;
    // Derived from a 16 mm margin and the 178 mm left between the margins of a 210 mm page. The
    // service bill's item column runs from 16 + 10.68 = 26.68 to 16 + 89 = 105 mm; the tax
    // invoice's is narrower, from 23.12 to 65.84 mm. A change of column shares in the layout has
    // to be repeated here.
    double left, right;  // the item column, mm
  } cases[] = {
      {"service bill", pdftest::SampleServiceBill(),
       "Wound cleaning & debridement of the left forearm under local anaesthesia, with dressing",
       16 + 0.06 * 178, 16 + 0.5 * 178},
      {"tax invoice", pdftest::SampleTaxInvoice(),
       "Amoxicillin and potassium clavulanate 625 mg tablet strip of 10", 16 + 0.04 * 178, 16 + 0.28 * 178},
  };
  // Taken by reference because the loop writes the long texts into each case's own receipt.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.r.clinic_name = clinic;
    c.r.subtitle = address;
    c.r.address = home;
    c.r.lines[0].description = c.item;
    auto doc = A4Bill(c.r);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    pdftest::PdfFile f(*doc);
    const auto words = f.Words(1);
    EXPECT_EQ(pdftest::Overprints(words), std::vector<std::string>{});
    // These bytes are the UTF-8 ellipsis; finding none shows that no text was shortened to fit.
    EXPECT_EQ(f.Text().find("\xE2\x80\xA6"), std::string::npos) << f.Text();
    // The letterhead's left block ends where its right block begins.
    pdftest::ExpectWithin(words, text::ToUpper(clinic), 30, 16 + 0.6 * 178);
    // The phone is joined to the address before wrapping, so the two are checked as one text. The
    // right limit is 16 + 106.8 = 122.8 mm.
    pdftest::ExpectWithin(words, address + " · Ph 020 2345 6789", 30, 16 + 0.6 * 178);
    pdftest::ExpectWithin(words, home, 16, 16 + 0.6 * 178);
    pdftest::ExpectWithin(words, c.item, c.left, c.right);
  }
}

TEST(A4BillTest, LongBillRepeatsLetterheadAndCountsPages) {
  Receipt r = pdftest::SampleServiceBill();
  // The sample already has two lines, so numbering from i + 3 makes the names match the rows, 3 to
  // 52. Those 52 rows must fill exactly two pages.
  for (int i = 0; i < 50; ++i) {
    r.lines.push_back(Line{.description = "Dressing " + std::to_string(i + 3),
                           .qty = 1,
                           .unit_price = Paise(10000),
                           .amount = Paise(10000)});
  }
  auto doc = A4Bill(r);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  pdftest::PdfFile f(*doc);
  ASSERT_EQ(f.Pages(), 2);
  for (int page : {1, 2}) {
    const std::string text = f.Text(page);
    EXPECT_NE(text.find("SUNRISE CLINIC"), std::string::npos);
    EXPECT_NE(text.find("Page " + std::to_string(page) + " of 2"), std::string::npos) << text;
  }
  // Page 2 goes on with the rows right under the letterhead (body at 32.6
  // mm), without a second head row.
  auto d = LayOutA4Bill(r);
  const Page& second = d->Pages()[1];
  EXPECT_EQ(FindText(second, "PARTICULARS"), nullptr);
  const DrawOp* first_row = nullptr;
  // Takes the first operation whose text starts with "Dressing", as rfind from position 0 can
  // match only at the start.
  for (const auto* op : pdftest::TextOps(second)) {
    if (op->text.rfind("Dressing", 0) == 0) {
      first_row = op;
      break;
    }
  }
  ASSERT_NE(first_row, nullptr);
  // This comes to about 36.11 mm for text of 8 points. A repeated head row or a taller letterhead
  // would push the first row below it.
  EXPECT_NEAR(first_row->y, 32.6 + 2.5 + 0.357 * 8 * kPointMM, 1e-6);
}

TEST(A4BillTest, WordsOfPatientsAndStaffPrintAsWritten) {
  // Only the footer's page count stands for the number of pages.
  Receipt r = pdftest::SampleServiceBill();
  // The same characters serve as the page count placeholder, so a replacement over the whole
  // document would turn this name into "Asha 1". The last string checked below shows that the
  // footer's own count is still filled in.
  r.patient_name = "Asha {nb}";
  r.discount_reason = "{nb}";
  r.lines[0].description = "Dressing {nb}";
  auto doc = A4Bill(r);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  const std::string text = Squash(pdftest::PdfFile(*doc).Text());
  ExpectAll(text, {"Asha {nb}", "Dressing {nb}", "Discount — {nb} − 199.50", "Page 1 of 1"});
}

TEST(A4BillTest, SignatureBlockIsNeverSplitAcrossPages) {
  // With the sample's two lines this gives 22 to 46 rows, so the end of the page meets the closing
  // block at many different heights, including those where it only partly fits.
  for (int extra = 20; extra < 45; ++extra) {
    Receipt r = pdftest::SampleServiceBill();
    for (int i = 0; i < extra; ++i) {
      r.lines.push_back(Line{.description = "Dressing", .qty = 1, .amount = Paise(10000)});
    }
    auto d = LayOutA4Bill(r);
    const Page& last = d->Pages().back();
    const DrawOp* caption = FindText(last, "Signature & clinic stamp");
    const DrawOp* by = FindText(last, "Collected by Ravi");
    ASSERT_NE(caption, nullptr) << extra;
    ASSERT_NE(by, nullptr) << extra;
    // Without this flag a page lacking the box would pass, since the checks inside the loop would
    // never run.
    bool box = false;
    for (const auto& op : last.ops) {
      // The signature box is recognised as a dashed rectangle on the page that holds both
      // captions. The caption must lie more than 14 mm below its top, and 19 mm from its top must
      // still be above the page break limit.
      if (op.kind == DrawOp::kRect && op.dash > 0) {
        box = true;
        EXPECT_LT(op.y + 14, caption->y) << extra;
        EXPECT_LE(op.y + 19, d->PageBreakTrigger()) << extra;
      }
    }
    EXPECT_TRUE(box) << extra;
  }
}

}  // namespace
}  // namespace corv::pdf
