/*
 * Builds UPI payment links as text and turns text into a QR code, as a matrix of modules or as an
 * SVG drawing. Link trims and escapes its parts but does not call ValidID, so checking the ID is a
 * separate step for the caller. Modules does the encoding; SVG draws its matrix and passes its
 * error on.
 */
#include "upi/upi.h"

#include <qrcodegen.hpp>
#include <stdexcept>

#include "base/text.h"

namespace corv::upi {

const Error ErrTooLong = Error::Sentinel(ErrorKind::kInvalid, "that text is too long for a QR code");

namespace {

// Plain ASCII ranges, so the locale has no say and the bytes of a non-ASCII UTF-8 character match
// none of them.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

}  // namespace

bool ValidID(std::string_view raw) {
  const std::string_view id = text::TrimSpaceView(raw);
  // The split is at the first "@"; a second one lands in the handle and is refused there, as in
  // "ab@cd@e".
  const size_t at = id.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view user = id.substr(0, at), handle = id.substr(at + 1);
  if (user.size() < 2 || user.size() > 256) return false;
  for (char c : user) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  // A letter, then 1 to 64 letters, digits, dots or hyphens (no second "@").
  if (handle.size() < 2 || handle.size() > 65 || !IsAlpha(handle[0])) return false;
  for (char c : handle.substr(1)) {
    if (!IsAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 127 too: 0xE2
    // becomes "%E2".
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Link(std::string_view id, std::string_view payee, int64_t paise, std::string_view note) {
  // Rupees and paise as "%d.%02d" of paise / 100 and paise % 100.
  std::string amount = std::to_string(paise / 100) + ".";
  const int64_t rest = paise % 100;
  // Keeps two decimals: 12305 paise has a rest of 5 and gives "123.05", not "123.5".
  if (rest < 10) amount += '0';
  amount += std::to_string(rest);

  std::string out = "upi://pay?pa=";
  out += text::TrimSpaceView(id);
  out += "&pn=" + QueryEscape(text::TrimSpaceView(payee));
  out += "&am=" + amount;
  out += "&cu=INR&tn=" + QueryEscape(note);
  return out;
}

Result<ModuleMatrix> Modules(std::string_view text) {
  try {
    // Bytes as they are (a NUL included), or the encoder's cheaper modes
    // for plain text; the level stays M, the version the smallest that fits.
    std::vector<qrcodegen::QrSegment> segs;
    if (text.find('\0') == std::string_view::npos) {
      // makeSegments reads a C string and would stop at the first NUL, hence the byte segment in
      // the other branch.
      segs = qrcodegen::QrSegment::makeSegments(std::string(text).c_str());
    } else {
      segs.push_back(qrcodegen::QrSegment::makeBytes(std::vector<uint8_t>(text.begin(), text.end())));
    }
    const qrcodegen::QrCode qr = qrcodegen::QrCode::encodeSegments(
        segs, qrcodegen::QrCode::Ecc::MEDIUM, qrcodegen::QrCode::MIN_VERSION, qrcodegen::QrCode::MAX_VERSION,
        -1, /*boostEcl=*/false);
    const int n = qr.getSize();
    ModuleMatrix rows(n, std::vector<bool>(n));
    for (int r = 0; r < n; ++r) {
      // getModule takes the column first, while the matrix is indexed by row first.
      for (int c = 0; c < n; ++c) rows[r][c] = qr.getModule(c, r);
    }
    return rows;
  } catch (const qrcodegen::data_too_long&) {
    return ErrTooLong;
  } catch (const std::length_error&) {
    return ErrTooLong;
  }
}

Result<std::string> SVG(std::string_view text) {
  CORV_ASSIGN_OR_RETURN(ModuleMatrix m, Modules(text));
  // Four modules of margin on both sides: a 21-module code gives a side of 29.
  const std::string s = std::to_string(m.size() + 8);
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + s + " " + s +
                    "\" shape-rendering=\"crispEdges\"><rect width=\"" + s + "\" height=\"" + s +
                    "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (size_t r = 0; r < m.size(); ++r) {
    for (size_t c = 0; c < m[r].size(); ++c) {
      if (!m[r][c]) continue;
      out += 'M';
      // The offset moves past the margin, so the top left module is drawn as "M4 4h1v1h-1z".
      out += std::to_string(c + 4);
      out += ' ';
      out += std::to_string(r + 4);
      out += "h1v1h-1z";
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace corv::upi
