// The record a register sheet is drawn from.
// Callers (the printing and sample services) fill these plain values and
// hand them to a layout (layouts.h); the layouts only read them. Texts are
// UTF-8 (invalid bytes are replaced when drawn).
#pragma once

#include <string>
#include <vector>

#include "pdf/records/receipt.h"

namespace corv::pdf {

// A column of a register sheet.
struct RegisterColumn {
  std::string title;  // printed upper-cased
  double width = 0;   // share of the table width, 1 being the whole
  std::string align;  // "L", "C" or "R"
  // A text too wide for the column wraps onto further lines of its row
  // (which grows) instead of being cut with "…".
  bool wrap = false;
};

// A tabular register on landscape A4.
struct Register {
  // The head: clinic_name, subtitle, phone and registration for the
  // letterhead; kind (the register's title) and number (the day or period)
  // for its right block and the file name; issued_at and collected_by for
  // the generated-on line; credit_line for the footer.
  Receipt receipt;
  std::vector<RegisterColumn> columns;
  // One text per column; a short row leaves its last cells empty, extra
  // texts are ignored.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> totals;      // may be shorter than columns
  std::string summary;                  // one line under the table, right-aligned
  std::string empty;                    // printed instead of the table without rows
  std::string note;                     // right end of the generated-on line
  std::vector<std::string> signatures;  // the caption under each signature line
};

}  // namespace corv::pdf
