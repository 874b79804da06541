// The register sheet: any tabular register on landscape A4.
#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "pdf/format.h"
#include "pdf/layouts.h"
#include "pdf/sheet.h"

namespace corv::pdf {

namespace {

constexpr double kRegisterLeft = 12;
// With 12 mm on either side this fills the 297 mm of landscape A4.
constexpr double kRegisterW = 273;
constexpr Rgb kBand{238, 241, 240};

// Whatever is not exactly "R" or "C", an empty string included, aligns left.
char Align(const std::string& a) { return a == "R" || a == "C" ? a[0] : 'L'; }

void RegisterTitle(Document& d, const Register& reg) {
  d.SetFont(Style::kRegular, 6.3);
  d.SetTextColor(kMuted);
  std::string left = "System-generated on " + PaperTime(reg.receipt.issued_at, reg.receipt.issued_utc_offset);
  if (!reg.receipt.collected_by.empty()) left += " by " + reg.receipt.collected_by;
  d.Cell(kRegisterW / 2, 3.8, left, "", 0, 'L');
  d.Cell(kRegisterW / 2, 3.8, reg.note, "", 1, 'R');
  d.Ln(1.8);
  d.SetTextColor(kInk);
}

void RegisterHeadRow(Document& d, const Register& reg) {
  d.SetFont(Style::kBold, 6.8);
  d.SetTextColor(kMuted);
  d.SetFillColor(kBand);
  d.SetDrawColor(kAccent);
  d.SetLineWidth(0.4);
  for (size_t i = 0; i < reg.columns.size(); ++i) {
    const RegisterColumn& c = reg.columns[i];
    // Column widths are shares of the table: 0.25 is 68.25 mm. Only the last column ends the line.
    d.Cell(c.width * kRegisterW, 6.4, text::ToUpper(c.title), "B", i + 1 == reg.columns.size() ? 1 : 0,
           Align(c.align), true);
  }
  d.SetTextColor(kInk);
}

constexpr double kRowHeight = 5;
constexpr double kWrapLine = 3.4;

// Measures before it draws. Wrapping columns are broken into lines first to find the tallest cell;
// a row of one line is then drawn as plain bordered cells, while a taller one gets its background
// first and its texts placed on top. The caller sets the font, which the wrapping and fitting
// depend on.
void RegisterRowLine(Document& d, const Register& reg, bool zebra, const std::vector<std::string>& row) {
  d.SetFillColor(zebra ? kZebra : kWhite);
  d.SetDrawColor(kHairline);
  d.SetLineWidth(0.15);
  d.SetTextColor(kInk);
  // The lines of each wrapping column's text; the row grows to the longest.
  std::vector<std::vector<std::string>> wrapped(reg.columns.size());
  size_t most = 1;
  // Stopping at the shorter of the two lets a short row leave its last columns without lines and
  // ignores extra texts.
  for (size_t i = 0; i < reg.columns.size() && i < row.size(); ++i) {
    if (!reg.columns[i].wrap) continue;
    wrapped[i] = d.WrapLines(reg.columns[i].width * kRegisterW, text::TrimSpace(row[i]));
    most = std::max(most, wrapped[i].size());
  }
  if (most == 1) {
    for (size_t i = 0; i < reg.columns.size(); ++i) {
      const RegisterColumn& c = reg.columns[i];
      const double w = c.width * kRegisterW;
      d.Cell(w, kRowHeight, i < row.size() ? FitCell(d, row[i], w) : "", "B",
             i + 1 == reg.columns.size() ? 1 : 0, Align(c.align), true);
    }
    return;
  }
  // The first line takes the full row height and each further one adds 3.4 mm, so three lines need
  // 5 + 2 * 3.4 = 11.8 mm.
  const double height = kRowHeight + static_cast<double>(most - 1) * kWrapLine;
  // The row is built from many cells at fixed positions, so the break has to happen before the
  // first of them or the row could be torn across two pages.
  if (d.Y() + height > d.PageBreakTrigger()) d.AddPage();
  // Read after the possible page break, so that the position belongs to the page the row is drawn
  // on.
  const double x0 = d.X(), y0 = d.Y();
  // Background and bottom rule go down at full height first; the texts that follow have neither
  // fill nor border and so do not cover them.
  for (const RegisterColumn& c : reg.columns) d.Cell(c.width * kRegisterW, height, "", "B", 0, 'L', true);
  double x = x0;
  for (size_t i = 0; i < reg.columns.size(); ++i) {
    const RegisterColumn& c = reg.columns[i];
    const double w = c.width * kRegisterW;
    d.SetXY(x, y0);
    if (c.wrap) {
      for (size_t k = 0; k < wrapped[i].size(); ++k) {
        // The second line starts 5 mm below the top of the row, the third 8.4 mm below it.
        d.SetXY(x, k == 0 ? y0 : y0 + kRowHeight + static_cast<double>(k - 1) * kWrapLine);
        d.Cell(w, k == 0 ? kRowHeight : kWrapLine, wrapped[i][k], "", 0, Align(c.align));
      }
    } else if (i < row.size()) {
      d.Cell(w, kRowHeight, FitCell(d, row[i], w), "", 0, Align(c.align));
    }
    x += w;
  }
  // The texts were placed one by one, so the cursor is put back at the row's left edge, just under
  // it, for the next row.
  d.SetXY(x0, y0 + height);
}

void RegisterTotals(Document& d, const Register& reg) {
  // Without rows there is no table to total; the summary and the signatures are still drawn.
  if (reg.totals.empty() || reg.rows.empty()) return;
  d.SetFont(Style::kBold, 7);
  d.SetTextColor(kInk);
  d.SetFillColor(kBand);
  d.SetDrawColor(kAccent);
  d.SetLineWidth(0.4);
  for (size_t i = 0; i < reg.columns.size(); ++i) {
    const RegisterColumn& c = reg.columns[i];
    const double w = c.width * kRegisterW;
    d.Cell(w, 6.4, i < reg.totals.size() ? FitCell(d, reg.totals[i], w) : "", "T",
           i + 1 == reg.columns.size() ? 1 : 0, Align(c.align), true);
  }
}

void RegisterSummary(Document& d, const Register& reg) {
  if (reg.summary.empty()) return;
  d.Ln(2.5);
  d.SetFont(Style::kRegular, 7.5);
  d.SetTextColor(kMuted);
  d.Cell(kRegisterW, 5, reg.summary, "", 1, 'R');
  d.SetTextColor(kInk);
}

void RegisterSignatures(Document& d, const Register& reg) {
  if (reg.signatures.empty()) return;
  const size_t n = reg.signatures.size();
  d.Ln(12);
  // The lines are drawn outside cells: when their captions would not fit on
  // this page, lines and captions go to the next one together.
  if (d.Y() + 1 + 4 > d.PageBreakTrigger()) {
    d.AddPage();
    d.Ln(12);
  }
  const double yl = d.Y();
  d.SetDrawColor(kMuted);
  d.SetLineWidth(0.25);
  // Each signature line is 62 mm long and the rest of the width is shared out between them: three
  // lines leave (273 - 186) / 2 = 43.5 mm and start at 12, 117.5 and 223. The max avoids dividing
  // by zero for a single signature, which sits at 223 and so ends at the table's right edge, 285.
  const double gap = (kRegisterW - 62.0 * n) / std::max<double>(static_cast<double>(n) - 1, 1);
  for (size_t i = 0; i < n; ++i) {
    const double x = n == 1 ? 223 : kRegisterLeft + i * (62 + gap);
    d.Line(x, yl, x + 62, yl);
    d.SetXY(x, yl + 1);
    d.SetFont(Style::kRegular, 6.8);
    d.SetTextColor(kMuted);
    d.Cell(62, 4, reg.signatures[i], "", 0, 'C');
  }
  d.Ln(6);
  d.SetTextColor(kInk);
}

}  // namespace

std::string RegisterFilename(const Register& reg) {
  // Safe runs on the joined name, so "OP Register" and "2026/01" give "op-register-2026-01.pdf".
  return Safe(text::ToLower(reg.receipt.kind) + "-" + reg.receipt.number) + ".pdf";
}

std::unique_ptr<Document> LayOutRegister(const Register& reg) {
  auto doc = std::make_unique<Document>('L', "A4", 0, 0);
  Document& d = *doc;
  // Header and footer are set before the first AddPage so that page one has them too. They hold
  // references to the document and the register, so both must exist for as long as pages are added
  // or closed.
  d.SetHeader([&d, &reg] {
    d.SetY(12);
    Letterhead(d, false, kRegisterLeft, kRegisterW, reg.receipt);
    RegisterTitle(d, reg);
    RegisterHeadRow(d, reg);
  });
  d.SetFooter([&d, &reg] { SheetFooter(d, kRegisterLeft, kRegisterW, reg.receipt); });
  // The number of pages is not known while drawing, so texts carry this placeholder until
  // rendering replaces it.
  d.AliasPageCount("{nb}");
  d.SetMargins(kRegisterLeft, 31, 12);
  d.SetAutoPageBreak(true, 14);
  d.AddPage();

  if (reg.rows.empty()) {
    d.Ln(4);
    d.SetFont(Style::kRegular, 8);
    d.SetTextColor(kMuted);
    d.Cell(kRegisterW, 6, reg.empty, "", 1, 'C');
    d.SetTextColor(kInk);
  }
  // RegisterRowLine sets colours and line width but no font, and the header and the empty notice
  // choose fonts of their own, so the row font is set here.
  d.SetFont(Style::kRegular, 7);
  for (size_t i = 0; i < reg.rows.size(); ++i) RegisterRowLine(d, reg, i % 2 == 1, reg.rows[i]);
  RegisterTotals(d, reg);
  RegisterSummary(d, reg);
  RegisterSignatures(d, reg);
  d.Close();
  return doc;
}

Result<Doc> RegisterSheet(const Register& reg) {
  auto d = LayOutRegister(reg);
  return Output(*d, RegisterFilename(reg));
}

}  // namespace corv::pdf
