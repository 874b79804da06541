/*
 * Measures text with the embedded fonts and loads them into the tables it measures from. LoadFaces
 * runs the loading once and keeps the two faces or the error in statics; FaceLoader::Load walks a
 * font's character map and records the covered ranges and the advances that differ from that of
 * 'M'. Face::Advance looks a code point up in those tables, and Face::Width adds up the advances
 * and turns them into millimetres. Both tables must stay sorted, because the lookups are binary
 * searches.
 */
#include "pdf/faces.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>

#include <algorithm>
#include <mutex>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include "base/embed.h"
#include "base/text.h"

CORV_EMBED_SET(pdf_fonts)

namespace corv::pdf {

class FaceLoader {
 public:
  static Error Load(FT_Library lib, std::string_view bytes, Face* out) {
    FT_Face ft = nullptr;
    // FreeType reads the font in place and does not copy it, so the bytes must outlive the face.
    if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes.data()),
                           static_cast<FT_Long>(bytes.size()), 0, &ft) != 0) {
      return Error::New("the font could not be read");
    }
    double em = ft->units_per_EM > 0 ? ft->units_per_EM : 1000;
    auto advance = [&](FT_UInt glyph) {
      FT_Fixed adv = 0;
      FT_Get_Advance(ft, glyph, FT_LOAD_NO_SCALE, &adv);
      return static_cast<double>(adv) / em;
    };
    out->missing_ = advance(0);
    FT_UInt m = FT_Get_Char_Index(ft, 'M');
    out->common_ = m != 0 ? advance(m) : out->missing_;

    FT_UInt glyph = 0;
    FT_ULong cp = FT_Get_First_Char(ft, &glyph);
    while (glyph != 0) {
      double a = advance(glyph);
      if (a != out->common_) out->exceptions_.emplace_back(static_cast<uint32_t>(cp), a);
      // The character map is walked in ascending order, so a code point either extends the last
      // range or opens a new one: 65, 66, 67, 70 become [65, 67] and [70, 70].
      if (!out->covered_.empty() && out->covered_.back().second + 1 == cp) {
        out->covered_.back().second = static_cast<uint32_t>(cp);
      } else {
        out->covered_.emplace_back(static_cast<uint32_t>(cp), static_cast<uint32_t>(cp));
      }
      cp = FT_Get_Next_Char(ft, cp, &glyph);
    }
    std::sort(out->exceptions_.begin(), out->exceptions_.end());

    // The FT_Face lives as long as the program: cairo holds it from here on.
    out->cairo_ = cairo_ft_font_face_create_for_ft_face(ft, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
    if (cairo_font_face_status(out->cairo_) != CAIRO_STATUS_SUCCESS) {
      return Error::New(std::string("the font could not be used: ") +
                        cairo_status_to_string(cairo_font_face_status(out->cairo_)));
    }
    return Error();
  }
};

double Face::Advance(uint32_t cp) const {
  // UINT32_MAX makes the search pass every range starting at or before cp, so the range just
  // before the result is the only candidate. With [65, 67] and [70, 70], cp 68 steps back to the
  // first range, whose end 67 is below 68, and gets the missing-glyph advance.
  auto cov = std::upper_bound(covered_.begin(), covered_.end(), std::make_pair(cp, UINT32_MAX));
  if (cov == covered_.begin() || std::prev(cov)->second < cp) return missing_;
  // The very low second value sorts before any real advance, so the search lands on cp's own entry
  // if it has one.
  auto it = std::lower_bound(exceptions_.begin(), exceptions_.end(), std::make_pair(cp, -1e300));
  if (it != exceptions_.end() && it->first == cp) return it->second;
  return common_;
}

double Face::Width(std::string_view s, double size_pt) const {
  double ems = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    uint32_t cp = text::DecodeRune(s, i, &len);
    ems += Advance(cp == text::kBadRune ? 0xFFFD : cp);
    i += len;
  }
  // Ten glyphs of 0.6 em at 12 pt make 72 pt, which is 25.4 mm.
  return ems * size_pt * 25.4 / 72.0;
}

Result<const Faces*> LoadFaces() {
  static Faces faces;
  static Error err;
  static std::once_flag once;
  // A failed load also returns normally from here, so it counts as done and is not tried again.
  std::call_once(once, [] {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) {
      err = Error::New("loading the document fonts: FreeType could not start");
      return;
    }
    const EmbeddedSet& set = embedded::pdf_fonts();
    struct {
      const char* path;
      Face* face;
    } want[] = {{"NotoSansMono-Regular.ttf", &faces.regular}, {"NotoSansMono-Bold.ttf", &faces.bold}};
    for (auto& w : want) {
      const EmbeddedFile* f = set.Find(w.path);
      if (f == nullptr) {
        err = Error::New(std::string("loading the document fonts: ") + w.path + " is not built in");
        return;
      }
      Error e = FaceLoader::Load(lib, f->data, w.face);
      if (e) {
        err = Error::Wrap(e, std::string("loading the document fonts: ") + w.path);
        return;
      }
    }
  });
  if (err) return err;
  return &faces;
}

}  // namespace corv::pdf
