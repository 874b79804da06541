// Text helpers: UTF-8 decoding, Go-style %q quoting, trimming and case
// folding that understand UTF-8, and code-point counting. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corv::text {

inline constexpr uint32_t kBadRune = 0xFFFFFFFF;

// Decodes the code point starting at s[i]; *len gets its byte length.
// Returns kBadRune (with *len = 1) for an invalid or truncated sequence.
uint32_t DecodeRune(std::string_view s, size_t i, size_t* len);
void AppendRune(std::string& out, uint32_t cp);
bool ValidUTF8(std::string_view s);
// s with every invalid byte sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Number of code points (an invalid byte counts as one).
size_t RuneCount(std::string_view s);
// The first n code points of s.
std::string TruncateRunes(std::string_view s, size_t n);

// Go's %q: the text in double quotes with backslash escapes.
std::string Quote(std::string_view s);

// White space (ASCII and Unicode) removed at both ends.
std::string TrimSpace(std::string_view s);
std::string_view TrimSpaceView(std::string_view s);
// Lower and upper case for ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic letters; other code points are kept.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal ignoring case (as ToLower folds).
bool EqualFold(std::string_view a, std::string_view b);
bool EqualFoldASCII(std::string_view a, std::string_view b);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool IsDigits(std::string_view s);
// True when s holds an ASCII control character (below 0x20, or DEL): the
// bytes that could end or split a line of a header or a protocol command.
bool HasControl(std::string_view s);
// A name as typed or uploaded (a person's, a file's), made safe to show:
// line breaks, tabs and other white-space controls (also U+0085, U+2028,
// U+2029) become a space; every other control character (C0, DEL, C1) and
// the marks that change the direction of text (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069) are dropped; the result is trimmed.
// Invalid UTF-8 is left as it is.
std::string CleanName(std::string_view s);
// CleanName without the trimming: white space at either end is kept.
std::string CleanText(std::string_view s);
// An e-mail address that may stand in a header and an SMTP command: not
// empty, "@" in it, and no control character, space, "<" or ">".
bool MailboxUsable(std::string_view address);

// d in plain decimal notation (never an exponent) with the fewest digits
// that read back as d: 98.6, 7, 0.0000001.
std::string PlainDecimal(double d);

}  // namespace corv::text
