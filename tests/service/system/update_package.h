// Update packages for the tests, signed with the test key pair kept in
// tests/fixtures/updates (never a key of the product).
#pragma once

#include <string>
#include <vector>

namespace corv::updatetest {

// The test key's public half as standard Base64.
std::string PublicKey();

struct PackageSpec {
  std::string version = "1.2.0";
  std::string built_at = "2026-03-05T10:00:00+05:30";
  std::vector<std::string> notes = {"Faster bills"};
  std::string program = "#!/bin/sh\necho new\n";
  std::string folder;         // "" puts the entries at the archive's root
  bool upper_digest = false;  // binarySha256 written in upper case
  std::string sign_built_at;  // "" signs built_at; else signs this time instead
  std::string signature;      // "" signs; else this text is the signature
  std::string digest;         // "" is the program's; else this digest is written and signed
};

// The SHA-256 of bytes in lower-case hexadecimal.
std::string Sha256Hex(const std::string& bytes);
// The package's "manifest.json".
std::string SignedManifest(const PackageSpec& spec);
// Writes the package to path.
void WritePackage(const std::string& path, const PackageSpec& spec);

}  // namespace corv::updatetest
