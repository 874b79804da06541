// The one source of secure random bytes: session tokens, security nonces,
// keys, PINs, salts and the request-id prefix all draw from RandomBytes.
//
// It reads the operating system's source (getrandom) and never falls back
// to a weaker one: when that source fails the caller gets an error and must
// not use the buffer. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace corv {

// Fills out with n secure random bytes, or gives an error naming the
// failure (out is then unspecified).
Error RandomBytes(uint8_t* out, size_t n);

}  // namespace corv
