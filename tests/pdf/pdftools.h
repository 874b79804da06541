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
