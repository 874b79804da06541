// The A4 bill: a service bill, or a tax invoice with a medicine table and a
// CGST/SGST summary.
#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "pdf/code128.h"
#include "pdf/format.h"
#include "pdf/layouts.h"
#include "pdf/sheet.h"
#include "pdf/words.h"

namespace corv::pdf {

namespace {

using domain::Paise;

// 16 mm at the left and 178 mm of width leave 16 mm at the right of a 210 mm page, matching
// SetMargins in LayOutA4Bill; change them together.
constexpr double kA4Left = 16;
constexpr double kA4W = 178;
constexpr Rgb kHeadFill{240, 242, 240};

struct Column {
  double width;  // share of the table width
  const char* title;
  char align;
};

// Leaves the font bold 7 pt and the text in ink, so callers set their own font before the first
// row. The last cell's ln 1 brings x back to the left margin.
void TableHead(Document& d, const std::vector<Column>& cols, double w) {
  d.SetFont(Style::kBold, 7);
  d.SetTextColor(kMuted);
  d.SetFillColor(kHeadFill);
  d.SetDrawColor(kHairline);
  d.SetLineWidth(0.2);
  for (size_t i = 0; i < cols.size(); ++i) {
    d.Cell(cols[i].width * w, 6, text::ToUpper(cols[i].title), "B", i + 1 == cols.size() ? 1 : 0,
           cols[i].align, true);
  }
  d.SetTextColor(kInk);
}

// texts may be shorter than cols: the missing cells come out empty but keep their border. The
// cells share y and h, so a page break comes at the first one and the row stays together.
void TableRow(Document& d, const std::vector<Column>& cols, const std::vector<std::string>& texts, double w,
              double h) {
  for (size_t i = 0; i < cols.size(); ++i) {
    d.Cell(cols[i].width * w, h, i < texts.size() ? texts[i] : "", "B", i + 1 == cols.size() ? 1 : 0,
           cols[i].align, false);
  }
}

// A row whose column `wrap` may take several lines: the first line is a
// cell h high beside the other columns' texts, each further one `line` mm
// under it, and the bottom border runs under the whole row. The last
// column is drawn in last_style. A row that would cross the page's foot
// starts the next page whole.
void WrappedRow(Document& d, const std::vector<Column>& cols, const std::vector<std::string>& texts,
                size_t wrap, double w, double h, double line, Style last_style) {
  // Wrapping measures in the current font, so the caller sets it first. Unlike in TableRow, texts
  // needs an entry for each column.
  const Style style = d.FontStyle();
  const double size = d.FontSize();
  const std::vector<std::string> lines = d.WrapLines(cols[wrap].width * w, texts[wrap]);
  const double height = h + static_cast<double>(lines.size() > 1 ? lines.size() - 1 : 0) * line;
  if (d.Y() + height > d.PageBreakTrigger()) d.AddPage();
  const double x0 = d.X(), y0 = d.Y();
  // Empty cells of the full height draw the bottom border alone; then the position returns to the
  // row's top for the texts.
  for (size_t i = 0; i < cols.size(); ++i) d.Cell(cols[i].width * w, height, "", "B", 0, cols[i].align);
  d.SetXY(x0, y0);
  double wrap_x = x0;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i == wrap) wrap_x = d.X();
    if (i + 1 == cols.size()) d.SetFont(last_style, size);
    const std::string& t = i == wrap ? (lines.empty() ? texts[i] : lines[0]) : texts[i];
    d.Cell(cols[i].width * w, h, t, "", 0, cols[i].align);
  }
  d.SetFont(style, size);
  for (size_t k = 1; k < lines.size(); ++k) {
    d.SetXY(wrap_x, y0 + h + static_cast<double>(k - 1) * line);
    d.Cell(cols[wrap].width * w, line, lines[k], "", 0, 'L');
  }
  d.SetXY(x0, y0 + height);
}

// Needs both a GSTIN and at least one line with a rate above zero; otherwise the bill gets the
// service layout.
bool IsTaxInvoice(const Receipt& r) {
  if (r.gstin.empty()) return false;
  return std::any_of(r.lines.begin(), r.lines.end(), [](const Line& l) { return l.gst_rate_bp > 0; });
}

// Two blocks side by side, the next section starting 3 mm under the longer. With a barcode, a
// one-line name and three one-line details the left block ends at 10.5 + 5 + 3 * 3.8 = 26.9 mm, a
// full right block at 8 + 3.8 + 4.2 + 3.6 = 19.6 mm, so y becomes top + 29.9.
void PartyBlocks(Document& d, const Receipt& r, double w) {
  const double e = d.X(), top = d.Y();
  // DrawBarcode returns 0 for a code it cannot encode; then the printed code is left out too and
  // the name starts at top.
  if (!r.patient_code.empty() && DrawBarcode(d, r.patient_code, e, top, 34, 7) > 0) {
    d.SetXY(e, top + 7.5);
    d.SetFont(Style::kRegular, 6);
    d.SetTextColor(kMuted);
    d.Cell(34, 3, r.patient_code, "", 2, 'L');
  }
  // The patient's texts wrap within the left 60 %, clear of the right block.
  auto wrapped = [&](double h, std::string_view t) {
    for (const std::string& line : d.WrapLines(0.6 * w, t)) {
      d.SetX(e);
      d.Cell(0.6 * w, h, line, "", 2, 'L');
    }
  };
  d.SetX(e);
  d.SetFont(Style::kBold, 10);
  d.SetTextColor(kInk);
  wrapped(5, r.patient_name);

  d.SetFont(Style::kRegular, 7);
  d.SetTextColor(kMuted);
  const std::string phone = r.patient_phone.empty() ? "" : "Ph " + r.patient_phone;
  for (const std::string& t : {DescribePatient(r), r.address, phone}) {
    // WrapLines gives one empty line for empty text, which would leave a 3.8 mm gap, so blank
    // texts are skipped.
    if (text::TrimSpaceView(t).empty()) continue;
    wrapped(3.8, t);
  }
  const double u = d.Y();

  d.SetXY(e + 0.6 * w, top + 8);
  d.SetFont(Style::kRegular, 7);
  if (!r.token.empty()) d.Cell(0.4 * w, 3.8, "Token " + r.token, "", 2, 'R');
  if (!r.doctor.empty()) {
    d.SetTextColor(kInk);
    d.SetFont(Style::kBold, 8);
    d.Cell(0.4 * w, 4.2, "Consulting: " + r.doctor, "", 2, 'R');
    d.SetFont(Style::kRegular, 7);
    d.SetTextColor(kMuted);
    const std::string creds = JoinNonEmpty(" \xC2\xB7 ", {r.doctor_quals, r.doctor_reg_no});
    if (!creds.empty()) d.Cell(0.4 * w, 3.6, creds, "", 2, 'R');
  }
  d.SetXY(e, std::max(u, d.Y()) + 3);
}

void ServiceTable(Document& d, const Receipt& r, double w) {
  const std::vector<Column> cols = {{0.06, "#", 'C'},    {0.44, "Particulars", 'L'}, {0.10, "Qty", 'C'},
                                    {0.14, "Rate", 'R'}, {0.12, "Discount", 'R'},    {0.14, "Amount", 'R'}};
  TableHead(d, cols, w);
  for (size_t i = 0; i < r.lines.size(); ++i) {
    const Line& l = r.lines[i];
    // Set again for each line, because the detail below leaves 7 pt and WrappedRow wraps in the
    // current font.
    d.SetFont(Style::kRegular, 8);
    // The particulars wrap rather than lose their end.
    WrappedRow(d, cols,
               {std::to_string(i + 1), l.description, l.counted.empty() ? std::to_string(l.qty) : l.counted,
                l.unit_price.String(),
                l.discount > Paise(0) ? l.discount.String() : "\xE2\x80\x94", l.amount.String()},
               1, w, 5, 3.6, Style::kBold);
    if (!l.detail.empty()) {
      d.SetFont(Style::kRegular, 7);
      // 0.06 of w is the # column, so the detail starts under the particulars.
      d.SetX(d.LeftMargin() + 0.06 * w);
      d.MultiCell(0.80 * w, 3.6, l.detail);
    }
  }
}

void TaxInvoiceTable(Document& d, const Receipt& r, double w) {
  const std::vector<Column> cols = {{0.04, "#", 'C'},     {0.24, "Medicine", 'L'}, {0.07, "HSN", 'C'},
                                    {0.10, "Batch", 'C'}, {0.07, "Exp", 'C'},      {0.05, "Qty", 'C'},
                                    {0.09, "MRP", 'R'},   {0.11, "Taxable", 'R'},  {0.10, "GST", 'R'},
                                    {0.13, "Amount", 'R'}};
  TableHead(d, cols, w);
  d.SetFont(Style::kRegular, 7);
  struct Rate {
    int64_t bp;
    Paise taxable, gst;
  };
  std::vector<Rate> rates;
  for (size_t i = 0; i < r.lines.size(); ++i) {
    const Line& l = r.lines[i];
    WrappedRow(d, cols,
               {std::to_string(i + 1), l.counted.empty() ? l.description : l.description + " (" + l.counted + ")",
                l.hsn, l.batch, l.expiry, std::to_string(l.qty),
                l.unit_price.Display(), l.taxable.Display(),
                RatePercent(l.gst_rate_bp) + "% " + l.gst.Display(), l.amount.Display()},
               1, w, 4.6, 3.2, Style::kRegular);
    // Lines at rate 0 stay in the table but not in the summary, whose taxable total can therefore
    // be less than the Taxable column's sum.
    if (l.gst_rate_bp == 0) continue;
    // Lines are summed per rate, in order of first appearance, before the tax is halved. Two lines
    // of 101 paise at one rate give 202, split 101 and 101; halving line by line would give 102
    // and 100.
    auto it = std::find_if(rates.begin(), rates.end(), [&](const Rate& x) { return x.bp == l.gst_rate_bp; });
    if (it == rates.end()) {
      rates.push_back({l.gst_rate_bp, l.taxable, l.gst});
    } else {
      it->taxable = Paise(it->taxable.value() + l.taxable.value());
      it->gst = Paise(it->gst.value() + l.gst.value());
    }
  }

  d.Ln(3);
  d.SetFont(Style::kBold, 7);
  d.SetTextColor(kMuted);
  d.Cell(w, 4, "TAX SUMMARY", "", 1, 'L');
  const double sw = 0.62 * w;
  const std::vector<Column> sum = {
      {0.16, "Rate", 'L'}, {0.28, "Taxable", 'R'}, {0.28, "CGST", 'R'}, {0.28, "SGST", 'R'}};
  TableHead(d, sum, sw);
  d.SetFont(Style::kRegular, 7.5);
  int64_t taxable = 0, cgst = 0, sgst = 0;
  for (const Rate& x : rates) {
    // An odd paisa goes to CGST.
    const int64_t c = (x.gst.value() + 1) / 2;
    // Taking the remainder keeps the halves equal to the GST in sum: 101 paise give 51 and 50. The
    // Total row adds these rounded halves, so it agrees with the rows above.
    const int64_t s = x.gst.value() - c;
    taxable += x.taxable.value();
    cgst += c;
    sgst += s;
    TableRow(d, sum, {RatePercent(x.bp) + "%", x.taxable.Display(), Paise(c).Display(), Paise(s).Display()},
             sw, 4.6);
  }
  d.SetFont(Style::kBold, 7.5);
  TableRow(d, sum, {"Total", Paise(taxable).Display(), Paise(cgst).Display(), Paise(sgst).Display()}, sw,
           4.6);
}

void Totals(Document& d, const Receipt& r, bool tax, double w) {
  d.Ln(2.5);
  auto row = [&](const std::string& label, const std::string& value) {
    d.Cell(0.6 * w, 5.6, "", "", 0, 'L');
    d.Cell(0.22 * w, 5.6, label, "", 0, 'R');
    d.Cell(0.18 * w, 5.6, value, "", 1, 'R');
  };
  d.SetFont(Style::kRegular, 8);
  const bool discounted = r.discount > Paise(0);
  if (discounted || tax) row("Subtotal", r.subtotal.String());
  if (discounted) {
    row(r.discount_reason.empty() ? "Discount" : "Discount \xE2\x80\x94 " + r.discount_reason,
        std::string(kMinus) + " " + r.discount.String());
  }
  // A label given on the receipt wins; otherwise a note makes it "Total due", and the payment mode
  // is named only when there is no note.
  std::string label = r.total_label;
  if (label.empty()) {
    if (!r.note.empty()) {
      label = "Total due";
    } else if (!r.mode.empty()) {
      label = "Total paid (" + ModeName(r.mode) + ")";
    } else {
      label = "Total paid";
    }
  }
  d.SetFont(Style::kBold, 11);
  row(label, r.total.Display());
  // Refunds show only when both total_label and note are empty. A total of 500.00 with 200.00
  // refunded prints minus 200.00 and a net of 300.00; a refund of the whole total or more prints
  // one Refunded line and no net.
  if (r.refunded > Paise(0) && r.total_label.empty() && r.note.empty()) {
    // What stands of it once money went back on credit notes.
    if (r.refunded >= r.total) {
      row("Refunded", r.refunded.Display());
    } else {
      d.SetFont(Style::kRegular, 8);
      row("Refunded", std::string(kMinus) + " " + r.refunded.Display());
      d.SetFont(Style::kBold, 11);
      row("Net paid", Paise(r.total.value() - r.refunded.value()).Display());
    }
  }
  d.SetFont(Style::kRegular, 7.5);
  d.SetTextColor(kInk);
  // The words spell r.total itself, not the net after refunds.
  d.Cell(w, 4.5, InWords(r.total.value()), "", 1, 'L');
}

void FootNotes(Document& d, const Receipt& r, bool tax, double a, double b) {
  d.Ln(2);
  d.SetDrawColor(kHairline);
  d.SetLineWidth(0.2);
  d.Line(a, d.Y(), a + b, d.Y());
  d.Ln(2);
  d.SetFont(Style::kRegular, 7);
  d.SetTextColor(kMuted);
  // exempt is tested first, so its sentence wins even when tax is true; with neither set, no
  // statement is printed.
  if (r.exempt) {
    d.MultiCell(b, 3.8,
                "Healthcare services and diagnostics are exempt from GST. This is not a tax invoice.");
  } else if (tax) {
    d.MultiCell(
        b, 3.8,
        "MRP is inclusive of all taxes. Goods once sold are not returnable except as permitted by law.");
  }
  if (!r.note.empty()) d.MultiCell(b, 3.8, r.note);
  if (!r.advice.empty()) {
    d.SetFont(Style::kBold, 7.5);
    d.SetTextColor(kInk);
    d.MultiCell(b, 4, r.advice);
  }
}

void Signature(Document& d, const Receipt& r, double a, double b) {
  // The block is 25 mm tall and drawn partly outside cells: it starts a new
  // page rather than be split by one.
  if (d.Y() + 25 > d.PageBreakTrigger()) d.AddPage();
  const double c = d.Y() + 6;
  d.SetFont(Style::kRegular, 7);
  d.SetTextColor(kMuted);
  d.SetXY(a, c + 16);
  const std::string by =
      r.collected_by.empty() ? "" : (r.by_label.empty() ? "Collected by" : r.by_label) + " " + r.collected_by;
  d.Cell(0.5 * b, 4, by, "", 0, 'L');
  d.SetDrawColor(kHairline);
  d.SetDash(1, 1);
  d.Rect(a + b - 42, c, 42, 14, "D");
  // The dash stays in force until changed; left on, it would carry over to later lines and
  // outlines.
  d.SetDash(0, 0);
  d.SetXY(a + b - 42, c + 15);
  d.Cell(42, 4, "Signature & clinic stamp", "", 1, 'C');
}

}  // namespace

std::string A4BillFilename(const Receipt& r) { return Safe(r.number) + ".pdf"; }

// Set-up comes before AddPage, which runs the header at once. With the 14 mm bottom margin, cells
// break at 297 - 14 = 283 mm. Errors are not returned but stay latched in the document, so look at
// Ok().
std::unique_ptr<Document> LayOutA4Bill(const Receipt& r) {
  const bool tax = IsTaxInvoice(r);
  auto doc = std::make_unique<Document>('P', "A4", 0, 0);
  Document& d = *doc;
  d.SetHeader([&d, &r, tax] {
    // Overrides the 30 mm top margin for the letterhead; the body then follows from wherever
    // Letterhead leaves the position.
    d.SetY(15);
    Letterhead(d, tax, kA4Left, kA4W, r);
  });
  d.SetFooter([&d, &r] { SheetFooter(d, kA4Left, kA4W, r); });
  d.AliasPageCount("{nb}");
  d.SetMargins(kA4Left, 30, 16);
  d.SetAutoPageBreak(true, 14);
  d.AddPage();

  PartyBlocks(d, r, kA4W);
  if (tax) {
    TaxInvoiceTable(d, r, kA4W);
  } else {
    ServiceTable(d, r, kA4W);
  }
  Totals(d, r, tax, kA4W);
  FootNotes(d, r, tax, kA4Left, kA4W);
  Signature(d, r, kA4Left, kA4W);
  // Draws the last footer while r is still alive. The callbacks refer to r, and once the document
  // is closed they do not run again, even from Render.
  d.Close();
  return doc;
}

Result<Doc> A4Bill(const Receipt& r) {
  auto d = LayOutA4Bill(r);
  return Output(*d, A4BillFilename(r));
}

}  // namespace corv::pdf
