/*
 * Writes a page's recorded draw ops as one SVG string, in their recorded order, so later ops paint
 * over earlier ones. The viewBox has the same numbers as the size in millimetres, so op
 * coordinates go out unscaled and only font sizes are converted from points. The small helpers
 * turn numbers, colours, text and stroke settings into attribute values or content.
 */
#include <cstdio>
#include <string>

#include "pdf/render.h"

namespace corv::pdf {

namespace {

// "%.3f" prints a decimal point, so stripping zeros cannot eat into the whole part: 10 becomes
// "10.000", then "10". A tiny negative such as -0.0001 ends as "-0" and is returned as "0".
std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

std::string Color(Rgb c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

// Text made fit for XML: the markup characters escaped, and the control
// characters XML cannot hold drawn as blanks.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // The cast matters where char is signed: without it the bytes of a multi-byte UTF-8
      // character would compare below 0x20 and turn into blanks.
      default: out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
  }
  return out;
}

std::string Stroke(const DrawOp& op) {
  std::string s = " stroke=\"" + Color(op.stroke_color) + "\" stroke-width=\"" + Num(op.line_width) + "\"";
  // A gap of zero repeats the dash length, so dash 2 with gap 0 gives "2 2".
  if (op.dash > 0) s += " stroke-dasharray=\"" + Num(op.dash) + " " + Num(op.gap > 0 ? op.gap : op.dash) + "\"";
  return s;
}

}  // namespace

std::string PageSVG(const Page& page, const Faces& faces) {
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + Num(page.width) + " " +
                    Num(page.height) + "\" width=\"" + Num(page.width) + "mm\" height=\"" + Num(page.height) +
                    "mm\" font-family=\"'Noto Sans Mono', 'DejaVu Sans Mono', monospace\" "
                    "style=\"white-space: pre\">";
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>";
  for (const DrawOp& op : page.ops) {
    switch (op.kind) {
      case DrawOp::kText: {
        // Placed and stretched to the width the layout measured, so a
        // stand-in face on screen keeps the printed alignment.
        const double width = faces.Get(op.style).Width(op.text, op.size);
        // For text 20 wide in a cell at x 10 and 50 wide, 'C' starts at 25, while 'R' ends one
        // inset short of 60.
        double x = op.x + kCellInset;
        if (op.align == 'R') x = op.x + op.w - kCellInset - width;
        if (op.align == 'C') x = op.x + (op.w - width) / 2;
        out += "<text x=\"" + Num(x) + "\" y=\"" + Num(op.y) + "\" font-size=\"" + Num(op.size * kPointMM) +
               "\" fill=\"" + Color(op.text_color) + "\"";
        if (op.style == Style::kBold) out += " font-weight=\"bold\"";
        if (width > 0) out += " textLength=\"" + Num(width) + "\" lengthAdjust=\"spacingAndGlyphs\"";
        out += ">" + Escape(op.text) + "</text>";
        break;
      }
      // For a line, w and h hold the end point's x and y, not its extent.
      case DrawOp::kLine:
        out += "<line x1=\"" + Num(op.x) + "\" y1=\"" + Num(op.y) + "\" x2=\"" + Num(op.w) + "\" y2=\"" +
               Num(op.h) + "\"" + Stroke(op) + "/>";
        break;
      case DrawOp::kRect:
      case DrawOp::kRoundRect:
        out += "<rect x=\"" + Num(op.x) + "\" y=\"" + Num(op.y) + "\" width=\"" + Num(op.w) + "\" height=\"" +
               Num(op.h) + "\"";
        if (op.kind == DrawOp::kRoundRect) out += " rx=\"" + Num(op.radius) + "\"";
        // "none" has to be spelled out, as SVG fills a shape black by default.
        out += " fill=\"" + (op.fill ? Color(op.fill_color) : std::string("none")) + "\"";
        if (op.stroke) out += Stroke(op);
        out += "/>";
        break;
    }
  }
  return out + "</svg>";
}

}  // namespace corv::pdf
