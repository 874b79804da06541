/*
 * Draws the band at the top of a page and the footer at its foot, and shortens text to a cell's
 * width. Both drawing functions work through the document's current position, font and colours and
 * do not put them back, so the caller sets its own afterwards. Letterhead starts from the current
 * y, SheetFooter from the page height. FitCell only measures, in whichever font is set when it is
 * called.
 */
#include "pdf/sheet.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "pdf/format.h"

namespace corv::pdf {

namespace {
constexpr Rgb kMarkTile{214, 236, 233};
const char kEllipsis[] = "\xE2\x80\xA6";
}  // namespace

std::string IssuedText(const Receipt& r) { return PaperTime(r.issued_at, r.issued_utc_offset); }

void Letterhead(Document& d, bool tax_invoice, double a, double b, const Receipt& r) {
  const double y0 = d.Y();
  d.SetFillColor(kMarkTile);
  d.RoundedRect(a, y0, 11, 11, 2.4, "F");

  // 60% of b, less 14 mm for the 11 mm tile and a 3 mm gap: 100 mm when b is 190.
  const double lw = 0.6 * b - 14;
  d.SetXY(a + 14, y0);
  // Each text wraps within the left block, so a long name or address
  // (the set-up takes a hundred characters) never runs under the right
  // block or past the margin.
  auto wrapped = [&](double h, std::string_view t) {
    for (const std::string& line : d.WrapLines(lw, t)) d.Cell(lw, h, line, "", 2, 'L');
  };
  d.SetFont(Style::kBold, 12);
  d.SetTextColor(kInk);
  wrapped(5.5, text::ToUpper(r.clinic_name));
  d.SetFont(Style::kRegular, 7);
  d.SetTextColor(kMuted);
  std::string sub = r.subtitle;
  if (!r.phone.empty() && r.subtitle.find(r.phone) == std::string::npos) {
    sub = text::TrimSpace(r.subtitle + " \xC2\xB7 Ph " + r.phone);
  }
  wrapped(3.8, sub);
  std::string third;
  if (tax_invoice) {
    third = "GSTIN " + r.gstin;
  } else if (!r.registration.empty()) {
    third = "Clinic Reg. " + r.registration;
  }
  if (!third.empty()) wrapped(3.8, third);
  const double left_end = d.Y();

  const double rw = 0.4 * b;
  d.SetXY(a + 0.6 * b, y0);
  d.SetFont(Style::kBold, 10);
  d.SetTextColor(kInk);
  d.Cell(rw, 5, text::ToUpper(r.kind), "", 2, 'R');
  d.SetFont(Style::kRegular, 7);
  d.SetTextColor(kMuted);
  d.Cell(rw, 3.8, r.number, "", 2, 'R');
  d.Cell(rw, 3.8, IssuedText(r), "", 2, 'R');

  // The rule clears whichever reaches lowest: the tile, the right block or the left block. With
  // one line each, the left ends at y0 + 13.1 and the right at y0 + 12.6, so both ask for y0 +
  // 13.6.
  const double yl = std::max({y0 + 13, d.Y() + 1, left_end + 0.5});
  d.SetDrawColor(kAccent);
  d.SetLineWidth(0.7);
  d.Line(a, yl, a + b, yl);
  d.SetXY(a, yl + 4);
}

void SheetFooter(Document& d, double a, double b, const Receipt& r) {
  d.SetY(d.PageHeight() - 14);
  d.SetDrawColor(kHairline);
  d.SetLineWidth(0.2);
  d.Line(a, d.Y(), a + b, d.Y());
  d.Ln(1.8);
  d.SetFont(Style::kRegular, 6.5);
  d.SetTextColor(kMuted);
  // The name and the credit line wrap within their cells into the space
  // under the footer rather than run into the next cell.
  const double y = d.Y();
  // The first line is 4 mm high and further ones 3, so three lines take 10 of the 12.2 mm left
  // below y.
  auto cell = [&](double x, double w, std::string_view t, char align) {
    double at = y;
    for (const std::string& line : d.WrapLines(w, t)) {
      d.SetXY(x, at);
      d.Cell(w, at == y ? 4 : 3, line, "", 0, align);
      at += at == y ? 4 : 3;
    }
  };
  cell(a, 0.4 * b, r.clinic_name, 'L');
  cell(a + 0.4 * b, 0.3 * b, r.credit_line, 'C');
  d.SetXY(a + 0.7 * b, y);
  d.Cell(0.3 * b, 4, "Page " + std::to_string(d.PageNo()) + " of {nb}", "", 1, 'R');
}

std::string FitCell(const Document& d, std::string_view raw, double width) {
  std::string s(raw);
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  s = text::TrimSpace(s);
  if (s.empty()) return "";
  const double room = width - 1.6;
  if (d.TextWidth(s) <= room) return s;
  // The width of every beginning, one code point longer each.
  std::vector<size_t> ends;
  std::vector<double> widths;
  double sum = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    text::DecodeRune(s, i, &len);
    sum += d.TextWidth(std::string_view(s).substr(i, len));
    i += len;
    ends.push_back(i);
    widths.push_back(sum);
  }
  const double ellipsis = d.TextWidth(kEllipsis);
  // Starts one code point short of the whole text, which is known not to fit, so the longest
  // beginning that leaves room for the ellipsis wins. A single code point skips the loop.
  for (size_t k = ends.size() - 1; k >= 1; --k) {
    if (widths[k - 1] + ellipsis <= room) return s.substr(0, ends[k - 1]) + kEllipsis;
  }
  return "";
}

}  // namespace corv::pdf
