// bcrypt hashing of PINs and passwords, over the system's libcrypt.
//
// Hashes are "$2b$10$..." texts (bcrypt, cost 10) with a fresh random salt
// each time. Secrets are bytes; bcrypt reads at most 72 of them, so a longer
// secret is refused rather than silently cut short, and so is one holding a
// NUL byte (the C interface would stop there).
//
// Both functions are thread-safe and slow by design (tens of milliseconds):
// callers holding a pooled database connection give it up around them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corv::auth {

inline constexpr int kBcryptCost = 10;
inline constexpr size_t kBcryptMaxSecret = 72;

// The bcrypt hash of secret. Fails when the secret is longer than 72 bytes
// or holds a NUL byte, or when the random source or libcrypt fails.
Result<std::string> BcryptHash(std::string_view secret);

// True when secret matches hash. An empty or malformed hash, and a secret
// that BcryptHash would refuse, never match.
bool BcryptMatches(std::string_view hash, std::string_view secret);

}  // namespace corv::auth
