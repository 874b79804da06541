/*
 * Replays the recorded drawing operations of each page onto a cairo PDF surface and returns the
 * bytes. Positions and lengths are in millimetres, and one scale per page turns them into points.
 * RenderPages places the text itself and leaves shapes to Path and Stroke. Cairo remembers a
 * failure in its context and surface, so the drawing calls go unchecked and the status is read at
 * the end.
 */
#include "pdf/render.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <cmath>
#include <memory>

namespace corv::pdf {

namespace {

constexpr double kMMPoint = 72.0 / 25.4;

cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void Source(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

void Stroke(cairo_t* cr, const DrawOp& op) {
  Source(cr, op.stroke_color);
  cairo_set_line_width(cr, op.line_width);
  if (op.dash > 0) {
    // A dash without a gap uses its own length for both: dash 1 and gap 0 draw 1 mm on, 1 mm off.
    const double pattern[2] = {op.dash, op.gap > 0 ? op.gap : op.dash};
    cairo_set_dash(cr, pattern, 2, 0);
  } else {
    // The dash pattern stays set in the context, so a solid line has to clear what an earlier one
    // left.
    cairo_set_dash(cr, nullptr, 0, 0);
  }
  cairo_stroke(cr);
}

void Path(cairo_t* cr, const DrawOp& op) {
  if (op.kind == DrawOp::kRoundRect) {
    // Capped at half the shorter side so that the corners cannot overlap: a 10 x 4 box with radius
    // 3 is drawn with 2.
    const double r = std::min(op.radius, std::min(op.w, op.h) / 2);
    const double x = op.x, y = op.y, w = op.w, h = op.h;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
  } else {
    cairo_rectangle(cr, op.x, op.y, op.w, op.h);
  }
}

}  // namespace

std::string ReplaceAll(std::string text, const std::string& alias, const std::string& value) {
  // An empty alias matches at every position, and the loop below would never end.
  if (alias.empty()) return text;
  // The search goes on after the inserted value, so a value that contains the alias is not
  // replaced again.
  for (size_t at = text.find(alias); at != std::string::npos; at = text.find(alias, at + value.size())) {
    text.replace(at, alias.size(), value);
  }
  return text;
}

Result<std::string> RenderPages(const std::vector<Page>& pages, const Faces& faces,
                                const std::string& alias) {
  // Declared before the surface so that it is destroyed after it: the surface writes into this
  // string through Append.
  std::string out;
  if (pages.empty()) return Error::New("the document has no pages");
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_pdf_surface_create_for_stream(Append, &out, pages[0].width * kMMPoint,
                                          pages[0].height * kMMPoint),
      cairo_surface_destroy);
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> ctx(cairo_create(surface.get()), cairo_destroy);
  cairo_t* cr = ctx.get();

  // Outlines and advances as the font file gives them: the layout measured
  // with the same advances.
  std::unique_ptr<cairo_font_options_t, decltype(&cairo_font_options_destroy)> options(
      cairo_font_options_create(), cairo_font_options_destroy);
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);

  const std::string count = std::to_string(pages.size());
  for (const Page& page : pages) {
    // Cairo takes a new size only before anything is drawn on the page, so this comes first.
    cairo_pdf_surface_set_size(surface.get(), page.width * kMMPoint, page.height * kMMPoint);
    // Without the save and restore the scale would multiply from page to page.
    cairo_save(cr);
    cairo_scale(cr, kMMPoint, kMMPoint);
    cairo_set_font_options(cr, options.get());
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    for (const DrawOp& op : page.ops) {
      switch (op.kind) {
        case DrawOp::kText: {
          // The page count goes in before measuring, so centred and right-aligned text is placed
          // by the width it really has.
          const std::string text = op.page_count ? ReplaceAll(op.text, alias, count) : op.text;
          const Face& face = faces.Get(op.style);
          const double width = face.Width(text, op.size);
          double x = op.x + kCellInset;
          if (op.align == 'R') x = op.x + op.w - kCellInset - width;
          if (op.align == 'C') x = op.x + (op.w - width) / 2;
          cairo_set_font_face(cr, face.cairo());
          cairo_set_font_size(cr, op.size * kPointMM);
          Source(cr, op.text_color);
          cairo_move_to(cr, x, op.y);
          cairo_show_text(cr, text.c_str());
          // Showing text leaves a current point behind it; clearing the path keeps that out of the
          // next shape.
          cairo_new_path(cr);
          break;
        }
        case DrawOp::kLine:
          cairo_move_to(cr, op.x, op.y);
          // For a line, w and h hold the end point, not a size.
          cairo_line_to(cr, op.w, op.h);
          Stroke(cr, op);
          break;
        case DrawOp::kRect:
        case DrawOp::kRoundRect:
          Path(cr, op);
          if (op.fill) {
            Source(cr, op.fill_color);
            if (op.stroke) {
              // A plain fill would use up the path, which the outline drawn over it still needs.
              cairo_fill_preserve(cr);
            } else {
              cairo_fill(cr);
            }
          }
          if (op.stroke) Stroke(cr, op);
          break;
      }
    }
    cairo_restore(cr);
    cairo_show_page(cr);
  }
  cairo_status_t st = cairo_status(cr);
  ctx.reset();
  // Finishing writes the rest of the PDF into out, so the surface's status is complete only after
  // this. The context's status was taken before its release, and an error there takes precedence.
  cairo_surface_finish(surface.get());
  if (st == CAIRO_STATUS_SUCCESS) st = cairo_surface_status(surface.get());
  if (st != CAIRO_STATUS_SUCCESS) return Error::New(cairo_status_to_string(st));
  return out;
}

}  // namespace corv::pdf
