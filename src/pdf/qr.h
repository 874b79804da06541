// QR codes for payment links. Pure; thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace corv::pdf {

// The modules of text encoded as a QR code at error-correction level M in
// the smallest version that holds it, row by row from the top (dark =
// true), without quiet zone; empty when the text is empty or too long.
std::vector<std::vector<bool>> QRModules(std::string_view text);

}  // namespace corv::pdf
