// CSV output that a spreadsheet cannot turn into a formula.
//
// CSVCell guards one cell: a text that a spreadsheet program would run as a
// formula (it starts with "=", "+", "-", "@", a tab or a carriage return)
// gets an apostrophe in front, unless the whole text reads as a number
// ("-12.50", "+5%", "1,23,456"), which stays a number.
//
// SafeCSV writes comma-separated records, each ended by a line feed, passing
// every cell through CSVCell. A field is put in double quotes when it holds
// a comma, a double quote, a carriage return or a line feed, or when it
// begins with white space; a double quote inside is doubled.
//
// SafeCSV buffers what it writes and hands it to the output stream on
// Flush() (and whenever the buffer grows large). The stream must outlive
// the writer. One SafeCSV is used by one thread at a time; CSVCell is a
// pure function and safe anywhere.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corv::domain {

// The text, or the text with an apostrophe in front when a spreadsheet would
// read it as a formula.
std::string CSVCell(std::string_view text);

class SafeCSV {
 public:
  explicit SafeCSV(std::ostream& out) : out_(out) {}
  ~SafeCSV() = default;
  SafeCSV(const SafeCSV&) = delete;
  SafeCSV& operator=(const SafeCSV&) = delete;

  // Writes one record, every cell guarded; the caller's record is left as it
  // was. An error means the output has failed; nothing more can be written.
  Error Write(const std::vector<std::string>& record);
  // Writes every record in turn and flushes. The first failing record's
  // error is returned at once, without a flush.
  Error WriteAll(const std::vector<std::vector<std::string>>& records);
  // Hands everything buffered to the stream and flushes it.
  void Flush();
  // The output's failure, if any, so far.
  Error Err() const;

 private:
  void Spill();

  std::ostream& out_;
  std::string buf_;
};

}  // namespace corv::domain
