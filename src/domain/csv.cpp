/*
 * Turns records into CSV text in a memory buffer and passes it to the stream in blocks. In Write
 * each cell is first guarded by CSVCell, and the guarded text then decides about quotes. The
 * stream's own state is the only record of failure, so an error may show up in a later call than
 * the one that supplied the data.
 */
#include "domain/csv.h"

namespace corv::domain {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The whole text is an optional sign, optional white space, a digit, further
// digits and commas, an optional decimal part and an optional per cent sign.
bool LooksNumeric(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
  while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\f' || s[i] == '\r')) ++i;
  if (i >= n || !IsDigit(s[i])) return false;
  ++i;
  while (i < n && (IsDigit(s[i]) || s[i] == ',')) ++i;
  if (i < n && s[i] == '.') {
    size_t j = i + 1;
    // A point needs a digit after it, so "-5." is not a number and gets the apostrophe.
    if (j >= n || !IsDigit(s[j])) return false;
    while (j < n && IsDigit(s[j])) ++j;
    i = j;
  }
  if (i < n && s[i] == '%') ++i;
  // Anything left over makes it text: "-2+3" stops at index 2 of 4 and is guarded, while
  // "-1,200.50%" is used up to its end.
  return i == n;
}

// White space at the start of a field: ASCII white space, NEL or NBSP.
bool StartsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  switch (s[0]) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r': return true;
    default: break;
  }
  // Both are two-byte UTF-8 sequences starting with 0xC2. The casts matter where char is signed,
  // as the byte would otherwise compare as negative.
  return s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xC2 &&
         (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0);
}

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return false;
  if (s.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return StartsWithSpace(s);
}

constexpr size_t kSpillAt = 4096;

}  // namespace

std::string CSVCell(std::string_view text) {
  if (text.empty() || LooksNumeric(text)) return std::string(text);
  switch (text[0]) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r': return "'" + std::string(text);
    default: return std::string(text);
  }
}

Error SafeCSV::Write(const std::vector<std::string>& record) {
  if (Error err = Err()) return err;
  for (size_t i = 0; i < record.size(); ++i) {
    if (i > 0) buf_.push_back(',');
    const std::string cell = CSVCell(record[i]);
    // "=A1,B1" is written as "'=A1,B1" inside double quotes, whereas a cell starting with a tab
    // now starts with the apostrophe and needs none on that account.
    if (!NeedsQuotes(cell)) {
      buf_ += cell;
      continue;
    }
    buf_.push_back('"');
    for (char c : cell) {
      if (c == '"') buf_.push_back('"');
      buf_.push_back(c);
    }
    buf_.push_back('"');
  }
  buf_.push_back('\n');
  // Tested after a whole record, so the buffer can grow past the limit. Success may mean the
  // record is only buffered: callers of Write must finish with Flush() and then check Err(), as
  // the destructor writes nothing.
  if (buf_.size() >= kSpillAt) Spill();
  return Err();
}

Error SafeCSV::WriteAll(const std::vector<std::vector<std::string>>& records) {
  for (const auto& record : records) {
    CORV_RETURN_IF_ERROR(Write(record));
  }
  Flush();
  return Err();
}

void SafeCSV::Spill() {
  if (buf_.empty() || !out_.good()) return;
  out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
  buf_.clear();
}

void SafeCSV::Flush() {
  Spill();
  if (out_.good()) out_.flush();
}

Error SafeCSV::Err() const {
  if (out_.good()) return Error();
  return Error::New("writing the CSV output failed");
}

}  // namespace corv::domain
