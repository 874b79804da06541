#include "analyser/message.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace corv::analyser {
namespace {

constexpr char kSTX = 0x02;
constexpr char kETX = 0x03;
constexpr char kEOT = 0x04;
constexpr char kENQ = 0x05;
constexpr char kACK = 0x06;
constexpr char kVT = 0x0B;
constexpr char kNAK = 0x15;
constexpr char kETB = 0x17;
constexpr char kFS = 0x1C;

// The blanks a "\s" of our patterns stands for (tab, newline, form feed,
// carriage return, space; not vertical tab).
bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trim(std::string_view s) { return text::TrimSpaceView(s); }

// s without the bytes a, b, c and d, copied run by run.
std::string Without(std::string_view s, char a, char b, char c, char d) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char x = s[i];
    if (x == a || x == b || x == c || x == d) {
      out.append(s.data() + run, i - run);
      run = i + 1;
    }
  }
  out.append(s.data() + run, s.size() - run);
  return out;
}

// Calls fn for every piece of s between the bytes a, b and c;
// empty pieces are skipped.
template <class Fn>
void ForEachPiece(std::string_view s, char a, char b, char c, Fn&& fn) {
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != a && s[i] != b && s[i] != c) continue;
    if (i > start) fn(s.substr(start, i - start));
    start = i + 1;
  }
}

// The n-th piece of s split at sep (0-based); empty beyond the end.
std::string_view Piece(std::string_view s, size_t n, char sep) {
  size_t start = 0;
  for (; n > 0; --n) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) return {};
    start = p + 1;
  }
  size_t end = s.find(sep, start);
  return s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Splits s into fields at sep once, so that a record is not rescanned for
// every field it is asked for.
class Fields {
 public:
  explicit Fields(std::string_view s, char sep = '|') {
    size_t start = 0;
    while (true) {
      size_t p = s.find(sep, start);
      if (p == std::string_view::npos) {
        f_.push_back(s.substr(start));
        break;
      }
      f_.push_back(s.substr(start, p - start));
      start = p + 1;
    }
  }
  std::string_view operator[](size_t i) const { return i < f_.size() ? f_[i] : std::string_view{}; }
  size_t size() const { return f_.size(); }

 private:
  std::vector<std::string_view> f_;
};

// A character a message may declare as a separator: printable ASCII, not a
// letter, digit or blank.
bool IsSeparator(char c) {
  return c > ' ' && c < 0x7f && !IsDigit(c) && !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z');
}

// True when the separators in seps (the field separator first) can be told
// apart: each a separator character, none used twice.
bool Distinct(std::string_view seps) {
  for (size_t i = 0; i < seps.size(); ++i) {
    if (!IsSeparator(seps[i]) || seps.find(seps[i], i + 1) != std::string_view::npos) return false;
  }
  return true;
}

// s without blanks and a byte-order mark at its start: where a segment's
// name begins.
std::string_view SegmentStart(std::string_view s) {
  while (true) {
    if (!s.empty() && (s[0] == ' ' || s[0] == '\t')) {
      s.remove_prefix(1);
    } else if (s.starts_with("\xEF\xBB\xBF")) {
      s.remove_prefix(3);
    } else {
      return s;
    }
  }
}

// An HL7 header segment (from SegmentStart): "MSH" and a field separator
// after it.
bool IsMSH(std::string_view seg) { return seg.size() >= 4 && seg.starts_with("MSH"); }

// The separators an HL7 header declares: false when they cannot be told
// apart. MSH-2 holds the encoding characters, the component separator
// first.
bool HL7Separators(std::string_view msh, char* field, char* component) {
  *field = msh[3];
  std::string_view enc = msh.substr(4);
  enc = enc.substr(0, enc.find(*field));
  if (enc.empty() || enc.size() > 5) return false;
  std::string seps(1, *field);
  seps += enc;
  if (!Distinct(seps)) return false;
  *component = enc[0];
  return true;
}

// Matches "-?\d+(?:\.\d+)?" at s[i]; returns the end of the match or npos.
size_t MatchDecimal(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '-') ++i;
  size_t digits = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == digits) return std::string_view::npos;
  if (i + 1 < s.size() && s[i] == '.' && IsDigit(s[i + 1])) {
    i += 2;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i;
}

// A matched decimal as a double; absent when it overflows.
std::optional<double> DecimalValue(std::string_view num) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Either too large (absent) or too small to tell from zero.
    std::string_view mag = num.substr(num[0] == '-' ? 1 : 0);
    size_t nonzero = mag.find_first_not_of('0');
    if (nonzero != std::string_view::npos && mag[nonzero] != '.') return std::nullopt;
    return num[0] == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || ptr != num.data() + num.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The separator of a range at s[i] ("-", "–", "to" or "^"); its length or 0.
size_t MatchRangeSep(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  if (s[i] == '-' || s[i] == '^') return 1;
  if (s.compare(i, 2, "to") == 0) return 2;
  if (s.compare(i, 3, "\xE2\x80\x93") == 0) return 3;  // en dash
  return 0;
}

Value MakeValue(std::string_view code, std::string_view name, std::string_view raw, std::string_view unit,
                std::string_view range, std::string_view flag) {
  Value v;
  v.code = std::string(code);
  v.name = std::string(name);
  v.raw = std::string(Trim(raw));
  v.num = ReadNumber(v.raw);
  v.unit = std::string(unit);
  auto [low, high] = ReadRange(range);
  v.low = low;
  v.high = high;
  v.flag = std::string(Trim(flag));
  return v;
}

// ---- ASTM ----

// Calls fn for every record of an ASTM text, framed or plain.
template <class Fn>
void ForEachASTMRecord(std::string_view text, Fn&& fn) {
  // Handshake bytes carry nothing.
  std::string s = Without(text, kENQ, kEOT, kACK, kNAK);
  // A record split over frames: the first frame ends in ETB; drop from the
  // ETB through the next STX and its frame number so the record runs on.
  if (s.find(kETB) != std::string::npos) {
    std::string joined;
    joined.reserve(s.size());
    size_t i = 0;
    while (true) {
      size_t etb = s.find(kETB, i);
      size_t stx = etb == std::string::npos ? etb : s.find(kSTX, etb);
      if (stx == std::string::npos) {
        joined.append(s, i, std::string::npos);
        break;
      }
      joined.append(s, i, etb - i);
      i = std::min(stx + 2, s.size());
    }
    s = std::move(joined);
  }
  // Records end at CR, as the listener reads them; an LF inside a record
  // ends nothing. Only a text without any CR (a file with LF line ends) has
  // its records end at LF.
  const char lf = s.find('\r') == std::string::npos ? '\n' : '\r';
  ForEachPiece(s, '\r', lf, kSTX, [&](std::string_view piece) {
    for (size_t i = 0; i < piece.size(); ++i) {
      if (piece[i] == kETX || piece[i] == kETB) {
        piece = piece.substr(0, i);
        break;
      }
    }
    piece = Trim(SegmentStart(Trim(piece)));  // a file's byte-order mark too
    if (piece.empty()) return;
    // A frame number before a record letter and its field separator.
    if (piece.size() >= 3 && piece[0] >= '0' && piece[0] <= '7' &&
        std::string_view("HPOQRCLMS").find(piece[1]) != std::string_view::npos && IsSeparator(piece[2])) {
      piece.remove_prefix(1);
    }
    // A record: its type and a separator, or a bare terminator.
    if ((piece.size() >= 2 && IsSeparator(piece[1])) || piece == "L" || piece == "l") fn(piece);
  });
}

Reading ReadASTM(std::string_view text) {
  Reading out;
  ASTMRecords records;
  bool have_order = false;
  // The current message's result records, and the values read from them.
  int message_records = 0, message_values = 0;
  auto message_ends = [&] {
    if (message_records > 0 && message_values == 0) out.results_unread = true;
    message_records = message_values = 0;
    have_order = false;
  };
  ForEachASTMRecord(text, [&](std::string_view record) {
    const ASTMRecords::Kind kind = records.Next(record);
    if (kind != ASTMRecords::Kind::kOther) {
      message_ends();
      if (records.unreadable()) out.separators_unreadable = true;
      return;
    }
    Fields f(record, records.field());
    std::string_view type = f[0];
    if (type.size() != 1) return;
    if (type[0] == 'R') ++out.result_records;
    if (records.unreadable()) return;
    const char comp = records.component();
    if (type[0] == 'O') {
      Result r;
      r.sample = std::string(Trim(Piece(f[2], 0, comp)));
      out.results.push_back(std::move(r));
      have_order = true;
      return;
    }
    if (type[0] != 'R') return;
    ++message_records;
    if (!have_order) return;
    // The first component of the test ID that is not blank.
    std::string_view code;
    std::string_view id = f[2];
    size_t start = 0;
    while (start <= id.size()) {
      size_t end = id.find(comp, start);
      if (end == std::string_view::npos) end = id.size();
      std::string_view c = Trim(id.substr(start, end - start));
      if (!c.empty()) {
        code = c;
        break;
      }
      start = end + 1;
    }
    if (code.empty()) return;
    ++message_values;
    out.results.back().values.push_back(MakeValue(code, {}, f[3], Trim(f[4]), f[5], f[6]));
  });
  message_ends();
  return out;
}

// ---- HL7 ----

// Calls fn for every segment of an HL7 text, MLLP bytes removed, split at
// CR and LF, empty pieces skipped. Segments are not trimmed here.
template <class Fn>
void ForEachHL7Segment(std::string_view text, Fn&& fn) {
  std::string s = Without(text, kVT, kFS, kFS, kFS);
  ForEachPiece(s, '\r', '\n', '\n', fn);
}

Reading ReadHL7(std::string_view text) {
  Reading out;
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t current = kNone;
  char field = '|', comp = '^';
  bool unreadable = false;
  int message_records = 0, message_values = 0;
  auto message_ends = [&] {
    if (message_records > 0 && message_values == 0) out.results_unread = true;
    message_records = message_values = 0;
  };
  ForEachHL7Segment(text, [&](std::string_view seg) {
    const std::string_view start = SegmentStart(seg);
    if (IsMSH(start)) {
      message_ends();
      current = kNone;
      unreadable = !HL7Separators(start, &field, &comp);
      if (unreadable) out.separators_unreadable = true;
      return;
    }
    Fields f(Trim(seg), field);
    std::string_view name = f[0];
    if (name.size() != 3) return;
    if (name == "OBX") ++out.result_records;
    if (unreadable) return;
    if (name == "OBR") {
      std::string_view sample = Piece(f[3], 0, comp);
      if (sample.empty()) sample = Piece(f[2], 0, comp);
      Result r;
      r.sample = std::string(Trim(sample));
      out.results.push_back(std::move(r));
      current = out.results.size() - 1;
    } else if (name == "SPM") {
      if (current != kNone && out.results[current].sample.empty()) {
        out.results[current].sample = std::string(Trim(Piece(f[2], 0, comp)));
      }
    } else if (name == "OBX") {
      ++message_records;
      if (current == kNone) {
        out.results.emplace_back();
        current = out.results.size() - 1;
      }
      std::string_view code = Trim(Piece(f[3], 0, comp));
      if (code.empty()) return;
      ++message_values;
      out.results[current].values.push_back(
          MakeValue(code, Trim(Piece(f[3], 1, comp)), f[5], Trim(Piece(f[6], 0, comp)), f[7], f[8]));
    }
  });
  message_ends();
  return out;
}

}  // namespace

std::optional<double> ReadNumber(std::string_view text) {
  std::string s;
  for (char c : Trim(text)) {
    if (c != ',') s.push_back(c);
  }
  size_t i = 0;
  if (i < s.size() && (s[i] == '<' || s[i] == '>')) ++i;
  while (i < s.size() && IsBlank(s[i])) ++i;
  size_t end = MatchDecimal(s, i);
  if (end != s.size()) return std::nullopt;
  return DecimalValue(std::string_view(s).substr(i));
}

std::pair<std::optional<double>, std::optional<double>> ReadRange(std::string_view s) {
  // Leftmost match; at any start the match is unique (each part is greedy
  // and what follows it can never be part of it).
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '-' && !IsDigit(s[i])) continue;
    size_t a_end = MatchDecimal(s, i);
    if (a_end == std::string_view::npos) continue;
    size_t j = a_end;
    while (j < s.size() && IsBlank(s[j])) ++j;
    size_t sep = MatchRangeSep(s, j);
    if (sep == 0) continue;
    j += sep;
    while (j < s.size() && IsBlank(s[j])) ++j;
    size_t b_end = MatchDecimal(s, j);
    if (b_end == std::string_view::npos) continue;
    return {DecimalValue(s.substr(i, a_end - i)), DecimalValue(s.substr(j, b_end - j))};
  }
  return {std::nullopt, std::nullopt};
}

Reading Read(std::string_view protocol, std::string_view text) {
  if (protocol == "hl7") return ReadHL7(text);
  return ReadASTM(text);
}

std::vector<Result> Parse(std::string_view protocol, std::string_view text) {
  return Read(protocol, text).results;
}

ASTMRecords::Kind ASTMRecords::Next(std::string_view record) {
  record = Trim(record);
  if (record.size() >= 2 && (record[0] == 'H' || record[0] == 'h') && IsSeparator(record[1])) {
    // "H|\^&": the field separator, then the repeat, component and escape
    // separators up to the next field separator (none: the usual ones).
    field_ = record[1];
    std::string_view declared = record.substr(2);
    declared = declared.substr(0, declared.find(field_));
    std::string seps(1, field_);
    seps += declared.empty() ? std::string_view("\\^&") : declared.substr(0, 3);
    unreadable_ = seps.size() < 4 || !Distinct(seps);
    component_ = unreadable_ ? '^' : seps[2];
    return Kind::kHeader;
  }
  const std::string_view type = Trim(record.substr(0, record.find(field_)));
  if (type == "L" || type == "l") {
    // The next message declares its own.
    field_ = '|';
    component_ = '^';
    unreadable_ = false;
    return Kind::kTerminator;
  }
  return Kind::kOther;
}

std::string ReadAs(std::string_view protocol, std::string_view text) {
  if (protocol == "hl7") return "hl7";
  for (size_t at = text.find("MSH"); at != std::string_view::npos; at = text.find("MSH", at + 1)) {
    if (at + 3 >= text.size() || !IsSeparator(text[at + 3])) continue;
    // Blanks before it, as the segment is read trimmed, and a byte-order
    // mark.
    size_t begin = at;
    while (true) {
      if (begin > 0 && (text[begin - 1] == ' ' || text[begin - 1] == '\t')) {
        --begin;
      } else if (begin >= 3 && text.substr(begin - 3, 3) == "\xEF\xBB\xBF") {
        begin -= 3;
      } else {
        break;
      }
    }
    if (begin == 0 || text[begin - 1] == kVT || text[begin - 1] == '\r' || text[begin - 1] == '\n') return "hl7";
  }
  return std::string(protocol);
}

bool HoldsResults(std::string_view protocol, std::string_view text) {
  for (const Result& r : Parse(ReadAs(protocol, text), text)) {
    if (!r.values.empty()) return true;
  }
  return false;
}

bool HoldsResultRecords(std::string_view text) {
  return ReadASTM(text).result_records > 0 || ReadHL7(text).result_records > 0;
}

std::vector<std::string_view> HL7Messages(std::string_view block) {
  constexpr size_t npos = std::string_view::npos;
  // The sender began the block again at its last VT before a header (CR
  // and LF between them allowed).
  for (size_t vt = block.size(); vt > 0;) {
    vt = block.rfind(kVT, vt - 1);
    if (vt == npos) break;
    size_t i = vt + 1;
    while (i < block.size() && (block[i] == '\r' || block[i] == '\n')) ++i;
    // Only the few bytes that make a header are looked at, so that a block
    // of many VTs is read in one pass.
    const std::string_view seg = SegmentStart(block.substr(i));
    if (IsMSH(seg) && seg.substr(0, 4).find_first_of("\r\n") == npos) {
      block.remove_prefix(i);
      break;
    }
  }
  // Split before every header but the first.
  std::vector<std::string_view> out;
  size_t begin = 0;
  bool header_seen = false;
  for (size_t i = 0;;) {
    const size_t end = block.find_first_of("\r\n", i);
    if (IsMSH(SegmentStart(block.substr(i, end == npos ? npos : end - i)))) {
      if (header_seen) {
        out.push_back(block.substr(begin, i - begin));
        begin = i;
      }
      header_seen = true;
    }
    if (end == npos) break;
    i = end + 1;
  }
  out.push_back(block.substr(begin));
  return out;
}

std::string Ack(std::string_view message) { return Ack(message, "AA", {}); }

std::string Ack(std::string_view message, std::string_view code, std::string_view text) {
  // The control ID as the reader finds the header: after blanks and a
  // byte-order mark, its fields split at the separator it declares, not
  // trimmed.
  std::string id;
  ForEachHL7Segment(message, [&](std::string_view seg) {
    seg = SegmentStart(seg);
    if (!IsMSH(seg)) return;
    Fields f(seg, seg[3]);
    id = f.size() >= 10 ? std::string(f[9]) : std::string();
  });
  std::string out;
  out.reserve(64 + 2 * id.size() + text.size());
  out += kVT;
  out += "MSH|^~\\&|CORVANTILE|LAB|||||ACK|";
  out += id;
  out += "|P|2.3.1\rMSA|";
  out += code;
  out += '|';
  out += id;
  if (!text.empty()) {
    out += '|';
    // The reason as HL7 text: the delimiters escaped, control bytes
    // (segment and block ends among them) left out.
    for (char c : text) {
      switch (c) {
        case '|': out += "\\F\\"; break;
        case '^': out += "\\S\\"; break;
        case '~': out += "\\R\\"; break;
        case '&': out += "\\T\\"; break;
        case '\\': out += "\\E\\"; break;
        default:
          if (static_cast<unsigned char>(c) >= 0x20) out += c;
      }
    }
  }
  out += '\r';
  out += kFS;
  out += '\r';
  return out;
}

}  // namespace corv::analyser
