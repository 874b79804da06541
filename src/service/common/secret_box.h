// Secrets kept protected at rest: a value is sealed with AES-256-GCM under a
// key that lives in a file of the data folder, outside the database, so a
// copy of the database alone does not give the secret away.
//
// The key file holds 32 random bytes. It is created on the first Seal (mode
// 0600, never overwritten: when two processes race, the one that loses reads
// the winner's key) and read on each Seal and Open. A sealed value is the
// text "sealed:v1:" followed by the hex of nonce (12 bytes), ciphertext and
// tag (16 bytes); a fresh random nonce is drawn for every Seal. Any other
// text is a value stored before protection began and is opened as it is.
//
// Secrets are never logged by this code, and its errors never carry them.
// Thread-safe: the object holds only the key file's path.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corv::service {

// A sealed value that this key cannot open (another server's key, a lost
// key file, or a damaged value).
extern const Error ErrSecretUnreadable;

// The key file's name in the data folder. It belongs to the computer, not
// to the clinic's records: no backup carries it, and a restore keeps the
// one in place (service/system/restore.h).
inline constexpr const char* kSecretsKeyFile = "secrets.key";

class SecretBox {
 public:
  explicit SecretBox(std::string key_path) : key_path_(std::move(key_path)) {}

  // The sealed form of plain; an empty plain text stays empty.
  Result<std::string> Seal(std::string_view plain) const;
  // The plain text of a stored value (sealed or not). ErrSecretUnreadable
  // when it is sealed and cannot be opened.
  Result<std::string> Open(std::string_view stored) const;
  // True when stored is in the sealed form.
  static bool IsSealed(std::string_view stored);

  const std::string& key_path() const { return key_path_; }

 private:
  Result<std::string> LoadKey(bool create) const;
  std::string key_path_;
};

}  // namespace corv::service
