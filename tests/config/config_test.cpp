/*
 * Checks how Load turns environment variables into a Config: defaults, the rules of each edition,
 * lenient and strict parsing, and creation of the data folder. The fixture clears the variables
 * and moves into a temporary folder, and each test then sets what it needs through ScopedEnv,
 * whose scope limits the setting. Values that depend on the edition, such as TLSPort and
 * ProxyHops, are computed from a Config and can be checked without Load.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testkit/testkit.h"

namespace corv::config {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::TempDir;

// A variable that Load reads but this list lacks would leak in from the shell and could change a
// result.
const char* kVars[] = {"CORVANTILE_EDITION", "CORVANTILE_SMTP_PORT", "CORVANTILE_DATABASE_URL",
                       "CORVANTILE_RATE_LIMIT", "CORVANTILE_TLS_ADDR", "CORVANTILE_DEV",
                       "CORVANTILE_PUBLIC_HOST", "CORVANTILE_DATA_DIR", "CORVANTILE_ADDR",
                       "CORVANTILE_SMTP_PASSWORD", "CORVANTILE_DB_MAX_CONNS", "CORVANTILE_TRUSTED_PROXIES"};

// Each test starts from a clean environment in a fresh working folder.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old folder is recorded before the move, since the fixture changes the working folder of
    // the whole process.
    for (const char* v : kVars) unsetenv(v);
    old_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // This runs before dir_ is destroyed, so the temporary folder is no longer the working folder by
  // then.
  void TearDown() override { fs::current_path(old_); }
  TempDir dir_;
  fs::path old_;
};

TEST_F(ConfigTest, EditionRules) {
  {
    auto c = Load();
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->edition, Edition::Offline);
    EXPECT_EQ(c->addr, "0.0.0.0:8080");
    EXPECT_EQ(c->tls_addr, "0.0.0.0:8443");
    EXPECT_EQ(c->smtp_from_name, "Corvantile");
  }
  {
    ScopedEnv e("CORVANTILE_EDITION", "  saas ");
    // The saas edition is refused without a database URL, so one is set to let the edition name
    // alone decide.
    ScopedEnv d("CORVANTILE_DATABASE_URL", "postgres://x");
    auto c = Load();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->edition, Edition::Saas);
  }
  // Surrounding spaces are trimmed but case is not folded, and the message quotes the word as
  // given.
  for (const char* bad : {"SaaS", "hosted"}) {
    ScopedEnv e("CORVANTILE_EDITION", bad);
    auto c = Load();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(),
              std::string("unknown edition \"") + bad + "\": use \"offline\" or \"saas\"");
  }
}

TEST_F(ConfigTest, SaasRefusalsCreateNothing) {
  ScopedEnv e("CORVANTILE_EDITION", "saas");
  // The folder is named but does not exist, so its absence after the refusal shows that the
  // edition rules are checked before anything is created.
  ScopedEnv dd("CORVANTILE_DATA_DIR", dir_.Join("fresh"));
  auto c = Load();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "the saas edition needs CORVANTILE_DATABASE_URL");
  EXPECT_FALSE(fs::exists(dir_.Join("fresh")));

  // The earlier settings stay in force, so with the URL present the next refusal can only come
  // from the rate limit.
  ScopedEnv d("CORVANTILE_DATABASE_URL", "postgres://x");
  ScopedEnv r("CORVANTILE_RATE_LIMIT", "off");
  c = Load();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "CORVANTILE_RATE_LIMIT=off is refused by the saas edition: the per-address limit is what makes "
            "the account lockout mean anything");
  // Only the lower-case word switches the limit off. OFF is not recognised, so the limit stays on
  // and the edition has nothing to refuse.
  ScopedEnv r2("CORVANTILE_RATE_LIMIT", "OFF");
  c = Load();
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->rate_limit_off);
}

TEST_F(ConfigTest, SwitchesAndNumbers) {
  {
    ScopedEnv r("CORVANTILE_RATE_LIMIT", "off");
    // Unlike the rate limit, the TLS address takes its off word in any of the cases tried here,
    // OFF and Off.
    ScopedEnv t("CORVANTILE_TLS_ADDR", "OFF");
    auto c = Load();
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c->rate_limit_off);
    EXPECT_TRUE(c->TLSOff());
  }
  // TLSPort gives 0 whenever there is no port to use: switched off, missing from the address, out
  // of range, or in the saas edition whatever the address says.
  struct TLSCase {
    Edition edition;
    const char* addr;
    int want;
  } tls[] = {{Edition::Offline, "0.0.0.0:8443", 8443},  {Edition::Offline, "[::]:10443", 10443},
             {Edition::Offline, "192.168.1.5:443", 443}, {Edition::Offline, "Off", 0},
             {Edition::Offline, "0.0.0.0", 0},           {Edition::Offline, "0.0.0.0:99999", 0},
             {Edition::Saas, "0.0.0.0:8443", 0}};
  for (const auto& t : tls) {
    Config c;
    c.edition = t.edition;
    c.tls_addr = t.addr;
    EXPECT_EQ(c.TLSPort(), t.want) << t.addr;
  }
  // Zero, negative, non-numeric and overflowing ports fall back to 587 without an error, which is
  // why the loop can dereference Load unchecked. A plus sign and surrounding spaces are accepted.
  struct PortCase {
    const char* in;
    int64_t want;
  } ports[] = {{"0", 587}, {"-25", 587}, {"abc", 587}, {"99999999999999999999", 587}, {"+465", 465}, {" 25 ", 25}};
  for (const auto& p : ports) {
    ScopedEnv s("CORVANTILE_SMTP_PORT", p.in);
    EXPECT_EQ(Load()->smtp_port, p.want) << p.in;
  }
  // These words do not switch development mode on, not even true in mixed case, while the single
  // letter T below does.
  for (const char* word : {"yes", "on", "TrUe"}) {
    ScopedEnv s("CORVANTILE_DEV", word);
    EXPECT_FALSE(Load()->dev_mode) << word;
  }
  ScopedEnv s("CORVANTILE_DEV", "T");
  EXPECT_TRUE(Load()->dev_mode);
  ScopedEnv h("CORVANTILE_PUBLIC_HOST", "Clinic.Example.IN ");
  EXPECT_EQ(Load()->public_host, "clinic.example.in");
  // The host is trimmed and lower-cased, but the password must be kept byte for byte because
  // spaces may belong to it.
  ScopedEnv pw("CORVANTILE_SMTP_PASSWORD", " secret ");
  EXPECT_EQ(Load()->smtp_password, " secret ");
}

TEST_F(ConfigTest, TrustedProxiesByEdition) {
  {
    auto c = Load();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->ProxyHops(), 0);  // the clinic edition ignores X-Forwarded-For
    // Changing the edition on a copy shows that the default number of hops is worked out when
    // asked, not fixed by Load.
    Config hosted = *c;
    hosted.edition = Edition::Saas;
    EXPECT_EQ(hosted.ProxyHops(), 1);
  }
  // A number that is set replaces the edition's default, so even the offline edition reports 2
  // hops here.
  for (const char* n : {"0", "2", " 8 "}) {
    ScopedEnv s("CORVANTILE_TRUSTED_PROXIES", n);
    auto c = Load();
    ASSERT_TRUE(c.ok()) << n;
    EXPECT_EQ(c->ProxyHops(), std::stoi(n)) << n;
  }
  // A bad proxy count stops the load, where a bad mail port falls back; even +1 is refused.
  for (const char* bad : {"-1", "9", "one", "1.5", "+1"}) {
    ScopedEnv s("CORVANTILE_TRUSTED_PROXIES", bad);
    auto c = Load();
    ASSERT_FALSE(c.ok()) << bad;
    EXPECT_NE(c.error().message().find("CORVANTILE_TRUSTED_PROXIES must be a number of proxies from 0 to 8"),
              std::string::npos)
        << c.error().message();
  }
}

TEST_F(ConfigTest, DataFolder) {
  {
    // A relative path is resolved against the working folder, and the subfolders are created
    // during the load.
    ScopedEnv d("CORVANTILE_DATA_DIR", "rel/data");
    auto c = Load();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->data_dir, (fs::current_path() / "rel/data").string());
    for (const char* sub : {"lab-reports", "branding", "tls"}) EXPECT_TRUE(fs::is_directory(c->data_dir + "/" + sub));
    EXPECT_EQ(c->DBPath(), c->data_dir + "/corvantile.db");
  }
  {
    // A plain file in the middle of the path makes creation fail whatever the user's permissions.
    // Only the start of the message is compared, as the rest is the reason for the failure.
    std::ofstream(dir_.Join("file")) << "x";
    ScopedEnv d("CORVANTILE_DATA_DIR", dir_.Join("file") + "/below");
    auto c = Load();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message().rfind("creating " + dir_.Join("file") + "/below: ", 0), 0u)
        << c.error().message();
  }
  {
    // A CMakeLists.txt in the working folder marks a source checkout, so with no folder configured
    // the data goes to ./data.
    std::ofstream("CMakeLists.txt") << "";
    auto c = Load();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->data_dir, (fs::current_path() / "data").string());
  }
}

// The default data folder by platform: a console run on Windows keeps its
// records in the user's roaming folder (where the installer looks for them
// to bring over), never under an XDG rule that Windows does not have.
TEST(DefaultDataDirTest, ByPlatform) {
  // Fields left out of a case keep their defaults. A checkout wins on either platform, each
  // platform ignores the other's variable, and a relative XDG path is passed over for the home
  // folder.
  struct Case {
    const char* what;
    DataDirPlaces places;
    std::string want;
  } cases[] = {
      {"windows",
       {.windows = true, .appdata = "C:\\Users\\asha\\AppData\\Roaming", .home = "/home/x"},
       "C:\\Users\\asha\\AppData\\Roaming\\Corvantile"},
      {"windows, trailing separator",
       {.windows = true, .appdata = "D:\\Profiles\\asha\\"},
       "D:\\Profiles\\asha\\Corvantile"},
      {"windows without APPDATA", {.windows = true, .xdg_config_home = "/xdg", .home = "/home/x"}, "data"},
      {"windows checkout", {.in_checkout = true, .windows = true, .appdata = "C:\\Roaming"}, "data"},
      {"linux, XDG",
       {.appdata = "C:\\Roaming", .xdg_config_home = "/xdg", .home = "/home/x"},
       "/xdg/Corvantile"},
      {"linux, relative XDG", {.xdg_config_home = "xdg", .home = "/home/x"}, "/home/x/.config/Corvantile"},
      {"linux without a home", {}, "data"},
      {"linux checkout", {.in_checkout = true, .home = "/home/x"}, "data"},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultDataDirFor(c.places), c.want) << c.what;
}

}  // namespace
}  // namespace corv::config
