/*
 * Makes and checks bcrypt hashes through crypt_r. Hashing turns 16 random bytes and the cost into
 * a setting text and hashes the secret with it; checking passes the stored hash itself as the
 * setting, because its front part carries the salt and cost. Each call has its own crypt_data, so
 * calls share no state.
 */
#include "auth/password.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "base/random.h"

namespace corv::auth {

namespace {

bool Acceptable(std::string_view secret) {
  return secret.size() <= kBcryptMaxSecret && secret.find('\0') == std::string_view::npos;
}

}  // namespace

Result<std::string> BcryptHash(std::string_view secret) {
  if (secret.size() > kBcryptMaxSecret) {
    return Error::New("the secret is longer than bcrypt's 72 bytes");
  }
  if (secret.find('\0') != std::string_view::npos) {
    return Error::New("the secret holds a NUL byte");
  }
  uint8_t random[16];  // bcrypt's salt is 128 bits
  if (Error err = RandomBytes(random, sizeof random)) return Error::Wrap(err, "making a bcrypt salt");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, reinterpret_cast<const char*>(random), sizeof random, salt,
                       sizeof salt) == nullptr) {
    return Error::New(std::string("making a bcrypt salt: ") + std::strerror(errno));
  }
  auto data = std::make_unique<crypt_data>();
  std::string s(secret);
  const char* out = crypt_r(s.c_str(), salt, data.get());
  // libcrypt can report failure with a text starting with '*' instead of a null pointer, so both
  // are tested before the text is taken as a hash.
  if (out == nullptr || out[0] == '*') {
    return Error::New(std::string("bcrypt failed: ") + std::strerror(errno));
  }
  return std::string(out);
}

bool BcryptMatches(std::string_view hash, std::string_view secret) {
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2' || !Acceptable(secret)) return false;
  std::string h(hash), s(secret);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(s.c_str(), h.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return false;
  size_t n = std::strlen(out);
  if (n != h.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the whole length with no early exit, so the time taken does not
  // tell where the first differing byte is.
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(out[i] ^ h[i]);
  return diff == 0;
}

}  // namespace corv::auth
