#include "service/system/certificate_authority.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "testkit/testkit.h"

namespace corv::service {
namespace {

using std::chrono::hours;
constexpr hours kDay(24);

std::unique_ptr<X509, decltype(&X509_free)> Load(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  X509* c = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  return {c, X509_free};
}

std::string Serial(const std::string& path) {
  auto c = Load(path);
  if (!c) return "";
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c.get()), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

std::string Field(X509* c, int nid) {
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c), nid, buf, sizeof buf);
  return buf;
}

int Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The subject alternative names as "DNS:x" and "IP:y" texts, in order.
std::vector<std::string> Names(const std::string& path) {
  auto c = Load(path);
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName))));
    } else if (g->type == GEN_IPADD) {
      out.push_back("IP:" + std::to_string(ASN1_STRING_length(g->d.iPAddress)) + " bytes");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Whether the key file holds the private key of the certificate file.
bool KeyFits(const std::string& cert_path, const std::string& key_path) {
  auto cert = Load(cert_path);
  FILE* f = std::fopen(key_path.c_str(), "r");
  if (!cert || !f) return false;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  bool fits = key && X509_check_private_key(cert.get(), key) == 1;
  EVP_PKEY_free(key);
  return fits;
}

class CertificateAuthorityTest : public ::testing::Test {
 protected:
  Result<CertificatePaths> Ensure(Time at,
                                  const std::vector<std::string>& hosts = {"localhost", "127.0.0.1", "::1",
                                                                           "Clinic-PC", "Clinic-PC.local"}) {
    return EnsureCertificates(dir.Join("tls"), "Sunrise Clinic", hosts, at);
  }
  std::string Path(const std::string& name) { return dir.Join("tls/" + name); }

  testkit::TempDir dir;
  Time t0 = timeutil::ParseRFC3339("2026-03-05T10:00:00Z").value();
};

TEST_F(CertificateAuthorityTest, EmptyFolderGetsAnAuthorityAndAServerCertificate) {
  auto paths = Ensure(t0);
  ASSERT_TRUE(paths.ok()) << paths.error().message();
  EXPECT_EQ(Mode(dir.Join("tls")), 0700);
  EXPECT_EQ(Mode(Path("clinic-ca.crt")), 0644);
  EXPECT_EQ(Mode(Path("clinic-ca.key")), 0600);
  EXPECT_EQ(Mode(Path("server.crt")), 0644);
  EXPECT_EQ(Mode(Path("server.key")), 0600);
  std::ifstream key(Path("server.key"));
  std::string first_line;
  std::getline(key, first_line);
  EXPECT_EQ(first_line, "-----BEGIN EC PRIVATE KEY-----");

  auto ca = Load(paths->ca);
  auto leaf = Load(paths->cert);
  ASSERT_TRUE(ca && leaf);
  EXPECT_EQ(Field(ca.get(), NID_commonName), "Sunrise Clinic \xE2\x80\x94 Corvantile");
  EXPECT_EQ(Field(ca.get(), NID_organizationName), "Sunrise Clinic");
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
  EXPECT_EQ(Field(leaf.get(), NID_commonName), "Sunrise Clinic");
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  EXPECT_EQ(X509_check_issued(ca.get(), leaf.get()), X509_V_OK);
  EXPECT_EQ(X509_get_extended_key_usage(leaf.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(Names(paths->cert), (std::vector<std::string>{"DNS:localhost", "IP:4 bytes", "IP:16 bytes",
                                                          "DNS:Clinic-PC", "DNS:Clinic-PC.local"}));
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(leaf.get()), X509_get0_notAfter(leaf.get()));
  EXPECT_EQ(int64_t{days} * 86400 + secs, (730 * 24 + 1) * 3600);
}

TEST_F(CertificateAuthorityTest, RenewalAtThirtyDays) {
  ASSERT_TRUE(Ensure(t0).ok());
  const std::string ca = Serial(Path("clinic-ca.crt"));
  const std::string leaf = Serial(Path("server.crt"));

  // The server certificate: 31 days left is kept, 30 too, 29 is reissued.
  ASSERT_TRUE(Ensure(t0 + 699 * kDay).ok());
  EXPECT_EQ(Serial(Path("server.crt")), leaf);
  ASSERT_TRUE(Ensure(t0 + 700 * kDay).ok());
  EXPECT_EQ(Serial(Path("server.crt")), leaf);
  ASSERT_TRUE(Ensure(t0 + 701 * kDay).ok());
  const std::string reissued = Serial(Path("server.crt"));
  EXPECT_NE(reissued, leaf);
  EXPECT_EQ(Serial(Path("clinic-ca.crt")), ca);

  // The authority: 31 days left is kept, exactly 30 is replaced, and the
  // server certificate it signed goes with it.
  ASSERT_TRUE(Ensure(t0 + 3619 * kDay).ok());
  EXPECT_EQ(Serial(Path("clinic-ca.crt")), ca);
  ASSERT_TRUE(Ensure(t0 + 3620 * kDay).ok());
  EXPECT_NE(Serial(Path("clinic-ca.crt")), ca);
  auto leaf_now = Load(Path("server.crt"));
  EXPECT_EQ(X509_check_issued(Load(Path("clinic-ca.crt")).get(), leaf_now.get()), X509_V_OK);
}

TEST_F(CertificateAuthorityTest, HostsAndDamagedFiles) {
  ASSERT_TRUE(Ensure(t0).ok());
  const std::string ca = Serial(Path("clinic-ca.crt"));
  std::string leaf = Serial(Path("server.crt"));

  // The host name in another case is still covered.
  ASSERT_TRUE(Ensure(t0, {"localhost", "127.0.0.1", "::1", "clinic-pc", "CLINIC-PC.LOCAL"}).ok());
  EXPECT_EQ(Serial(Path("server.crt")), leaf);
  // A new address brings a new server certificate from the same authority.
  ASSERT_TRUE(Ensure(t0, {"localhost", "127.0.0.1", "::1", "192.168.1.20"}).ok());
  EXPECT_NE(Serial(Path("server.crt")), leaf);
  EXPECT_EQ(Serial(Path("clinic-ca.crt")), ca);
  leaf = Serial(Path("server.crt"));

  std::ofstream(Path("server.crt"))
      << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  ASSERT_TRUE(Ensure(t0).ok());
  EXPECT_NE(Serial(Path("server.crt")), "");
  EXPECT_EQ(Serial(Path("clinic-ca.crt")), ca);

  leaf = Serial(Path("server.crt"));
  std::ofstream(Path("clinic-ca.key")) << "no PEM block here\n";
  ASSERT_TRUE(Ensure(t0).ok());
  EXPECT_NE(Serial(Path("clinic-ca.crt")), ca);
  // A server certificate of the old authority is not kept.
  EXPECT_NE(Serial(Path("server.crt")), leaf);
}

TEST_F(CertificateAuthorityTest, ACertificateWithoutItsKeyIsReplaced) {
  // What a certificate written before a failed write of its key leaves: a
  // valid key, but another certificate's.
  struct Case {
    const char* name;
    const char* key;
    const char* other;
  } cases[] = {{"server", "server.key", "clinic-ca.key"}, {"authority", "clinic-ca.key", "server.key"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Ensure(t0).ok()) << c.name;
    const std::string ca = Serial(Path("clinic-ca.crt"));
    const std::string leaf = Serial(Path("server.crt"));
    std::filesystem::copy_file(Path(c.other), Path(c.key), std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(Ensure(t0).ok()) << c.name;

    EXPECT_TRUE(KeyFits(Path("server.crt"), Path("server.key"))) << c.name;
    EXPECT_TRUE(KeyFits(Path("clinic-ca.crt"), Path("clinic-ca.key"))) << c.name;
    EXPECT_NE(Serial(Path("server.crt")), leaf) << c.name;
    EXPECT_EQ(Serial(Path("clinic-ca.crt")) != ca, std::string(c.name) == "authority") << c.name;
    auto issuer = Load(Path("clinic-ca.crt"));
    auto served = Load(Path("server.crt"));
    EXPECT_EQ(X509_verify(served.get(), X509_get0_pubkey(issuer.get())), 1) << c.name;
  }
}

TEST(LocalHostsTest, LoopbackFirstAndNoLinkLocalOrLoopbackInterfaces) {
  auto hosts = LocalHosts();
  ASSERT_GE(hosts.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(hosts.begin(), hosts.begin() + 3),
            (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
  for (size_t i = 3; i < hosts.size(); ++i) {
    EXPECT_NE(hosts[i].rfind("127.", 0), 0u) << hosts[i];
    EXPECT_NE(hosts[i].rfind("169.254.", 0), 0u) << hosts[i];
    EXPECT_NE(hosts[i].rfind("fe80:", 0), 0u) << hosts[i];
    EXPECT_NE(hosts[i], "::1");
  }
}

}  // namespace
}  // namespace corv::service
