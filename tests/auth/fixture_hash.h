// The real bcrypt hash of a PIN or password that a fixture gives its staff,
// made once per test process and handed out again for the same secret: a
// hash costs some 60 ms of a core, and fixtures give most staff the same
// few PINs. The hash is one HashPIN/HashPassword made (with its own salt),
// so signing in against it checks what a hash set through the product
// checks. Tests of hashing itself call HashPIN/HashPassword directly.
#pragma once

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "auth/service.h"

namespace corv::authtest {

namespace fixture_hash_detail {
template <class Hash>
const std::string& Once(std::map<std::string, std::string>& made, const std::string& secret, Hash hash,
                        const char* what) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  auto it = made.find(secret);
  if (it == made.end()) {
    auto h = hash(secret);
    if (!h.ok()) throw std::runtime_error(std::string(what) + ": " + h.error().message());
    it = made.emplace(secret, *h).first;
  }
  return it->second;
}
}  // namespace fixture_hash_detail

// HashPIN(pin), made once per process; throws std::runtime_error when the
// PIN is refused.
inline const std::string& FixturePINHash(const std::string& pin) {
  static std::map<std::string, std::string> made;
  return fixture_hash_detail::Once(made, pin, [](const std::string& s) { return auth::HashPIN(s); },
                                   "hashing the PIN");
}

// HashPassword(password), made once per process; throws
// std::runtime_error when the password is refused.
inline const std::string& FixturePasswordHash(const std::string& password) {
  static std::map<std::string, std::string> made;
  return fixture_hash_detail::Once(made, password,
                                   [](const std::string& s) { return auth::HashPassword(s); },
                                   "hashing the password");
}

}  // namespace corv::authtest
