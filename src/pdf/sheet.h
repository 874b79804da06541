// Pieces shared by the A4 bill and the register sheet: the letterhead band
// at the top of every page, the page footer, and fitting a text to a cell.
#pragma once

#include <string>
#include <string_view>

#include "pdf/document.h"
#include "pdf/records/receipt.h"

namespace corv::pdf {

// The issue time as on the letterhead and slip, in the paper form:
// "5 Mar 2026, 14:07".
std::string IssuedText(const Receipt& r);

// Draws the letterhead band from the current y, between x a and a + b; the
// clinic's name, address and registration wrap within the left block. The
// position ends at x a, 4 mm under its rule (y0 + 17.6 when each of those
// takes one line).
void Letterhead(Document& doc, bool tax_invoice, double a, double b, const Receipt& r);

// Draws the footer 14 mm above the page's foot: the clinic's name, the
// credit line (each wrapping within its cell) and "Page N of {nb}".
void SheetFooter(Document& doc, double a, double b, const Receipt& r);

// text on one line (line breaks become spaces, trimmed) cut with "…" to fit
// width less 1.6 mm in the current font; empty when not even one character
// and "…" fit.
std::string FitCell(const Document& doc, std::string_view text, double width);

}  // namespace corv::pdf
