/*
 * Streams bytes through one OpenSSL context, which the constructor readies for SHA-256, Update
 * feeds and HexDigest finishes and spells out as hex.
 */
#include "service/system/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace corv::service {

struct Sha256::State {
  EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->md = EVP_MD_CTX_new();
  if (!state_->md || EVP_DigestInit_ex(state_->md, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

// Defined here, where State is complete, because unique_ptr cannot delete an incomplete type.
Sha256::~Sha256() { EVP_MD_CTX_free(state_->md); }

void Sha256::Update(std::string_view bytes) { EVP_DigestUpdate(state_->md, bytes.data(), bytes.size()); }

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->md, digest, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high four bits go first, so byte 0x0a becomes "0a", its leading zero kept.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace corv::service
