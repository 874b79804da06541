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

// Splits s into fields at "|" once, so that a record is not rescanned for
// every field it is asked for.
class Fields {
 public:
  explicit Fields(std::string_view s) {
    size_t start = 0;
    while (true) {
      size_t p = s.find('|', start);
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
  ForEachPiece(s, '\r', '\n', kSTX, [&](std::string_view piece) {
    for (size_t i = 0; i < piece.size(); ++i) {
      if (piece[i] == kETX || piece[i] == kETB) {
        piece = piece.substr(0, i);
        break;
      }
    }
    piece = Trim(piece);
    if (piece.empty()) return;
    // A frame number before a record letter and its "|".
    if (piece.size() >= 3 && piece[0] >= '0' && piece[0] <= '7' &&
        std::string_view("HPOQRCLMS").find(piece[1]) != std::string_view::npos && piece[2] == '|') {
      piece.remove_prefix(1);
    }
    if (piece.size() >= 2 && piece[1] == '|') fn(piece);
  });
}

std::vector<Result> ParseASTM(std::string_view text) {
  std::vector<Result> out;
  bool have_order = false;
  ForEachASTMRecord(text, [&](std::string_view record) {
    Fields f(record);
    std::string_view type = f[0];
    if (type.size() != 1) return;
    if (type[0] == 'O') {
      Result r;
      r.sample = std::string(Trim(Piece(f[2], 0, '^')));
      out.push_back(std::move(r));
      have_order = true;
      return;
    }
    if (type[0] != 'R' || !have_order) return;
    // The first component of the test ID that is not blank.
    std::string_view code;
    std::string_view id = f[2];
    size_t start = 0;
    while (start <= id.size()) {
      size_t end = id.find('^', start);
      if (end == std::string_view::npos) end = id.size();
      std::string_view c = Trim(id.substr(start, end - start));
      if (!c.empty()) {
        code = c;
        break;
      }
      start = end + 1;
    }
    if (code.empty()) return;
    out.back().values.push_back(MakeValue(code, {}, f[3], Trim(f[4]), f[5], f[6]));
  });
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

std::vector<Result> ParseHL7(std::string_view text) {
  std::vector<Result> out;
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t current = kNone;
  ForEachHL7Segment(text, [&](std::string_view seg) {
    Fields f(Trim(seg));
    std::string_view name = f[0];
    if (name.size() != 3) return;
    if (name == "MSH") {
      current = kNone;
    } else if (name == "OBR") {
      std::string_view sample = Piece(f[3], 0, '^');
      if (sample.empty()) sample = Piece(f[2], 0, '^');
      Result r;
      r.sample = std::string(Trim(sample));
      out.push_back(std::move(r));
      current = out.size() - 1;
    } else if (name == "SPM") {
      if (current != kNone && out[current].sample.empty()) {
        out[current].sample = std::string(Trim(Piece(f[2], 0, '^')));
      }
    } else if (name == "OBX") {
      if (current == kNone) {
        out.emplace_back();
        current = out.size() - 1;
      }
      std::string_view code = Trim(Piece(f[3], 0, '^'));
      if (code.empty()) return;
      out[current].values.push_back(
          MakeValue(code, Trim(Piece(f[3], 1, '^')), f[5], Trim(Piece(f[6], 0, '^')), f[7], f[8]));
    }
  });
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

std::vector<Result> Parse(std::string_view protocol, std::string_view text) {
  if (protocol == "hl7") return ParseHL7(text);
  return ParseASTM(text);
}

std::string ReadAs(std::string_view protocol, std::string_view text) {
  if (protocol == "hl7") return "hl7";
  for (size_t at = text.find("MSH|"); at != std::string_view::npos; at = text.find("MSH|", at + 1)) {
    // Blanks before it, as the segment is read trimmed, and a byte-order
    // mark at the start of a file.
    size_t begin = at;
    while (begin > 0 && (text[begin - 1] == ' ' || text[begin - 1] == '\t')) --begin;
    if (begin == 3 && text.starts_with("\xEF\xBB\xBF")) begin = 0;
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
  bool found = false;
  ForEachASTMRecord(text, [&](std::string_view record) { found = found || Piece(record, 0, '|') == "R"; });
  if (found) return true;
  ForEachHL7Segment(text, [&](std::string_view seg) { found = found || Piece(Trim(seg), 0, '|') == "OBX"; });
  return found;
}

std::string Ack(std::string_view message) { return Ack(message, "AA", {}); }

std::string Ack(std::string_view message, std::string_view code, std::string_view text) {
  std::string id;
  ForEachHL7Segment(message, [&](std::string_view seg) {
    if (Piece(seg, 0, '|') != "MSH") return;
    Fields f(seg);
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
