// Hosted clinic sign-up through the real router and edge on 127.0.0.1 over
// a fresh PostgreSQL database: the clinic is created whole and its owner
// signed in, or nothing is created.
#include <gtest/gtest.h>

#include "auth/fixture.h"
#include "base/json.h"
#include "http/auth/signup_handlers.h"
#include "http/client.h"
#include "http/route_fixture.h"
#include "http/server.h"
#include "service/branding/branding.h"
#include "service/branding/images.h"

namespace corv::http {
namespace {

using authtest::Browser;
using routetest::ErrorOf;
using routetest::Parse;
using routetest::Part;
using testhttp::Reply;

// Gives each test its own empty database and a hosted server with branding, so counts of clinics
// start from zero.
class SignUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CORV_REQUIRE_POSTGRES();
    // Opened here and not by a member initialiser, because those run before SetUp and so before
    // the check that PostgreSQL is available.
    pg = std::make_unique<authtest::PostgresDB>();
    srv = std::make_unique<authtest::TestServer>(pg->db, true, dir.path(), false, [&](Deps& d) {
      // Sign-up stores the clinic's logo through this, in a folder that goes away with the test.
      d.branding = std::make_shared<branding::Branding>(d.db, dir.Join("branding"));
    });
  }

  // The boundary in the header has to be the one MultipartBody puts between the parts, or the
  // server could not split the form.
  Reply Register(Browser& b, const std::vector<Part>& parts) {
    return b.Do("POST", "/api/register", routetest::MultipartBody(parts),
                {{"Content-Type", std::string("multipart/form-data; boundary=") + routetest::kBoundary}});
  }
  // The third value of a part is its file name, empty for plain fields. The owner's name carries
  // spaces on purpose: the tests expect "Asha Rao" back.
  static std::vector<Part> Form(const std::string& clinic, const std::string& email,
                                const std::string& password = "sunrise-password-1") {
    return {{"clinicName", clinic, ""},
            {"ownerName", " Asha Rao ", ""},
            {"email", email, ""},
            {"password", password, ""}};
  }
  int64_t Clinics() { return pg->admin->QueryRow(Ctx(), "SELECT COUNT(*) FROM clinics")->Int(0); }

  // srv is declared last so that it is destroyed first, before the database and folder it uses.
  testkit::TempDir dir;
  std::unique_ptr<authtest::PostgresDB> pg;
  std::unique_ptr<authtest::TestServer> srv;
};

TEST_F(SignUpTest, ANewClinicIsCreatedWithItsLogoAndItsOwnerSignedIn) {
  Browser b{srv->port(), ""};
  std::vector<Part> form = Form(" Sunrise Eye Care ", " Owner@Sunrise.example ");
  form.push_back({"logo", brandingtest::PNG(64, 32), "logo.png"});
  Reply r = Register(b, form);
  ASSERT_EQ(r.status, 201) << r.body;
  json::Value v = Parse(r.body);
  EXPECT_TRUE(v.Find("ok")->boolean());
  EXPECT_EQ(v.Find("staff")->Find("name")->text(), "Asha Rao");
  EXPECT_EQ(v.Find("staff")->Find("role")->text(), "owner");
  ASSERT_EQ(b.token.size(), 43u) << "the session cookie is set";

  // No sign-in comes between, so a 200 here proves that the cookie set by the registration opens a
  // session.
  Reply me = b.Do("GET", "/api/auth/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Parse(me.body).Find("staff")->Find("name")->text(), "Asha Rao");
  // Needs no WHERE, since this registration is the first in a fresh database.
  auto clinic = pg->admin->QueryRow(Ctx(), "SELECT id, name FROM clinics");
  ASSERT_TRUE(clinic.ok());
  EXPECT_EQ(clinic->Text(1), "Sunrise Eye Care");
  // Settings and letterheads are read under the new clinic's binding, so finding the rows shows
  // that they belong to it.
  auto bound = pg->db->Bind(Ctx(), clinic->Int(0));
  ASSERT_TRUE(bound.ok());
  auto logo = pg->db->QueryRow(bound->ctx, "SELECT value FROM settings WHERE key = 'brand.logo_asset_id'");
  ASSERT_TRUE(logo.ok()) << "the logo is the clinic's";
  // The logo's id is kept twice, as text in the settings and as a number on the default
  // letterhead, and the two must agree.
  EXPECT_EQ(
      pg->db->QueryRow(bound->ctx, "SELECT logo_asset_id FROM letterheads WHERE is_default = 1")->Int(0),
      std::stoll(logo->Text(0)));
  bound->release();
  EXPECT_NE(srv->log.Text().find("a clinic registered"), std::string::npos);

  // A logo that is not an image is only logged.
  Browser other{srv->port(), ""};
  std::vector<Part> second = Form("Moonlight Clinic", "owner@moonlight.example");
  second.push_back({"logo", "not an image", "notes.txt"});
  Reply r2 = Register(other, second);
  EXPECT_EQ(r2.status, 201) << r2.body;
  EXPECT_NE(srv->log.Text().find("a new clinic's logo could not be stored"), std::string::npos);
  // The second clinic counts although its logo was refused: a bad logo does not undo a
  // registration.
  EXPECT_EQ(Clinics(), 2);
}

TEST_F(SignUpTest, RefusalsCreateNothing) {
  Browser b{srv->port(), ""};
  // This account is what the 409 case below collides with.
  ASSERT_EQ(Register(b, Form("Sunrise", "owner@sunrise.example")).status, 201);
  const int64_t before = Clinics();

  struct Case {
    std::vector<Part> form;
    int status;
    std::string error;
  };
  // The first case has both an empty clinic name and a 9-character password and gets the
  // password's message, so the password is checked before the name. A name of spaces counts as
  // empty, while line breaks are refused and not stripped. The last case differs from the existing
  // address only in its capitals and still collides.
  const std::vector<Case> cases = {
      {Form("", "a@b.example", "nine-char"), 400, "a password must be at least 10 characters"},
      {Form("   ", "a@b.example"), 400, "The clinic needs a name."},
      {Form("North\r\nBcc: x@y.example", "a@b.example"), 400,
       "The clinic name cannot hold line breaks or other control characters."},
      {Form("North", "not-an-address"), 400, "A working email address is needed."},
      {Form("North", "a@b.example\r\nRCPT TO:<x@y.example>"), 400, "A working email address is needed."},
      {Form("North", "OWNER@SUNRISE.example"), 409,
       "That email address already has an account. Sign in instead."},
  };
  for (const auto& c : cases) {
    // A new Browser for each case, because b already holds the token of its own registration and
    // could not show that a refusal sets no cookie.
    Browser fresh{srv->port(), ""};
    Reply r = Register(fresh, c.form);
    EXPECT_EQ(r.status, c.status) << c.error << " -> " << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
    EXPECT_TRUE(fresh.token.empty());
  }
  Reply json = b.Do("POST", "/api/register", R"({"clinicName":"North"})");
  EXPECT_EQ(json.status, 400);
  EXPECT_EQ(ErrorOf(json), "That form could not be read.");
  // One count after the loop and the JSON attempt covers every refusal above.
  EXPECT_EQ(Clinics(), before);
}

// Behind the proxy every connection has the proxy's address: large bodies
// count against the client the proxy names (its own entry, the last one),
// so one internet address cannot hold every upload place. A sign-up is no
// larger than its fields and a logo.
TEST_F(SignUpTest, UploadsCountAgainstTheClientTheProxyNames) {
  // A second server on the same database, with its own limits: one client may hold two sign-up
  // bodies of the largest size.
  authtest::TestServer proxied(
      pg->db, true, dir.path(), false, {},
      [](ServerOptions& o) { o.large_body_bytes_per_client = 2 * uint64_t{kSignUpBodyLimit}; });
  // Open connections keep their upload places, so the clients are held until the test ends.
  // Declared after the server, they are closed before it stops.
  std::vector<std::unique_ptr<testhttp::Client>> held;
  struct Step {
    std::string forwarded;
    uint64_t bytes;
    int status;
    std::string error;
  } steps[] = {
      {"203.0.113.7", kSignUpBodyLimit, 100, ""},
      {"198.51.100.1, 203.0.113.7", kSignUpBodyLimit, 100, ""},
      {"203.0.113.7", 1 << 20, 503, "Too many uploads are arriving at once. Wait a minute and try again."},
      {"203.0.113.7, 203.0.113.8", kSignUpBodyLimit, 100, ""},
      {"203.0.113.9", 9 << 20, 400, "That form could not be read."},
  };
  for (const Step& s : steps) {
    auto c = std::make_unique<testhttp::Client>(proxied.port());
    // Sends the headers and no body. With Expect: 100-continue the server has to decide from the
    // declared length, so a 100 means that the place was granted and is now held.
    ASSERT_TRUE(c->Send("POST /api/register HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: " + s.forwarded +
                        "\r\nContent-Type: multipart/form-data; boundary=" + routetest::kBoundary +
                        "\r\nContent-Length: " + std::to_string(s.bytes) + "\r\nExpect: 100-continue\r\n\r\n"));
    Reply r = c->Read(false, 10000);
    EXPECT_EQ(r.status, s.status) << s.forwarded << " " << s.bytes;
    // A 100 is an interim answer without a body, so there is no error text to compare.
    if (r.status != 100) {
      EXPECT_EQ(ErrorOf(r), s.error) << s.forwarded;
    }
    held.push_back(std::move(c));
  }
}

// One client is one address however the proxy writes it: an IPv4-mapped
// IPv6 address, with a port or in brackets, is its IPv4 address, and an
// IPv6 address counts by its /64. The large-body places and the sign-in
// limit are each counted against that one key.
TEST_F(SignUpTest, EachBoundCountsOneClientOnceHoweverItsAddressIsWritten) {
  // The first hook makes sure the sign-in limit is on, which the 429 answers at the end depend on.
  authtest::TestServer proxied(
      pg->db, true, dir.path(), false, [](Deps& d) { d.config.rate_limit_off = false; },
      [](ServerOptions& o) {
        // Room for exactly one full sign-up per client, so a second spelling of the same address
        // gets 503.
        o.large_body_bytes_per_client = uint64_t{kSignUpBodyLimit};
        o.body_memory_total = 0;  // every small body goes to a file
        o.spill_bytes_per_client = 1 << 10;
      });
  struct Step {
    std::string forwarded;
    int status;
  };
  std::vector<std::unique_ptr<testhttp::Client>> held;
  const Step uploads[] = {
      {"10.71.0.1", 100},
      {"::ffff:10.71.0.1", 503},
      {"0:0:0:0:0:ffff:a47:1", 503},
      {"10.71.0.1:5555", 503},
      {"[::ffff:10.71.0.1]:5555", 503},
      {"10.71.0.2", 100},
      {"2001:db8:1:2::1", 100},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", 503},
      {"[2001:DB8:1:2::7]:443", 503},
      {"2001:db8:1:3::1", 100},
  };
  for (const Step& s : uploads) {
    auto c = std::make_unique<testhttp::Client>(proxied.port());
    ASSERT_TRUE(c->Send("POST /api/register HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: " + s.forwarded +
                        "\r\nContent-Type: multipart/form-data; boundary=" + routetest::kBoundary +
                        "\r\nContent-Length: " + std::to_string(kSignUpBodyLimit) +
                        "\r\nExpect: 100-continue\r\n\r\n"));
    Reply r = c->Read(false, 10000);
    EXPECT_EQ(r.status, s.status) << "upload from " << s.forwarded;
    held.push_back(std::move(c));
  }
  // Small bodies held in files: 1 KiB a client.
  const Step spills[] = {
      {"10.71.0.1", 100},       {"[::ffff:10.71.0.1]:5555", 503}, {"0:0:0:0:0:ffff:a47:1", 503},
      {"10.71.0.2", 100},       {"2001:db8:1:2::1", 100},         {"2001:db8:1:2:ffff::9", 503},
      {"2001:db8:1:3::1", 100},
  };
  for (const Step& s : spills) {
    auto c = std::make_unique<testhttp::Client>(proxied.port());
    // Each request declares 800 bytes. One fits in a client's 1024, but a second would make 1600
    // and is refused.
    ASSERT_TRUE(
        c->Send("POST /api/auth/signin HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: " + s.forwarded +
                "\r\nContent-Type: application/json\r\nContent-Length: 800\r\nExpect: 100-continue\r\n\r\n"));
    Reply r = c->Read(false, 10000);
    EXPECT_EQ(r.status, s.status) << "small body from " << s.forwarded;
    held.push_back(std::move(c));
  }
  // Closes the waiting requests, so their claims do not count beside the sign-in bodies that
  // follow.
  held.clear();

  // Five sign-in attempts a client, then 429 until the minute passes.
  const Step sign_ins[] = {
      {"10.71.0.1", 401},
      {"::ffff:10.71.0.1", 401},
      {"0:0:0:0:0:ffff:a47:1", 401},
      {"10.71.0.1:5555", 401},
      {"[::ffff:10.71.0.1]", 401},
      {"10.71.0.1", 429},
      {"10.71.0.2", 401},
      {"2001:db8:1:2::1", 401},
      {"2001:db8:1:2::2", 401},
      {"2001:db8:1:2:aaaa::3", 401},
      {"[2001:db8:1:2::4]:443", 401},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", 401},
      {"2001:db8:1:2::99", 429},
      {"2001:db8:1:3::1", 401},
  };
  int n = 0;
  for (const Step& s : sign_ins) {
    // A different address each time, so the 429 can only come from counting the client and not
    // from repeated tries at one account.
    const std::string email = "nobody" + std::to_string(++n) + "@clinic.example";
    Reply r = testhttp::Fetch(proxied.port(), "POST", "/api/auth/signin",
                              {{"X-Forwarded-For", s.forwarded}, {"Content-Type", "application/json"}},
                              R"({"email":")" + email + R"(","password":"not-the-password"})");
    EXPECT_EQ(r.status, s.status) << "sign-in from " << s.forwarded << ": " << r.body;
    if (s.status == 429) {
      EXPECT_EQ(ErrorOf(r), "Too many attempts from this device. Wait a minute and try again.")
          << s.forwarded;
    }
  }
}

}  // namespace
}  // namespace corv::http
