/*
 * Walks UTF-8 text one code point at a time: a function calls DecodeRune at an index, acts on the
 * result and advances by the length it reports. A bad sequence reports length 1, so such a loop
 * moves forward on any input, and the caller decides whether to copy the bad byte, replace it or
 * stop. Case mapping and white space rest on ranges written out here, not on the locale.
 */
#include "base/text.h"

#include <charconv>

namespace corv::text {

uint32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  *len = 1;
  if (i >= s.size()) return kBadRune;
  unsigned char c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return c0;
  int need;
  uint32_t cp;
  uint32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, so two-byte leads begin at 0xC2. min is the
  // smallest code point that needs this many bytes.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, cp = c0 & 0x07, min = 0x10000;
  } else {
    return kBadRune;
  }
  if (i + static_cast<size_t>(need) >= s.size()) return kBadRune;
  for (int k = 1; k <= need; ++k) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return kBadRune;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates. The bytes E0 80 AF decode to
  // 0x2F, below the min of 0x800. *len is still 1 here, so the caller resumes at the very next
  // byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBadRune;
  *len = static_cast<size_t>(need) + 1;
  return cp;
}

void AppendRune(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (DecodeRune(s, i, &len) == kBadRune) return false;
    i += len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    uint32_t cp = DecodeRune(s, i, &len);
    if (cp == kBadRune) {
      // Each byte of a cut-off sequence fails on its own, so E2 82 at the end of s becomes two
      // U+FFFD.
      AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    DecodeRune(s, i, &len);
    i += len;
  }
  return n;
}

// Cuts only between code points, so a multi-byte character is kept whole or left out. An invalid
// byte counts as one, as in RuneCount.
std::string TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len;
    DecodeRune(s, i, &len);
    i += len;
  }
  return std::string(s.substr(0, i));
}

std::string Quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    uint32_t cp = DecodeRune(s, i, &len);
    if (cp == kBadRune) {
      // Escapes the byte itself, not U+FFFD, so the output still shows what was there: 0xFF gives
      // \xff.
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          out += hex[cp >> 4];
          out += hex[cp & 0xF];
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 ||
                   cp == 0xFEFF) {
          out += "\\u";
          for (int sh = 12; sh >= 0; sh -= 4) out += hex[(cp >> sh) & 0xF];
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

bool IsSpaceRune(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

uint32_t LowerRune(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  // U+00D7 is the multiplication sign, which has no lower case.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return 'i';
    // In these two ranges the capital is the odd one of each pair: U+0139 becomes U+013A, and
    // U+013A stays.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    if (c == 0x178) return 0xFF;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

uint32_t UpperRune(uint32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c < 0x80) return c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x131) return 'I';
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 0) ? c - 1 : c;
    return (c % 2 == 1) ? c - 1 : c;
  }
  // U+03C2, the final sigma, is kept because 32 below it lies U+03A2, which is not a letter.
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

// Applies f to valid code points and copies invalid bytes unchanged. f must map ASCII to ASCII,
// because that result is stored as a single char.
template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    uint32_t cp = DecodeRune(s, i, &len);
    if (cp == kBadRune) {
      out += s[i];
    } else if (cp < 0x80) {
      out += static_cast<char>(f(cp));
    } else {
      AppendRune(out, f(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace

// The result points into s and lives only as long as its bytes do. Input that is all white space
// moves start to the end and gives an empty view.
std::string_view TrimSpaceView(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    uint32_t cp = DecodeRune(s, start, &len);
    if (cp == kBadRune || !IsSpaceRune(cp)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // step back to the start of the last code point
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    // k went back at most three bytes, over continuation bytes only. The code point counts only if
    // it ends exactly at end; with stray bytes in between, trimming stops.
    size_t len;
    uint32_t cp = DecodeRune(s, k, &len);
    if (cp == kBadRune || k + len != end || !IsSpaceRune(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

std::string ToLower(std::string_view s) { return MapRunes(s, LowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, UpperRune); }
bool EqualFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding A to Z keeps the length, so texts of different length cannot match. Bytes of non-ASCII
  // letters must be equal as they are.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  // The size test must come first, or the subtraction would wrap around when p is longer than s.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Keeps empty parts: "a,,b" split at "," gives "a", "" and "b", and an empty s gives one empty
// part. An empty sep would match without moving on, so s comes back whole.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t k = s.find(sep, start);
    if (k == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, k - start));
    start = k + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool HasControl(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Trimming comes last, because cleaning turns line breaks into spaces and can uncover a space that
// stood behind a dropped mark.
std::string CleanName(std::string_view s) { return TrimSpace(CleanText(s)); }

std::string CleanText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    uint32_t cp = DecodeRune(s, i, &len);
    // Length 1 means either ASCII or a bad byte, and the byte's value tells which.
    const bool valid = len > 1 || static_cast<unsigned char>(s[i]) < 0x80;
    if (!valid) {
      out.append(s.substr(i, len));
    } else if ((cp >= 0x09 && cp <= 0x0d) || cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
      out += ' ';
    } else if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
               (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)) {
      // dropped
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool MailboxUsable(std::string_view address) {
  if (address.find('@') == std::string_view::npos || HasControl(address)) return false;
  return address.find_first_of(" <>") == std::string_view::npos;
}

std::string PlainDecimal(double d) {
  // Fixed notation without a precision is the shortest text that reads
  // back as d; 400 characters hold any double written that way.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return "";
  return std::string(buf, r.ptr);
}

}  // namespace corv::text
