/*
 * Turns record values into the strings the layouts print and wraps a rendered document with its
 * file name. The text functions work only on their arguments; DescribePatient combines Capitalise
 * and JoinNonEmpty, and PaperTime is FormatIn with a fixed layout. Output comes last, once a
 * layout has finished drawing.
 */
#include "pdf/format.h"

#include <chrono>
#include <cstdio>

#include "base/text.h"

namespace corv::pdf {

namespace {

// The first code point upper-cased, the rest lower-cased.
std::string Capitalise(std::string_view s) {
  if (s.empty()) return "";
  size_t len = 1;
  // The first code point may take several bytes, so the split uses its decoded length.
  text::DecodeRune(s, 0, &len);
  return text::ToUpper(s.substr(0, len)) + text::ToLower(s.substr(len));
}

}  // namespace

std::string Money(domain::Paise p) {
  std::string s = p.Display();
  // The suffix test guards the cut, so three characters go only when they really are ".00".
  if (p.value() % 100 == 0 && text::HasSuffix(s, ".00")) s.resize(s.size() - 3);
  return s;
}

std::string DescribePatient(const Receipt& r) {
  std::string parts[3];
  if (r.age > 0) parts[0] = std::to_string(r.age) + " years";
  parts[1] = Capitalise(text::TrimSpace(r.sex));
  parts[2] = r.patient_code;
  return JoinNonEmpty(" \xC2\xB7 ", {parts[0], parts[1], parts[2]});
}

std::string JoinNonEmpty(std::string_view sep, std::initializer_list<std::string_view> texts) {
  std::string out;
  bool first = true;
  for (std::string_view t : texts) {
    if (text::TrimSpaceView(t).empty()) continue;
    if (!first) out += sep;
    out += t;
    first = false;
  }
  return out;
}

std::string ModeName(std::string_view mode) {
  if (mode.empty()) return "";
  if (text::EqualFold(mode, "upi")) return "UPI";
  if (text::EqualFold(mode, "account")) return "On account";
  return Capitalise(mode);
}

std::string Trim(std::string_view s, int64_t n) {
  if (n <= 0) return "";
  if (static_cast<int64_t>(text::RuneCount(s)) <= n) return std::string(s);
  // One code point is reserved for the ellipsis: n = 24 keeps at most 23 of the text. Trimming
  // first avoids a space before the "…".
  return text::TrimSpace(text::TruncateRunes(s, static_cast<size_t>(n - 1))) + "\xE2\x80\xA6";
}

std::string Safe(std::string_view s) {
  if (s.empty()) return "receipt";
  std::string out(s);
  for (char& c : out) {
    if (c == ' ' || c == '/' || c == '\\') c = '-';
  }
  return out;
}

std::string RatePercent(int64_t bp) {
  const bool negative = bp < 0;
  // Negating as unsigned keeps the lowest int64_t value defined, where -bp would overflow.
  const uint64_t v = negative ? 0 - static_cast<uint64_t>(bp) : static_cast<uint64_t>(bp);
  std::string s = std::to_string(v / 100);
  const uint64_t frac = v % 100;
  // Two digits are needed only when the last is not zero: 1205 gives "12.05", 1250 takes the other
  // branch to "12.5", and 1200 gets no decimals.
  if (frac % 10 != 0) {
    char buf[4];
    std::snprintf(buf, sizeof buf, ".%02u", static_cast<unsigned>(frac));
    s += buf;
  } else if (frac != 0) {
    s += "." + std::to_string(frac / 10);
  }
  return negative ? "-" + s : s;
}

std::string FormatIn(Time t, std::optional<int> utc_offset, std::string_view layout) {
  if (!utc_offset) return timeutil::Format(t, layout);
  return timeutil::Format(t + std::chrono::seconds(*utc_offset), layout, true);
}

std::string PaperTime(Time t, std::optional<int> utc_offset) { return FormatIn(t, utc_offset, kPaperTime); }

Result<Doc> Output(Document& doc, std::string filename) {
  auto body = doc.Render();
  if (!body.ok()) return Error::Wrap(body.error(), "rendering the document");
  return Doc{std::move(filename), std::move(body).value()};
}

}  // namespace corv::pdf
