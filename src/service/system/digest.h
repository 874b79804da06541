// Sha256: a SHA-256 digest fed in pieces, for checking files as they are
// copied. One object per digest; not shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace corv::service {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything fed so far as 64 lowercase hexadecimal digits;
  // the object is spent afterwards.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corv::service
