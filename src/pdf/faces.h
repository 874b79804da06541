// The two faces every document is drawn in: Noto Sans Mono regular and bold,
// linked into the executable and read from memory with FreeType.
//
// Loaded once, on first use, by whichever thread asks first; afterwards the
// faces are read-only and shared by every document on every thread (cairo
// locks a face while it reads glyphs from it). Internal to src/pdf.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

typedef struct _cairo_font_face cairo_font_face_t;

namespace corv::pdf {

enum class Style { kRegular, kBold };

class Face {
 public:
  // The advance of the code point's glyph in ems; code points the face
  // lacks take the advance of its missing-glyph box.
  double Advance(uint32_t cp) const;
  // The width of UTF-8 text at size_pt points, in mm (an invalid byte
  // counts as the replacement character it is drawn as).
  double Width(std::string_view text, double size_pt) const;
  cairo_font_face_t* cairo() const { return cairo_; }

 private:
  friend class FaceLoader;
  cairo_font_face_t* cairo_ = nullptr;
  double common_ = 0.6;   // the advance of nearly every glyph
  double missing_ = 0.6;  // the missing-glyph box
  // Code points whose advance differs from common_, sorted.
  std::vector<std::pair<uint32_t, double>> exceptions_;
  // Code points the face has, sorted, as ranges [first, last].
  std::vector<std::pair<uint32_t, uint32_t>> covered_;
};

struct Faces {
  Face regular;
  Face bold;
  const Face& Get(Style s) const { return s == Style::kBold ? bold : regular; }
};

// The loaded faces, or the error met loading them (the same on every call).
Result<const Faces*> LoadFaces();

}  // namespace corv::pdf
