/*
 * Builds signed update archives for the updater tests. WritePackage takes its manifest from
 * SignedManifest, which hashes the program, signs a JSON payload with the private key from the
 * fixtures folder and embeds the signature, then zips manifest and program together. Values set in
 * the spec replace single steps on that path, so a test can make a package that is wrong in one
 * chosen respect.
 */
#include "service/system/update_package.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "service/system/update_verifier.h"

namespace corv::updatetest {

namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(CORV_UPDATE_FIXTURES) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing test fixture " + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Sign(const std::string& message) {
  std::string pem = Fixture("signing-test.pem");
  // The BIO reads straight from pem without copying it, so pem has to outlive the BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t len = sizeof sig;
  // No digest is named because the key's own algorithm does the hashing; such keys need the
  // one-shot EVP_DigestSign.
  if (!key || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("signing the test package failed");
  }
  return EncodeBase64(std::string_view(reinterpret_cast<char*>(sig), len));
}

// Adds 100 calendar years to the local date and applies the difference in days to the instant,
// which keeps the time of day. 2026-03-05T10:00:00+05:30 gives 2126-03-05T04:30:00Z.
std::string ExpiresAt(const std::string& built_at) {
  Date d = ParseDate(built_at.substr(0, 10)).value();
  Time t = timeutil::ParseRFC3339(built_at).value();
  return timeutil::RFC3339UTC(
      t + std::chrono::hours(24 * (d.Add(100, 0, 0).DaysSinceEpoch() - d.DaysSinceEpoch())));
}

}  // namespace

std::string PublicKey() { return text::TrimSpace(Fixture("signing-test.pub")); }

std::string Sha256Hex(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<char*>(out), n));
}

std::string SignedManifest(const PackageSpec& spec) {
  std::string digest = spec.digest.empty() ? Sha256Hex(spec.program) : spec.digest;
  // Changed before signing, so the upper-case text is both the signed key and the manifest's
  // binarySha256.
  if (spec.upper_digest) digest = text::ToUpper(digest);
  std::string signature = spec.signature;
  if (signature.empty()) {
    const std::string signed_at = spec.sign_built_at.empty() ? spec.built_at : spec.sign_built_at;
    json::Writer doc;
    // The signature covers these exact bytes, so the field order must match that of
    // CanonicalPayload.
    doc.BeginObject()
        .Field("key", digest)
        .Field("version", spec.version)
        .Field("edition", "update")
        .Field("issuedAt", timeutil::RFC3339UTC(timeutil::ParseRFC3339(signed_at).value()))
        .Field("expiresAt", ExpiresAt(signed_at))
        .EndObject();
    signature = Sign(doc.str());
  }
  json::Writer m;
  m.BeginObject().Field("version", spec.version).Field("builtAt", spec.built_at).Key("notes").BeginArray();
  for (const auto& n : spec.notes) m.String(n);
  m.EndArray().Field("binarySha256", digest).Field("signature", signature).EndObject();
  return m.Take();
}

void WritePackage(const std::string& path, const PackageSpec& spec) {
  const std::string manifest = SignedManifest(spec);
  std::remove(path.c_str());
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) throw std::runtime_error("cannot create " + path);
  auto add = [&](const std::string& name, const std::string& bytes) {
    // The final 0 leaves ownership with the caller, and libzip reads the buffers only in
    // zip_close, so manifest and spec must live until then.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (!src || zip_file_add(z, (spec.folder + name).c_str(), src, ZIP_FL_OVERWRITE) < 0) {
      throw std::runtime_error("cannot add " + name);
    }
  };
  add("manifest.json", manifest);
  add("corvantile", spec.program);
  if (zip_close(z) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace corv::updatetest
