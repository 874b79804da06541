/*
 * Seals and opens short secrets with AES-256-GCM, loading the key file afresh for each operation.
 * Seal may create the key, while Open only reads it, and text without the sealed prefix passes
 * through Open before any key is touched. Both sides depend on one layout after the prefix: nonce,
 * ciphertext, tag, in lower-case hex. Key copies are wiped once the cipher has finished with them.
 */
#include "service/common/secret_box.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/encoding.h"
#include "base/random.h"
#include "base/text.h"

namespace corv::service {

const Error ErrSecretUnreadable = Error::Sentinel("the stored secret cannot be read with this server's key");

namespace {

constexpr std::string_view kPrefix = "sealed:v1:";
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// Accepts lower-case digits only, which is what HexLower writes; an odd length or any other
// character is refused. On failure out may hold the bytes decoded so far, so callers must check
// the result first.
bool Unhex(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out->clear();
  out->reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Reads errno, so it must run before another call can change it.
Error Errno(std::string_view what) { return Error::New(std::string(what) + ": " + std::strerror(errno)); }

Result<std::string> ReadKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("reading the secrets key");
  // One byte more than a key is asked for, so an over-long file shows itself: 33 bytes read
  // instead of 32, and it is refused like a short one.
  std::string key(kKeyLen + 1, '\0');
  ssize_t n = ::read(fd, key.data(), key.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(kKeyLen))
    return Error::New("reading the secrets key: the key file is damaged");
  key.resize(kKeyLen);
  return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

bool SecretBox::IsSealed(std::string_view stored) { return text::HasPrefix(stored, kPrefix); }

Result<std::string> SecretBox::LoadKey(bool create) const {
  // Without create, a missing file is reported as an error instead of being replaced by a new key,
  // which could not open values sealed under the old one.
  if (::access(key_path_.c_str(), F_OK) == 0 || !create) return ReadKeyFile(key_path_);
  unsigned char raw[kKeyLen];
  if (Error err = RandomBytes(raw, sizeof raw)) return Error::Wrap(err, "making the secrets key");
  // Written to a private temporary file and linked into place, so no one
  // ever reads a half-written key, and a key already there is never replaced.
  static std::atomic<unsigned> seq{0};
  // The process id and the counter keep the temporary names of concurrent processes and threads
  // apart; O_EXCL below refuses a name already taken.
  std::string tmp = key_path_ + ".new." + std::to_string(::getpid()) + "." + std::to_string(seq++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("making the secrets key");
  // The bytes are flushed to disk before the link gives them their final name.
  bool wrote = ::write(fd, raw, sizeof raw) == static_cast<ssize_t>(sizeof raw) && ::fsync(fd) == 0;
  ::close(fd);
  OPENSSL_cleanse(raw, sizeof raw);
  if (!wrote) {
    ::unlink(tmp.c_str());
    return Errno("writing the secrets key");
  }
  // link fails when the target exists, whereas rename would replace it and leave values already
  // sealed under that key unreadable.
  int linked = ::link(tmp.c_str(), key_path_.c_str());
  // Kept here because the unlink that follows may overwrite errno.
  int link_errno = errno;
  ::unlink(tmp.c_str());
  // EEXIST means another caller stored its key first, which counts as success.
  if (linked != 0 && link_errno != EEXIST) {
    errno = link_errno;
    return Errno("storing the secrets key");
  }
  // Reads back the stored file rather than returning the bytes made here, so the loser of a race
  // seals under the winner's key.
  return ReadKeyFile(key_path_);
}

Result<std::string> SecretBox::Seal(std::string_view plain) const {
  // Empty text has no sealed prefix, so Open hands it back as empty too.
  if (plain.empty()) return std::string();
  CORV_ASSIGN_OR_RETURN(std::string key, LoadKey(true));
  unsigned char nonce[kNonceLen];
  if (Error err = RandomBytes(nonce, sizeof nonce)) return Error::Wrap(err, "sealing a secret");

  CipherCtx c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out(plain.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce set. The tag exists only after the final step and is written straight behind the
  // ciphertext.
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               nonce) == 1 &&
            EVP_EncryptUpdate(c.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), o + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, o + len + fin) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return Error::New("sealing a secret failed");
  out.resize(static_cast<size_t>(len + fin) + kTagLen);
  // A 3-byte secret becomes 12 + 3 + 16 = 31 bytes, so 62 hex digits after the 10-character
  // prefix.
  return std::string(kPrefix) + HexLower(std::string_view(reinterpret_cast<const char*>(nonce), kNonceLen)) +
         HexLower(out);
}

Result<std::string> SecretBox::Open(std::string_view stored) const {
  if (!IsSealed(stored)) return std::string(stored);
  std::string raw;
  // At least 28 bytes are needed for nonce and tag, which keeps the body length below from
  // wrapping under zero.
  if (!Unhex(stored.substr(kPrefix.size()), &raw) || raw.size() < kNonceLen + kTagLen) {
    return ErrSecretUnreadable;
  }
  auto key = LoadKey(false);
  if (!key.ok()) {
    // The cause is added to the text while the error stays recognisable as ErrSecretUnreadable.
    return Error::Wrapped(ErrSecretUnreadable.message() + ": " + key.error().message(), ErrSecretUnreadable);
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* body = nonce + kNonceLen;
  const size_t body_len = raw.size() - kNonceLen - kTagLen;
  std::string tag = raw.substr(raw.size() - kTagLen);

  CipherCtx c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string plain(body_len + 1, '\0');
  auto* o = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0, fin = 0;
  // The tag must be set before the final step, which compares it and fails if the key, nonce,
  // ciphertext or tag does not match.
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                               nonce) == 1 &&
            EVP_DecryptUpdate(c.get(), o, &len, body, static_cast<int>(body_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.get(), o + len, &fin) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) {
    // Decryption writes out plain text before the tag is checked, so on failure the buffer is
    // wiped and never returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return ErrSecretUnreadable;
  }
  plain.resize(static_cast<size_t>(len + fin));
  return plain;
}

}  // namespace corv::service
