// The document frame: a small page-layout layer in millimetres that every
// printed layout draws on.
//
// Coordinates are millimetres from the top-left corner of the page, x to the
// right and y downwards; font sizes are points. The current position (x, y)
// is the top-left corner of the next cell. Drawing is recorded page by page
// and turned into PDF bytes by Render(), so "{nb}" (the page count) can be
// filled in once the document is finished.
//
// Page breaks: with automatic page breaking on, a cell whose bottom would
// pass the page height less the bottom margin first finishes the page (its
// footer), starts the next one (its header) and restores the font, line
// width, dash and colours that were in effect before the break.
//
// Errors: the first error met is latched; from then on drawing does nothing
// and Render() returns it. Texts are UTF-8; invalid bytes are replaced
// before drawing. Every text is drawn in the embedded faces (faces.h).
//
// A Document belongs to one thread at a time; documents on different
// threads share only the read-only faces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pdf/faces.h"

namespace corv::pdf {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// The palette shared by every layout.
inline constexpr Rgb kInk{22, 33, 31};
inline constexpr Rgb kMuted{125, 139, 135};
inline constexpr Rgb kAccent{13, 122, 114};
inline constexpr Rgb kHairline{214, 219, 217};
inline constexpr Rgb kZebra{247, 249, 248};
inline constexpr Rgb kBlack{0, 0, 0};
inline constexpr Rgb kWhite{255, 255, 255};

// The horizontal inset of a cell's text from its left or right edge.
inline constexpr double kCellInset = 1.0;
inline constexpr double kPointMM = 25.4 / 72.0;

// One recorded drawing operation (public so tests can inspect a page).
struct DrawOp {
  enum Kind { kText, kLine, kRect, kRoundRect };
  Kind kind = kText;
  double x = 0, y = 0, w = 0, h = 0;  // box, or line from (x, y) to (w, h)
  double radius = 0;
  bool fill = false, stroke = false;
  Rgb fill_color, stroke_color;
  double line_width = 0.2;
  double dash = 0, gap = 0;  // no dash when dash is 0
  // Text: the cell's box (x, w), its baseline y, alignment 'L', 'C' or 'R'.
  std::string text;
  char align = 'L';
  Style style = Style::kRegular;
  double size = 8;
  Rgb text_color;
  bool page_count = false;  // drawn by the footer: the alias becomes the count
};

struct Page {
  double width = 0, height = 0;
  std::vector<DrawOp> ops;
};

class Document {
 public:
  // A document of the named size ("A4") in orientation 'P' or 'L' (A4 is
  // swapped in landscape), or, with an empty name, width x height in
  // portrait. Mono regular 8 pt in ink; margins 10 mm; automatic page
  // breaks on with a bottom margin of 12 mm; no page yet.
  Document(char orientation, std::string_view size, double width, double height);
  // The header and footer callbacks usually hold a reference to the
  // document, so it stays where it was made.
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Page set-up.
  void SetMargins(double left, double top, double right);
  void SetAutoPageBreak(bool on, double bottom);
  void SetHeader(std::function<void()> f) { header_ = std::move(f); }
  void SetFooter(std::function<void()> f) { footer_ = std::move(f); }
  // The alias in text drawn by the footer callback is replaced by the page
  // count when rendered; any other text, such as a patient's or a staff
  // member's words, prints as written.
  void AliasPageCount(std::string alias) { alias_ = std::move(alias); }
  // Finishes the current page (footer) and starts a new one (header).
  void AddPage();
  int PageNo() const { return static_cast<int>(pages_.size()); }
  double PageWidth() const { return width_; }
  double PageHeight() const { return height_; }
  double LeftMargin() const { return left_; }
  // The y a cell's bottom may not pass before a page break.
  double PageBreakTrigger() const { return height_ - bottom_; }

  // Position.
  double X() const { return x_; }
  double Y() const { return y_; }
  void SetX(double x) { x_ = x; }
  // Sets y and moves x to the left margin.
  void SetY(double y) {
    x_ = left_;
    y_ = y;
  }
  void SetXY(double x, double y) {
    SetY(y);
    x_ = x;
  }
  // x to the left margin, y down by h.
  void Ln(double h) {
    x_ = left_;
    y_ += h;
  }

  // State.
  void SetFont(Style style, double size_pt) {
    style_ = style;
    size_ = size_pt;
  }
  Style FontStyle() const { return style_; }
  double FontSize() const { return size_; }
  void SetTextColor(Rgb c) { text_color_ = c; }
  void SetDrawColor(Rgb c) { draw_color_ = c; }
  void SetFillColor(Rgb c) { fill_color_ = c; }
  Rgb TextColor() const { return text_color_; }
  Rgb DrawColor() const { return draw_color_; }
  Rgb FillColor() const { return fill_color_; }
  void SetLineWidth(double w) { line_width_ = w; }
  double LineWidth() const { return line_width_; }
  // A dash pattern; 0 switches it off.
  void SetDash(double dash, double gap) {
    dash_ = dash;
    gap_ = gap;
  }

  // The width of text in the current font, in mm.
  double TextWidth(std::string_view text) const;

  // A cell at the current position: border "" (none), "B" (bottom edge) or
  // "T" (top edge); align 'L', 'C' or 'R'; fill painted first. Afterwards
  // ln 0 moves right of the cell, 1 to the left margin of the next line,
  // 2 straight below. Text longer than the cell is not cut.
  void Cell(double w, double h, std::string_view text, std::string_view border = "", int ln = 0,
            char align = 'L', bool fill = false);
  // The text wrapped at width w (and at its own line breaks), one
  // left-aligned cell of height h per line; afterwards x is at the left
  // margin and y below the last line.
  void MultiCell(double w, double h, std::string_view text);
  // The lines MultiCell would print at width w in the current font.
  std::vector<std::string> WrapLines(double w, std::string_view text) const;

  void Line(double x1, double y1, double x2, double y2);
  // style "F" filled, "D" outlined, "FD" both.
  void Rect(double x, double y, double w, double h, std::string_view style);
  void RoundedRect(double x, double y, double w, double h, double r, std::string_view style);

  // Errors.
  const Error& Err() const { return err_; }
  bool Ok() const { return !err_; }
  void SetError(Error e) {
    if (!err_) err_ = std::move(e);
  }

  // Finishes the document (adds a page when there is none, draws the last
  // footer). Further drawing does nothing.
  void Close();
  // Closes the document and renders it into PDF bytes.
  Result<std::string> Render();

  const std::vector<Page>& Pages() const { return pages_; }

 private:
  bool Drawing() const { return !err_ && !closed_ && !pages_.empty(); }
  DrawOp Shape(DrawOp::Kind kind) const;

  const Faces* faces_ = nullptr;
  double width_ = 0, height_ = 0;
  double left_ = 10, top_ = 10, right_ = 10, bottom_ = 12;
  bool auto_break_ = true;
  bool in_header_ = false, in_footer_ = false, closed_ = false;
  double x_ = 0, y_ = 0;
  Style style_ = Style::kRegular;
  double size_ = 8;
  Rgb text_color_ = kInk, draw_color_ = kBlack, fill_color_ = kWhite;
  double line_width_ = 0.2;
  double dash_ = 0, gap_ = 0;
  std::function<void()> header_, footer_;
  std::string alias_;
  std::vector<Page> pages_;
  Error err_;
};

}  // namespace corv::pdf
