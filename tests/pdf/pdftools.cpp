/*
 * Reads a finished PDF back by running command-line tools on it and parsing what they print. The
 * constructor writes the document into a temporary folder, and the query methods each start a tool
 * on that file, so nothing is cached between calls. Commands go through Run, which turns a failed
 * tool into a test failure and an empty string; the barcode scan calls Output directly because a
 * non-zero exit is acceptable there. Overprints and ExpectWithin then work on the word boxes
 * alone.
 */
#include "pdftools.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corv::pdftest {

namespace {

// Runs command; its standard output, and its wait status in *status (-1
// when it could not be started).
std::string Output(const std::string& command, int* status) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return "";
  }
  // The pipe is drained to its end before pclose, which waits for the command; closing early could
  // kill a tool that is still writing.
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

}  // namespace

std::string Run(const std::string& command) {
  int status = 0;
  std::string out = Output(command, &status);
  // -1 stands for a failed popen or a failed pclose; it is no wait status, so it is handled before
  // the macros below.
  if (status == -1) {
    ADD_FAILURE() << "could not run " << command;
    return "";
  }
  // The exit code means something only after a normal exit, so a command killed by a signal is
  // caught by the first test.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << command << " failed (" << status << "): " << out;
    return "";
  }
  return out;
}

// path_ is built from dir_, which works because the class declares dir_ first.
PdfFile::PdfFile(const pdf::Doc& doc) : path_(dir_.Join("doc.pdf")) {
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // copy below or a tool reads them.
  std::ofstream(path_, std::ios::binary) << doc.body;
  if (const char* keep = getenv("CORV_KEEP_PDF"); keep != nullptr && *keep != 0) {
    // Without an error_code argument copy_file throws, so a folder that doesn't exist ends the
    // test with an exception.
    std::filesystem::copy_file(path_, std::string(keep) + "/" + doc.filename,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

std::string PdfFile::Text(int page) const {
  std::string range = page > 0 ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
  return Run("pdftotext -layout -enc UTF-8" + range + " '" + path_ + "' -");
}

std::string PdfFile::RawText() const { return Run("pdftotext -raw -enc UTF-8 '" + path_ + "' -"); }

std::vector<WordBox> PdfFile::Words(int page) const {
  const std::string html = Run("pdftotext -bbox -enc UTF-8 -f " + std::to_string(page) + " -l " +
                               std::to_string(page) + " '" + path_ + "' -");
  std::vector<WordBox> out;
  auto attr = [](const std::string& tag, const std::string& name) {
    const size_t at = tag.find(name + "=\"");
    // The 2 skips the equals sign and the opening quote; stod stops at the closing one. A missing
    // attribute reads as 0.
    return at == std::string::npos ? 0.0 : std::stod(tag.substr(at + name.size() + 2));
  };
  for (size_t at = html.find("<word "); at != std::string::npos; at = html.find("<word ", at + 1)) {
    const size_t close = html.find('>', at), end = html.find("</word>", at);
    if (close == std::string::npos || end == std::string::npos) break;
    const std::string tag = html.substr(at, close - at);
    WordBox w{html.substr(close + 1, end - close - 1), attr(tag, "xMin"), attr(tag, "yMin"),
              attr(tag, "xMax"), attr(tag, "yMax")};
    // Entities pdftotext writes for markup characters.
    for (auto [from, to] : {std::pair<std::string, std::string>{"&amp;", "&"},
                            {"&lt;", "<"},
                            {"&gt;", ">"},
                            {"&quot;", "\""},
                            {"&apos;", "'"}}) {
      for (size_t i = w.text.find(from); i != std::string::npos; i = w.text.find(from, i + to.size())) {
        w.text.replace(i, from.size(), to);
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<std::string> Overprints(const std::vector<WordBox>& words) {
  std::vector<std::string> out;
  constexpr double kSlack = 0.1;
  for (size_t i = 0; i < words.size(); ++i) {
    for (size_t j = i + 1; j < words.size(); ++j) {
      const WordBox &a = words[i], &b = words[j];
      // Both overlaps are negative for boxes that lie apart. Two words 10 pt high on one line,
      // spanning 10-30 and 28-40, overlap by 2 across and 10 down, over the limit of 5, and are
      // reported.
      const double across = std::min(a.x_max, b.x_max) - std::max(a.x_min, b.x_min);
      const double down = std::min(a.y_max, b.y_max) - std::max(a.y_min, b.y_min);
      // Lines set close share a little of their boxes' ascent and descent;
      // words on one line share most of their height.
      const double half = 0.5 * std::min(a.y_max - a.y_min, b.y_max - b.y_min);
      if (across > kSlack && down > half) out.push_back("\"" + a.text + "\" and \"" + b.text + "\"");
    }
  }
  return out;
}

void ExpectWithin(const std::vector<WordBox>& words, const std::string& want, double left, double right) {
  constexpr double kPoints = 72 / 25.4, kSlack = 0.5;
  // next only moves forward, which is what enforces the order; other words in between are skipped.
  size_t next = 0;
  std::istringstream in(want);
  std::string token;
  while (in >> token) {
    while (next < words.size() && words[next].text != token) ++next;
    if (next == words.size()) {
      ADD_FAILURE() << "\"" << token << "\" of \"" << want << "\" is not on the page in its place";
      // Without this return the lookup below would read past the end of words.
      return;
    }
    const WordBox& w = words[next++];
    EXPECT_GE(w.x_min, left * kPoints - kSlack) << token << " of " << want;
    EXPECT_LE(w.x_max, right * kPoints + kSlack) << token << " of " << want;
  }
}

int PdfFile::Pages() const {
  std::istringstream in(Run("pdfinfo '" + path_ + "'"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pages:", 0) == 0) return std::stoi(line.substr(6));
  }
  return -1;
}

std::pair<double, double> PdfFile::PageSize(int page) const {
  std::istringstream in(
      Run("pdfinfo -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" + path_ + "'"));
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find("size:");
    // Given a page range pdfinfo puts the page number between "Page" and "size:", so the two are
    // matched separately. The "Pages:" line starts alike but has no "size:".
    if (line.rfind("Page", 0) == 0 && at != std::string::npos) {
      double w = 0, h = 0;
      sscanf(line.c_str() + at + 5, " %lf x %lf", &w, &h);
      return {w, h};
    }
  }
  return {0, 0};
}

std::string PdfFile::Fonts() const { return Run("pdffonts '" + path_ + "'"); }

std::vector<std::string> PdfFile::Barcodes(int page, int dpi) const {
  std::string png = dir_.Join("page");
  // -singlefile keeps the page number out of the image's name, so the scan below can count on
  // "page.png".
  Run("pdftoppm -png -r " + std::to_string(dpi) + " -f " + std::to_string(page) + " -l " +
      std::to_string(page) + " -singlefile '" + path_ + "' '" + png + "'");
  // zbarimg exits 4 when it finds nothing; that is an answer here.
  int status = 0;
  const std::string out = Output("zbarimg --quiet '" + png + ".png' 2>/dev/null", &status);
  std::vector<std::string> codes;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) codes.push_back(line);
  }
  // Sorting makes the result independent of the order in which the scanner finds the codes.
  std::sort(codes.begin(), codes.end());
  return codes;
}

std::string Words(const pdf::Doc& doc) {
  PdfFile f(doc);
  std::istringstream in(f.Text());
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

}  // namespace corv::pdftest
