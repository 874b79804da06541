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
  if (status == -1) {
    ADD_FAILURE() << "could not run " << command;
    return "";
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << command << " failed (" << status << "): " << out;
    return "";
  }
  return out;
}

PdfFile::PdfFile(const pdf::Doc& doc) : path_(dir_.Join("doc.pdf")) {
  std::ofstream(path_, std::ios::binary) << doc.body;
  if (const char* keep = getenv("CORV_KEEP_PDF"); keep != nullptr && *keep != 0) {
    std::filesystem::copy_file(path_, std::string(keep) + "/" + doc.filename,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

std::string PdfFile::Text(int page) const {
  std::string range = page > 0 ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
  return Run("pdftotext -layout -enc UTF-8" + range + " '" + path_ + "' -");
}

std::string PdfFile::RawText() const { return Run("pdftotext -raw -enc UTF-8 '" + path_ + "' -"); }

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
