// Reading PDFs back for the tests with poppler-utils and zbar-tools.
#pragma once

#include <string>
#include <vector>

#include "pdf/records/doc.h"
#include "testkit/testkit.h"

namespace corv::pdftest {

// Runs a shell command; its standard output, or "" (and a test failure)
// when it fails.
std::string Run(const std::string& command);

// A PDF written to a temporary folder that is removed on destruction.
// pdftotext -layout of every page with each run of white space made one
// blank, for finding phrases that the layout spreads over columns.
std::string Words(const pdf::Doc& doc);

// One word as pdftotext -bbox places it: its box in points from the page's
// top-left corner.
struct WordBox {
  std::string text;
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
};

// "a" and "b" for two words printed one over the other: their boxes
// overlap by more than a tenth of a point across and by more than half the
// lower word's height down.
std::vector<std::string> Overprints(const std::vector<WordBox>& words);

// Checks that the words of want (split at blanks) are on the page in that
// order, each inside the column from left to right (mm).
void ExpectWithin(const std::vector<WordBox>& words, const std::string& want, double left, double right);

class PdfFile {
 public:
  explicit PdfFile(const pdf::Doc& doc);
  PdfFile(const PdfFile&) = delete;
  PdfFile& operator=(const PdfFile&) = delete;
  const std::string& path() const { return path_; }

  // pdftotext -layout of one page (0: all pages), with form feeds.
  std::string Text(int page = 0) const;
  // pdftotext without -layout: texts in drawing order.
  std::string RawText() const;
  int Pages() const;
  // The words of page n with their boxes (pdftotext -bbox).
  std::vector<WordBox> Words(int page = 1) const;
  // The page size in points ("Page size" of pdfinfo), of page n.
  std::pair<double, double> PageSize(int page = 1) const;
  // pdffonts' table.
  std::string Fonts() const;
  // What zbarimg decodes from a rendering of page n at dpi, one
  // "TYPE:data" a line, sorted.
  std::vector<std::string> Barcodes(int page, int dpi) const;

 private:
  testkit::TempDir dir_;
  std::string path_;
};

}  // namespace corv::pdftest
