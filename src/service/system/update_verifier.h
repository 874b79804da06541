// The signed-document verifier of update packages.
//
// A Verifier holds one Ed25519 public key (32 bytes). The bytes that were
// signed are the canonical form of a Payload: compact JSON of one object
// with the keys, in this order, "key", "version", "edition", "issuedAt" and
// "expiresAt", the times in UTC as RFC 3339 to whole seconds with "Z", and
// "<", ">" and "&" written as \u escapes. The signature is plain Ed25519
// (no pre-hash, no context), carried as standard Base64 with padding.
//
// A failed check never says why: every failure of Verify is the same.
//
// Threads: a Verifier is immutable once made and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"

namespace corv::service {

struct SignedPayload {
  std::string key;
  std::string version;
  std::string edition;
  Time issued_at;
  Time expires_at;
};

struct SignedDocument {
  SignedPayload payload;
  std::string signature;  // standard Base64
};

// The bytes that are signed for payload.
std::string CanonicalPayload(const SignedPayload& payload);

class Verifier {
 public:
  // From the public key as standard Base64 (surrounding white space
  // ignored); an error when it does not decode to 32 bytes.
  static Result<Verifier> New(std::string_view base64_key);
  // A verifier with no key, for a build given none: nothing verifies.
  static Verifier Refusing() { return Verifier(); }

  // Succeeds only when the signature and the key are not empty and the
  // signature is Base64 that verifies over the canonical payload.
  Error Verify(const SignedDocument& doc) const;
  // Reads a document from its JSON ({"payload": {...}, "signature": "..."})
  // and verifies it.
  Result<SignedDocument> Parse(std::string_view json) const;

 private:
  Verifier() = default;
  std::array<uint8_t, 32> key_{};
  bool has_key_ = false;
};

}  // namespace corv::service
