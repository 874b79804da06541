/*
 * Checks Ed25519 signatures over update documents. Parse reads the JSON, turns both times into
 * values and passes the document to Verify, which rebuilds the signed bytes with CanonicalPayload
 * and checks them against the key that New stored. A Verifier made without a key refuses
 * everything.
 */
#include "service/system/update_verifier.h"

#include <openssl/evp.h>

#include <memory>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

namespace corv::service {

namespace {

const Error ErrNotSigned = Error::Sentinel("the document's signature does not verify");

}  // namespace

// Signatures cover these exact bytes, so reordering, renaming or adding a field makes existing
// ones fail. Fractions of a second are cut: 10:00:00.750 is written as 10:00:00Z.
std::string CanonicalPayload(const SignedPayload& p) {
  json::Writer w;
  w.BeginObject()
      .Field("key", p.key)
      .Field("version", p.version)
      .Field("edition", p.edition)
      .Field("issuedAt", timeutil::RFC3339UTC(timeutil::TruncateSeconds(p.issued_at)))
      .Field("expiresAt", timeutil::RFC3339UTC(timeutil::TruncateSeconds(p.expires_at)))
      .EndObject();
  return w.Take();
}

Result<Verifier> Verifier::New(std::string_view base64_key) {
  auto raw = DecodeBase64(text::TrimSpaceView(base64_key));
  if (!raw) return Error::New("the update-signing key is not Base64");
  // The size must be exact before the copy, since key_ is a fixed array of 32 bytes.
  if (raw->size() != 32) return Error::New("the update-signing key is not 32 bytes");
  Verifier v;
  std::copy(raw->begin(), raw->end(), v.key_.begin());
  v.has_key_ = true;
  return v;
}

Error Verifier::Verify(const SignedDocument& doc) const {
  if (!has_key_ || doc.signature.empty() || doc.payload.key.empty()) return ErrNotSigned;
  auto sig = DecodeBase64(doc.signature);
  if (!sig) return ErrNotSigned;
  // The message is built from the parsed fields, so white space and key order in the received JSON
  // do not affect the result.
  const std::string msg = CanonicalPayload(doc.payload);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_.data(), key_.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing and OpenSSL accepts no
  // separate one.
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return ErrNotSigned;
  }
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  // Only 1 means a match; 0 and negative results both count as failure.
  return ok == 1 ? Error() : ErrNotSigned;
}

Result<SignedDocument> Verifier::Parse(std::string_view text) const {
  SignedDocument doc;
  std::string issued, expires;
  Error err = json::DecodeObject(text, [&](json::Fields& f) {
    f.Object("payload", [&](json::Fields& p) {
      p.Str("key", &doc.payload.key)
          .Str("version", &doc.payload.version)
          .Str("edition", &doc.payload.edition)
          .Str("issuedAt", &issued)
          .Str("expiresAt", &expires);
    });
    f.Str("signature", &doc.signature);
  });
  if (err) return err;
  auto i = timeutil::ParseRFC3339(issued);
  auto e = timeutil::ParseRFC3339(expires);
  // An unreadable time gives the same error as a bad signature, whereas malformed JSON has already
  // returned the decoder's own.
  if (!i.ok() || !e.ok()) return ErrNotSigned;
  doc.payload.issued_at = *i;
  doc.payload.expires_at = *e;
  CORV_RETURN_IF_ERROR(Verify(doc));
  return doc;
}

}  // namespace corv::service
