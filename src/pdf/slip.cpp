// The 80 mm slip: token slips, bill slips and credit-note slips.
#include <string>
#include <vector>

#include "base/text.h"
#include "pdf/code128.h"
#include "pdf/format.h"
#include "pdf/layouts.h"
#include "pdf/qr.h"
#include "pdf/render.h"
#include "pdf/sheet.h"

namespace corv::pdf {

namespace {

constexpr double kWidth = 80;
constexpr double kSlipLeft = 4;
constexpr double kContent = 72;
constexpr double kMeasureHeight = 400;

const char kTimes[] = "\xC3\x97";         // U+00D7
const char kDot[] = " \xC2\xB7 ";         // " · "
const char kNoBreakSpace[] = "\xC2\xA0";  // U+00A0

// text with its blanks made no-break spaces, and back.
std::string NoBreak(std::string_view text) { return text::Join(text::Split(text, " "), kNoBreakSpace); }
std::string Breakable(std::string_view text) { return text::Join(text::Split(text, kNoBreakSpace), " "); }

// A centred line; a text wider than the slip (a long address) wraps onto
// further centred lines rather than running off both edges of the roll.
void SlipLine(Document& d, std::string_view text, Style style, bool muted, double size) {
  d.SetFont(style, size);
  d.SetTextColor(muted ? kMuted : kInk);
  const std::vector<std::string> lines = d.WrapLines(kContent, text);
  if (lines.empty()) {
    d.Cell(kContent, 0.5 * size, "", "", 1, 'C');
    return;
  }
  for (const std::string& line : lines) d.Cell(kContent, 0.5 * size, text::TrimSpace(line), "", 1, 'C');
}

void SlipPair(Document& d, std::string_view left, std::string_view right, Style style, double size) {
  d.SetFont(style, size);
  d.Cell(kContent * 0.62, 0.62 * size, left, "", 0, 'L');
  d.Cell(kContent * 0.38, 0.62 * size, right, "", 1, 'R');
}

void SlipRule(Document& d) {
  d.Ln(2);
  d.SetDrawColor(kHairline);
  d.SetLineWidth(0.2);
  d.Line(kSlipLeft, d.Y(), kSlipLeft + kContent, d.Y());
  d.Ln(2.5);
}

std::string TotalLabel(const Receipt& r) {
  if (!r.total_label.empty()) return r.total_label;
  if (!r.note.empty()) return "DUE";
  if (!r.mode.empty()) return "PAID (" + ModeName(r.mode) + ")";
  return "PAID";
}

// qr: the payment link's modules (encoded once for both passes).
void DrawSlip(Document& d, const Receipt& r, const std::vector<std::vector<bool>>& qr) {
  SlipLine(d, text::ToUpper(r.clinic_name), Style::kBold, false, 10);
  if (!r.subtitle.empty()) SlipLine(d, r.subtitle, Style::kRegular, true, 6.5);
  if (!r.phone.empty() && r.subtitle.find(r.phone) == std::string::npos) {
    SlipLine(d, "Ph " + r.phone, Style::kRegular, true, 6.5);
  }
  SlipRule(d);

  if (!r.token.empty()) {
    SlipLine(d, "TOKEN", Style::kRegular, true, 6.5);
    SlipLine(d, r.token, Style::kBold, false, 22);
    if (!r.doctor.empty()) {
      SlipLine(d, r.room.empty() ? r.doctor : r.doctor + kDot + r.room, Style::kRegular, true, 7);
    }
    SlipRule(d);
  }
  if (!r.heading.empty()) {
    SlipLine(d, r.heading, Style::kBold, false, 9);
    SlipRule(d);
  }

  d.SetTextColor(kInk);
  d.SetFont(Style::kRegular, 7);
  d.Cell(kContent, 4, r.age_sex.empty() ? r.patient_name : r.patient_name + ", " + r.age_sex, "", 1, 'L');
  if (!r.patient_code.empty()) SlipPair(d, "Patient no.", r.patient_code, Style::kRegular, 7);
  if (!r.number.empty()) {
    SlipPair(d, r.number_label.empty() ? "Bill no." : r.number_label, r.number, Style::kRegular, 7);
  }
  d.Cell(kContent, 4, IssuedText(r), "", 1, 'L');

  if (!r.lines.empty()) {
    SlipRule(d);
    for (const Line& l : r.lines) {
      // The item's name wraps under itself, the amount beside its first
      // line. A line prints at its amount before its discount, as the A4
      // bill's subtotal counts it, so the lines less the bill's discount
      // below come to the total.
      // A count keeps its unit on its line ("×1 capsule"): the two are
      // joined by a no-break space while the text wraps, and printed with a
      // plain one.
      const std::string left = !l.counted.empty() ? l.description + " " + kTimes + NoBreak(l.counted)
                               : l.qty < 2        ? l.description
                                                  : l.description + " " + kTimes + std::to_string(l.qty);
      d.SetFont(Style::kRegular, 7);
      std::vector<std::string> lines = d.WrapLines(kContent * 0.62, left);
      for (std::string& line : lines) line = Breakable(line);
      SlipPair(d, lines.empty() ? Breakable(left) : lines[0],
               Money(domain::Paise(l.amount.value() + l.discount.value())), Style::kRegular, 7);
      for (size_t k = 1; k < lines.size(); ++k) d.Cell(kContent * 0.62, 3.4, lines[k], "", 1, 'L');
      if (!l.detail.empty()) {
        d.SetFont(Style::kRegular, 6);
        d.MultiCell(kContent, 3, l.detail);
        d.SetFont(Style::kRegular, 7);
      }
    }
    if (r.discount > domain::Paise(0)) {
      SlipPair(d, "Discount", std::string(kMinus) + " " + Money(r.discount), Style::kRegular, 7);
    }
    if (r.refunded > domain::Paise(0) && r.total_label.empty() && r.note.empty()) {
      // A reprint says what stands: what was paid, then what is left of it.
      SlipPair(d, r.mode.empty() ? "Paid" : "Paid (" + ModeName(r.mode) + ")", Money(r.total),
               Style::kRegular, 7);
      if (r.refunded >= r.total) {
        SlipPair(d, "REFUNDED", Money(r.refunded), Style::kBold, 9);
      } else {
        SlipPair(d, "Refunded", std::string(kMinus) + " " + Money(r.refunded), Style::kRegular, 7);
        SlipPair(d, "NET PAID", Money(domain::Paise(r.total.value() - r.refunded.value())), Style::kBold, 9);
      }
    } else {
      SlipPair(d, TotalLabel(r), Money(r.total), Style::kBold, 9);
    }
    if (!r.heading.empty() && !r.note.empty()) {
      d.Ln(1);
      d.SetFont(Style::kRegular, 6.5);
      for (const std::string& piece : text::Split(r.note, "\n")) d.MultiCell(kContent, 3.4, piece);
    }
  }
  SlipRule(d);

  if (r.exempt) SlipLine(d, "Not a tax invoice \xC2\xB7 GST exempt", Style::kRegular, true, 6);

  if (!r.token.empty()) {
    d.Ln(1);
    const double top = d.Y();
    if (DrawBarcode(d, r.token, kSlipLeft, top, kContent, 9) > 0) {
      d.SetY(top + 9 + 1);
      SlipLine(d, r.token, Style::kRegular, true, 6);
      SlipLine(d, "Scan at lab & procedure room", Style::kRegular, true, 6);
    }
  }

  if (!r.advice.empty()) {
    SlipRule(d);
    d.SetFont(Style::kBold, 7);
    d.MultiCell(kContent, 3.6, r.advice);
  }

  if (!qr.empty()) {
    SlipRule(d);
    SlipLine(d, r.pay_note, Style::kBold, false, 7);
    const double y0 = d.Y();
    const double w = 30.0 / (static_cast<double>(qr.size()) + 8);
    d.SetFillColor(kBlack);
    for (size_t row = 0; row < qr.size(); ++row) {
      for (size_t col = 0; col < qr[row].size(); ++col) {
        if (qr[row][col]) d.Rect(25 + 4 * w + col * w, y0 + 1 + 4 * w + row * w, w, w, "F");
      }
    }
    d.SetY(y0 + 1 + 30);
    SlipLine(d, "Scan with any UPI app", Style::kRegular, true, 6);
  }

  d.Ln(1);
  SlipLine(d, r.credit_line, Style::kRegular, true, 6);
}

std::unique_ptr<Document> SlipPass(const Receipt& r, const std::vector<std::vector<bool>>& qr,
                                   double height) {
  auto d = std::make_unique<Document>('P', "", kWidth, height);
  d->SetMargins(kSlipLeft, 6, 4);
  d->SetAutoPageBreak(false, 0);
  d->AddPage();
  DrawSlip(*d, r, qr);
  d->Close();
  return d;
}

}  // namespace

std::string SlipFilename(const Receipt& r) {
  return "slip-" + Safe(r.number.empty() ? r.token : r.number) + ".pdf";
}

std::unique_ptr<Document> LayOutSlip(const Receipt& r) {
  // The first pass measures the content on a tall page; the second draws it
  // on a page fitted to it.
  // A link too long for any QR code leaves the QR off.
  const std::vector<std::vector<bool>> qr = QRModules(r.pay_link);
  const double height = SlipPass(r, qr, kMeasureHeight)->Y() + 5;
  return SlipPass(r, qr, height);
}

Result<Doc> TokenSlip(const Receipt& r) {
  auto d = LayOutSlip(r);
  return Output(*d, SlipFilename(r));
}

Result<std::string> SlipSVG(const Receipt& r) {
  CORV_ASSIGN_OR_RETURN(const Faces* faces, LoadFaces());
  auto d = LayOutSlip(r);
  if (!d->Ok()) return Error::Wrap(d->Err(), "rendering the document");
  return PageSVG(d->Pages()[0], *faces);
}

}  // namespace corv::pdf
