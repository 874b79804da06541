// Byte encodings shared by the services: standard Base64 (with padding) and
// lower-case hexadecimal.
//
// DecodeBase64 is strict: only the standard alphabet, padding to a multiple
// of four, and no bits left over in the last group; it ignores carriage
// returns and line feeds, as MIME-wrapped text carries them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corv {

std::string EncodeBase64(std::string_view bytes);
// The bytes, or nullopt when text is not standard Base64.
std::optional<std::string> DecodeBase64(std::string_view text);
// Two lower-case hexadecimal digits per byte.
std::string HexLower(std::string_view bytes);

}  // namespace corv
