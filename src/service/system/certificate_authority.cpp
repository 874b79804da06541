/*
 * Builds a two-level certificate chain in one folder and renews it as needed: a self-signed
 * authority, and a server certificate signed by it that names the hosts. EnsureCertificates
 * settles the authority first, because the server certificate is then judged against it; a
 * replaced authority therefore replaces the server certificate in the same run. Whatever is on
 * disk is read through ReadPair, and a pair that fails there is simply made anew. LocalHosts
 * stands apart and gathers names and addresses that can serve as the host list.
 */
#include "service/system/certificate_authority.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/random.h"
#include "base/text.h"

namespace corv::service {

namespace fs = std::filesystem;

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

constexpr auto kRenewBefore = std::chrono::hours(720);
constexpr auto kAuthorityLife = std::chrono::hours(87600);
constexpr auto kServerLife = std::chrono::hours(17520);

// The newest OpenSSL failure as an error.
Error SSLError() {
  unsigned long code = ERR_get_error();
  char buf[256] = "an OpenSSL call failed";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  // What is left of the queue goes too, so it does not turn up in a later failure's text. With an
  // empty queue buf keeps its default wording.
  ERR_clear_error();
  return Error::New(buf);
}

// An empty file is no error here: it answers "" with err unset, and the PEM parser refuses it
// afterwards.
std::string ReadAll(const std::string& path, Error* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = Error::New("open " + path + ": " + std::strerror(errno));
    return "";
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Error WriteAll(const std::string& path, const std::string& bytes, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  // open's mode counts only for a new file and is narrowed by the umask; fchmod sets it exactly,
  // also on a file that was there before. A short write counts as a failure.
  bool ok =
      fchmod(fd, mode) == 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  int saved = errno;
  ok = close(fd) == 0 && ok;
  return ok ? Error() : Error::New("write " + path + ": " + std::strerror(saved));
}

// The BIO reads s in place without copying, so s must outlive it; ReadCert and ReadPair keep the
// text in a local for that.
BioPtr MemBio(const std::string& s) {
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())), BIO_free);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The first certificate of a PEM file.
Result<CertPtr> ReadCert(const std::string& path) {
  Error err;
  std::string pem = ReadAll(path, &err);
  if (err) return err;
  auto bio = MemBio(pem);
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return Error::New("certificate files are not readable");
  return cert;
}

struct Pair {
  CertPtr cert{nullptr, X509_free};
  KeyPtr key{nullptr, EVP_PKEY_free};
};

Result<Pair> ReadPair(const std::string& cert_path, const std::string& key_path) {
  Pair p;
  CORV_ASSIGN_OR_RETURN(p.cert, ReadCert(cert_path));
  Error err;
  std::string pem = ReadAll(key_path, &err);
  if (err) return err;
  auto bio = MemBio(pem);
  p.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!p.key) return Error::New("certificate files are not readable");
  // A certificate saved without its key (a failed write) is of no use.
  if (X509_check_private_key(p.cert.get(), p.key.get()) != 1) {
    ERR_clear_error();
    return Error::New("the key does not belong to the certificate");
  }
  return p;
}

// The certificate goes first. If the key then cannot be saved, the folder may hold a new
// certificate beside an old key, which ReadPair rejects on the next start, so both are made again.
Error WritePair(const std::string& cert_path, const std::string& key_path, X509* cert, EVP_PKEY* key) {
  BioPtr c(BIO_new(BIO_s_mem()), BIO_free);
  if (!PEM_write_bio_X509(c.get(), cert)) return Error::Wrap(SSLError(), "saving the certificate");
  if (Error err = WriteAll(cert_path, BioText(c.get()), 0644))
    return Error::Wrap(err, "saving the certificate");
  BioPtr k(BIO_new(BIO_s_mem()), BIO_free);
  // The traditional form of an EC key is SEC 1: "EC PRIVATE KEY".
  if (!PEM_write_bio_PrivateKey_traditional(k.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    return SSLError();
  }
  if (Error err = WriteAll(key_path, BioText(k.get()), 0600)) return Error::Wrap(err, "saving the key");
  return Error();
}

// Seconds of validity left at now (negative when expired).
int64_t SecondsLeft(X509* cert, Time now) {
  int days = 0, secs = 0;
  ASN1_TIME* at = ASN1_TIME_new();
  ASN1_TIME_set(at, static_cast<time_t>(timeutil::Unix(now)));
  // The difference comes as days and seconds of the same sign: 30 days and 5 seconds give
  // 2,592,005. A failed computation answers -1, which both callers treat as expired.
  int ok = ASN1_TIME_diff(&days, &secs, at, X509_get0_notAfter(cert));
  ASN1_TIME_free(at);
  if (!ok) return -1;
  return int64_t{days} * 86400 + secs;
}

Result<KeyPtr> NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return SSLError();
  return key;
}

Error SetSerial(X509* cert) {
  uint8_t raw[16];
  if (Error err = RandomBytes(raw, sizeof raw)) return Error::Wrap(err, "generating a serial number");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(raw, sizeof raw, nullptr), BN_free);
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) {
    return Error::Wrap(SSLError(), "generating a serial number");
  }
  return Error();
}

// A certificate with everything but its extensions and signature.
Result<CertPtr> NewCert(const std::string& common_name, const std::string& organisation, EVP_PKEY* key,
                        Time now, std::chrono::hours life) {
  CertPtr cert(X509_new(), X509_free);
  // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
  if (!cert || !X509_set_version(cert.get(), 2)) return SSLError();
  CORV_RETURN_IF_ERROR(SetSerial(cert.get()));
  // A device whose clock is up to an hour slow still finds the certificate valid. The life counts
  // from now, so the whole span is life plus one hour.
  const time_t start = static_cast<time_t>(timeutil::Unix(now - std::chrono::hours(1)));
  const time_t end = static_cast<time_t>(timeutil::Unix(now + life));
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), start) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), end) || !add("O", organisation) ||
      !add("CN", common_name) || !X509_set_pubkey(cert.get(), key)) {
    return SSLError();
  }
  return cert;
}

// value is in OpenSSL's configuration syntax, where a leading "critical" marks the extension
// critical. issuer supplies the authority key identifier and cert the subject key identifier, so
// cert needs its public key set beforehand. X509_add_ext stores a copy, which is why ext is freed
// here.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The 4 or 16 bytes of an IP address; empty when text is not one.
std::string IPBytes(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return std::string(reinterpret_cast<char*>(&v4), 4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::string(reinterpret_cast<char*>(&v6), 16);
  return "";
}

bool AddNames(X509* cert, const std::vector<std::string>& hosts) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  for (const auto& host : hosts) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    std::string ip = IPBytes(host);
    ASN1_STRING* s = ASN1_STRING_type_new(ip.empty() ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
    const std::string& bytes = ip.empty() ? host : ip;
    ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size()));
    // Ownership moves up: g takes s, names takes g, and GENERAL_NAMES_free releases the lot once
    // the extension has been encoded.
    GENERAL_NAME_set0_value(g, ip.empty() ? GEN_DNS : GEN_IPADD, s);
    sk_GENERAL_NAME_push(names, g);
  }
  bool ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

Result<Pair> LoadOrCreateAuthority(const std::string& cert_path, const std::string& key_path,
                                   const std::string& clinic, Time now) {
  auto existing = ReadPair(cert_path, key_path);
  // Strictly more than 30 days must remain. At exactly 2,592,000 seconds the authority is
  // replaced, while Usable still keeps a server certificate. The clinic's name is not compared, so
  // a renamed clinic keeps its authority.
  if (existing.ok() && SecondsLeft(existing->cert.get(), now) > kRenewBefore.count() * 3600) {
    return std::move(*existing);
  }
  auto key = NewKey();
  if (!key.ok()) return Error::Wrap(key.error(), "creating the clinic's key");
  auto cert = NewCert(clinic + " \xE2\x80\x94 Corvantile", clinic, key->get(), now, kAuthorityLife);
  if (!cert.ok()) return Error::Wrap(cert.error(), "creating the clinic's authority");
  X509* c = cert->get();
  // Subject and issuer are the same, which makes the certificate self-signed. The signature covers
  // all the fields, so X509_sign must stay last; the subject key identifier is what IssueServer's
  // "keyid" later copies.
  if (!X509_set_issuer_name(c, X509_get_subject_name(c)) ||
      !AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !AddExt(c, c, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign") ||
      !AddExt(c, c, NID_subject_key_identifier, "hash") || !X509_sign(c, key->get(), EVP_sha256())) {
    return Error::Wrap(SSLError(), "creating the clinic's authority");
  }
  CORV_RETURN_IF_ERROR(WritePair(cert_path, key_path, c, key->get()));
  return ReadPair(cert_path, key_path);
}

Error IssueServer(const std::string& cert_path, const std::string& key_path, const Pair& ca,
                  const std::string& clinic, const std::vector<std::string>& hosts, Time now) {
  auto key = NewKey();
  if (!key.ok()) return Error::Wrap(key.error(), "creating the server key");
  auto cert = NewCert(clinic, clinic, key->get(), now, kServerLife);
  if (!cert.ok()) return Error::Wrap(cert.error(), "issuing the server certificate");
  X509* c = cert->get();
  // The issuer must equal the authority's subject for devices to link the two. The hosts go only
  // into the alternative names; the common name is the clinic's. Signing uses the authority's key,
  // not the new one.
  if (!X509_set_issuer_name(c, X509_get_subject_name(ca.cert.get())) ||
      !AddExt(c, ca.cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExt(c, ca.cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(c, ca.cert.get(), NID_authority_key_identifier, "keyid") || !AddNames(c, hosts) ||
      !X509_sign(c, ca.key.get(), EVP_sha256())) {
    return Error::Wrap(SSLError(), "issuing the server certificate");
  }
  return WritePair(cert_path, key_path, c, key->get());
}

// Whether the server certificate may stay: readable with its own key, at
// least 30 days left, every host covered, and signed by the current
// authority.
bool Usable(const std::string& cert_path, const std::string& key_path, const Pair& ca,
            const std::vector<std::string>& hosts, Time now) {
  auto pair = ReadPair(cert_path, key_path);
  if (!pair.ok()) return false;
  X509* c = pair->cert.get();
  if (SecondsLeft(c, now) < kRenewBefore.count() * 3600) return false;
  // X509_verify checks the signature alone, not dates or names; those have their own tests here.
  // After a new authority the old server certificate fails at this point.
  if (X509_verify(c, ca.key.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  // Null when there is no such extension: both lists stay empty and any host at all then fails the
  // search below.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
  std::vector<std::string> dns, ips;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      dns.push_back(
          text::ToLower(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                    ASN1_STRING_length(g->d.dNSName))));
    } else if (g->type == GEN_IPADD) {
      ips.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.iPAddress)),
                       ASN1_STRING_length(g->d.iPAddress));
    }
  }
  GENERAL_NAMES_free(names);
  // Only a missing host forces a new certificate; names it carries beyond the list do not matter.
  // Addresses are compared as bytes, so "::1" and "0:0:0:0:0:0:0:1" match.
  for (const auto& host : hosts) {
    std::string ip = IPBytes(host);
    const auto& pool = ip.empty() ? dns : ips;
    if (std::find(pool.begin(), pool.end(), ip.empty() ? text::ToLower(host) : ip) == pool.end())
      return false;
  }
  return true;
}

}  // namespace

Result<CertificatePaths> EnsureCertificates(const std::string& dir, const std::string& clinic_name,
                                            const std::vector<std::string>& hosts, Time now) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Set on each run, so a folder that already existed with wider rights is narrowed too.
  if (!ec) fs::permissions(dir, fs::perms(0700), ec);
  if (ec) return Error::Wrap(Error::New(ec.message()), "preparing the certificate folder");
  const CertificatePaths paths{dir + "/server.crt", dir + "/server.key", dir + "/clinic-ca.crt"};
  CORV_ASSIGN_OR_RETURN(Pair ca, LoadOrCreateAuthority(paths.ca, dir + "/clinic-ca.key", clinic_name, now));
  if (!Usable(paths.cert, paths.key, ca, hosts, now)) {
    CORV_RETURN_IF_ERROR(IssueServer(paths.cert, paths.key, ca, clinic_name, hosts, now));
  }
  return paths;
}

std::vector<std::string> LocalHosts() {
  std::vector<std::string> out = {"localhost", "127.0.0.1", "::1"};
  char name[256] = {0};
  // The buffer is zeroed and its last byte withheld, so the name is terminated even if it was cut.
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    out.push_back(name);
    out.push_back(std::string(name) + ".local");
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  struct Found {
    unsigned index;
    size_t seq;
    std::string text;
  };
  std::vector<Found> found;
  size_t seq = 0;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    char buf[INET6_ADDRSTRLEN] = {0};
    if (a->ifa_addr->sa_family == AF_INET) {
      const in_addr& v4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
      const uint32_t h = ntohl(v4.s_addr);
      if ((h >> 24) == 127 || (h >> 16) == ((169u << 8) | 254)) continue;
      inet_ntop(AF_INET, &v4, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6)) continue;
      inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    } else {
      continue;
    }
    found.push_back({if_nametoindex(a->ifa_name), seq++, buf});
  }
  freeifaddrs(list);
  // Groups the addresses by interface number; being stable, the sort keeps the system's order
  // within one interface.
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& x, const Found& y) { return x.index < y.index; });
  for (auto& f : found) out.push_back(std::move(f.text));
  return out;
}

}  // namespace corv::service
