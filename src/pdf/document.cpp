/*
 * Records drawing calls as operations on the last page and hands the pages to RenderPages at the
 * end. Cell breaks pages by itself through AddPage, which runs the footer and header callbacks;
 * MultiCell goes through Cell, while Line and Rect draw where they are told. Fonts, colours and
 * line settings are copied into operations as they are recorded, so set them beforehand. Nothing
 * is recorded before the first AddPage, after Close or once an error is latched.
 */
#include "pdf/document.h"

#include <cmath>

#include "base/text.h"
#include "pdf/render.h"

namespace corv::pdf {

namespace {

// The baseline of text centred vertically in a box of height h: half the
// face's cap height below the box's middle.
constexpr double kCapHalf = 0.357;

}  // namespace

Document::Document(char orientation, std::string_view size, double width, double height) {
  if (size == "A4" || size == "a4") {
    width = 210;
    height = 297;
    if (orientation == 'L' || orientation == 'l') std::swap(width, height);
  } else if (!size.empty()) {
    SetError(Error::New("unknown page size " + text::Quote(size)));
  }
  // Written as !(width > 0) so that NaN is refused along with zero and negative sizes.
  if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) {
    SetError(Error::New("the page size must be positive"));
  }
  width_ = width;
  height_ = height;
  auto faces = LoadFaces();
  if (faces.ok()) {
    faces_ = *faces;
  } else {
    SetError(faces.error());
  }
}

void Document::SetMargins(double left, double top, double right) {
  left_ = left;
  top_ = top;
  right_ = right;
}

void Document::SetAutoPageBreak(bool on, double bottom) {
  auto_break_ = on;
  bottom_ = bottom;
}

void Document::AddPage() {
  if (err_ || closed_) return;
  const Style style = style_;
  const double size = size_, lw = line_width_, dash = dash_, gap = gap_;
  const Rgb tc = text_color_, dc = draw_color_, fc = fill_color_;
  auto restore = [&] {
    style_ = style;
    size_ = size;
    line_width_ = lw;
    dash_ = dash;
    gap_ = gap;
    text_color_ = tc;
    draw_color_ = dc;
    fill_color_ = fc;
  };
  if (!pages_.empty() && footer_) {
    in_footer_ = true;
    footer_();
    in_footer_ = false;
  }
  Page p;
  p.width = width_;
  p.height = height_;
  // The page must exist before the header runs, since drawing calls do nothing without one and add
  // to the last page.
  pages_.push_back(std::move(p));
  x_ = left_;
  y_ = top_;
  // Undoes the footer's changes, so the header starts from the caller's state; the second restore
  // undoes the header's. The position is not restored: the body goes on from where the header
  // leaves it.
  restore();
  if (header_) {
    in_header_ = true;
    header_();
    in_header_ = false;
  }
  restore();
}

void Document::Close() {
  if (closed_) return;
  // AddPage draws no footer before a first page, so an empty document still gets just one, below.
  // closed_ is set last, or the footer could not draw.
  if (pages_.empty()) AddPage();
  if (!err_ && footer_) {
    in_footer_ = true;
    footer_();
    in_footer_ = false;
  }
  closed_ = true;
}

Result<std::string> Document::Render() {
  Close();
  // Must come before *faces_ is read: a failed load leaves faces_ null but also latches an error.
  if (err_) return err_;
  auto out = RenderPages(pages_, *faces_, alias_);
  if (!out.ok()) SetError(out.error());
  return out;
}

double Document::TextWidth(std::string_view text) const {
  if (faces_ == nullptr) return 0;
  return faces_->Get(style_).Width(text, size_);
}

DrawOp Document::Shape(DrawOp::Kind kind) const {
  DrawOp op;
  op.kind = kind;
  op.fill_color = fill_color_;
  op.stroke_color = draw_color_;
  op.line_width = line_width_;
  op.dash = dash_;
  op.gap = gap_;
  return op;
}

void Document::Cell(double w, double h, std::string_view text, std::string_view border, int ln, char align,
                    bool fill) {
  if (!Drawing()) return;
  // Header and footer cells are exempt: a footer cell past the trigger would otherwise call
  // AddPage, which runs the footer again. The old x is put back so that a cell in mid-row keeps
  // its column.
  if (auto_break_ && !in_header_ && !in_footer_ && y_ + h > PageBreakTrigger()) {
    const double x = x_;
    AddPage();
    if (!Drawing()) return;
    x_ = x;
  }
  if (w == 0) w = width_ - right_ - x_;
  // Taken after any break, as AddPage grows pages_ and could leave an earlier reference dangling.
  Page& page = pages_.back();
  if (fill) {
    DrawOp op = Shape(DrawOp::kRect);
    op.x = x_;
    op.y = y_;
    op.w = w;
    op.h = h;
    op.fill = true;
    page.ops.push_back(std::move(op));
  }
  auto edge = [&](double y) {
    DrawOp op = Shape(DrawOp::kLine);
    op.x = x_;
    op.y = y;
    op.w = x_ + w;
    op.h = y;
    op.stroke = true;
    page.ops.push_back(std::move(op));
  };
  if (border.find('T') != std::string_view::npos) edge(y_);
  if (border.find('B') != std::string_view::npos) edge(y_ + h);
  if (!text.empty()) {
    DrawOp op;
    op.kind = DrawOp::kText;
    op.x = x_;
    op.w = w;
    // With h 5 and size 8 the baseline lies about 2.5 + 0.357 * 8 * 0.353 = 3.51 mm below y_.
    op.y = y_ + h / 2 + kCapHalf * size_ * kPointMM;
    op.text = text::ValidUTF8(text) ? std::string(text) : text::ToValidUTF8(text);
    op.align = align == 'R' || align == 'C' ? align : 'L';
    op.style = style_;
    op.size = size_;
    op.text_color = text_color_;
    op.page_count = in_footer_;
    page.ops.push_back(std::move(op));
  }
  switch (ln) {
    case 1:
      x_ = left_;
      y_ += h;
      break;
    case 2: y_ += h; break;
    default: x_ += w;
  }
}

// Adds up character widths and breaks at the last space, which is dropped; a word wider than the
// line is cut between characters. Empty text gives one empty line, so the result is not empty.
std::vector<std::string> Document::WrapLines(double w, std::string_view raw) const {
  std::string s = text::ToValidUTF8(raw);
  // Carriage returns are dropped; one final line break adds no empty line.
  std::erase(s, '\r');
  if (!s.empty() && s.back() == '\n') s.pop_back();

  struct Rune {
    uint32_t cp;
    size_t at, len;
  };
  std::vector<Rune> runes;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    uint32_t cp = text::DecodeRune(s, i, &len);
    runes.push_back({cp, i, len});
    i += len;
  }
  auto piece = [&](size_t from, size_t to) {
    size_t a = from < runes.size() ? runes[from].at : s.size();
    size_t b = to < runes.size() ? runes[to].at : s.size();
    return s.substr(a, b - a);
  };

  const double room = w - 2 * kCellInset;
  const double scale = size_ * kPointMM;
  const Face* face = faces_ != nullptr ? &faces_->Get(style_) : nullptr;
  std::vector<std::string> lines;
  size_t i = 0, start = 0;
  long sep = -1;
  double used = 0;
  while (i < runes.size()) {
    const uint32_t cp = runes[i].cp;
    if (cp == '\n') {
      lines.push_back(piece(start, i));
      start = ++i;
      sep = -1;
      used = 0;
      continue;
    }
    if (cp == ' ') sep = static_cast<long>(i);
    used += (face != nullptr ? face->Advance(cp) : 0.6) * scale;
    if (used > room) {
      if (sep < 0) {
        // Without this step a width narrower than one character would loop for ever.
        if (i == start) ++i;  // at least one character a line
        lines.push_back(piece(start, i));
        start = i;
      } else {
        lines.push_back(piece(start, static_cast<size_t>(sep)));
        // Going back to just after the space measures the carried-over word afresh on the new
        // line.
        start = i = static_cast<size_t>(sep) + 1;
      }
      sep = -1;
      used = 0;
    } else {
      ++i;
    }
  }
  // What is left; after a final wrap nothing is, and no empty line follows.
  if (start < runes.size() || lines.empty() || runes.back().cp == '\n') {
    lines.push_back(piece(start, runes.size()));
  }
  return lines;
}

void Document::MultiCell(double w, double h, std::string_view text) {
  if (!Drawing()) return;
  if (w == 0) w = width_ - right_ - x_;
  // ln 2 keeps x, so the lines stay aligned, even across a page break inside Cell.
  for (const std::string& line : WrapLines(w, text)) Cell(w, h, line, "", 2, 'L', false);
  x_ = left_;
}

void Document::Line(double x1, double y1, double x2, double y2) {
  if (!Drawing()) return;
  DrawOp op = Shape(DrawOp::kLine);
  op.x = x1;
  op.y = y1;
  op.w = x2;
  op.h = y2;
  op.stroke = true;
  pages_.back().ops.push_back(std::move(op));
}

void Document::Rect(double x, double y, double w, double h, std::string_view style) {
  RoundedRect(x, y, w, h, 0, style);
}

void Document::RoundedRect(double x, double y, double w, double h, double r, std::string_view style) {
  if (!Drawing()) return;
  DrawOp op = Shape(r > 0 ? DrawOp::kRoundRect : DrawOp::kRect);
  op.x = x;
  op.y = y;
  op.w = w;
  op.h = h;
  op.radius = r;
  op.fill = style.find('F') != std::string_view::npos;
  // A style without F is outlined even when it has no D, so an empty style still draws.
  op.stroke = style.find('D') != std::string_view::npos || !op.fill;
  pages_.back().ops.push_back(std::move(op));
}

}  // namespace corv::pdf
