// Code 128 barcodes, code set B (ISO/IEC 15417), drawn as filled bars.
// Pure apart from the document drawn on; thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "pdf/document.h"

namespace corv::pdf {

// The element widths in modules of the whole symbol (start B, the text's
// values, the check value, stop), bar first and alternating; empty when the
// text is empty or holds a character outside ASCII 32 to 126.
std::vector<int> Code128(std::string_view text);

// Draws the barcode of text in the box, with a quiet zone of ten modules on
// each side inside it, in black (the fill colour stays black). Returns h, or
// 0 without drawing when the text cannot be encoded. The current position
// is not changed.
double DrawBarcode(Document& doc, std::string_view text, double x, double y, double w, double h);

}  // namespace corv::pdf
