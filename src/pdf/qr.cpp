/*
 * Encodes text with qrcodegen and copies the symbol into a grid of rows.
 */
#include "pdf/qr.h"

#include <cstdint>
#include <qrcodegen.hpp>
#include <stdexcept>

namespace corv::pdf {

std::vector<std::vector<bool>> QRModules(std::string_view text) {
  if (text.empty()) return {};
  try {
    std::vector<qrcodegen::QrSegment> segs;
    // makeSegments takes a C string and would stop at the first NUL, so text that holds one is
    // encoded as raw bytes instead.
    bool plain = text.find('\0') == std::string_view::npos;
    if (plain) {
      segs = qrcodegen::QrSegment::makeSegments(std::string(text).c_str());
    } else {
      segs.push_back(qrcodegen::QrSegment::makeBytes(std::vector<uint8_t>(text.begin(), text.end())));
    }
    // No raising of the error-correction level: M, as asked.
    const qrcodegen::QrCode qr = qrcodegen::QrCode::encodeSegments(segs, qrcodegen::QrCode::Ecc::MEDIUM,
                                                                   qrcodegen::QrCode::MIN_VERSION,
                                                                   qrcodegen::QrCode::MAX_VERSION, -1, false);
    const int n = qr.getSize();
    std::vector<std::vector<bool>> rows(n, std::vector<bool>(n));
    for (int r = 0; r < n; ++r) {
      // getModule takes x before y, so the column comes first here although the grid is indexed by
      // row first.
      for (int c = 0; c < n; ++c) rows[r][c] = qr.getModule(c, r);
    }
    return rows;
  } catch (const std::length_error&) {
    // qrcodegen throws a length_error when the data does not fit even the largest version.
    return {};
  }
}

}  // namespace corv::pdf
