// Sign-in, setup and the signed-in menu over the real router and server on
// 127.0.0.1: the clinic edition on a SQLite file, the hosted edition on
// PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "auth/fixture.h"
#include "base/json.h"
#include "http/client.h"

namespace corv::auth {
namespace {

using namespace std::chrono_literals;
using authtest::AddStaff;
using authtest::Browser;
using authtest::PostgresDB;
using authtest::SQLiteDB;
using authtest::TestServer;
using testhttp::Reply;

// A body that is not JSON records a failure with its text but does not stop the test; the caller
// goes on with a default value. Find returns a pointer that may be null, and most callers here
// dereference it at once, so they rely on the field being present.
json::Value J(const Reply& r) {
  auto v = json::Value::Parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? *v : json::Value();
}
// Gives the empty string when the reply has no "error" field, so a comparison with an expected
// message then fails instead of reading through a null pointer. A body that is not JSON also adds
// J's own failure.
std::string Err(const Reply& r) {
  json::Value v = J(r);
  const json::Value* e = v.Find("error");
  return e ? e->text() : "";
}

// The test framework builds a new fixture for each test, so staff, sessions and failed attempts
// never carry over from one clinic test to the next.
class ClinicRoutesTest : public ::testing::Test {
 protected:
  SQLiteDB sql;
  // Must stay declared after sql: its initialiser uses the database and the directory, and members
  // are destroyed in reverse order, so the server goes before what it uses. The false selects the
  // clinic edition; the hosted tests pass true.
  TestServer srv{sql.db, false, sql.dir.path()};
  // Each call gives a browser with no session cookie, so two of them act as two separate devices
  // against the same server.
  Browser Open() { return Browser{srv.port(), ""}; }
};

// A page of another website that points its own name at the clinic server
// reaches it under that name: the clinic edition answers only to its
// addresses and the names it knows, before anything else is done.
TEST(ClinicHostsTest, OnlyTheServersOwnNamesAreAnswered) {
  SQLiteDB sql;
  int64_t asha = AddStaff(*sql.db, "Asha", "owner", "2580");
  // The last argument changes the server's dependencies before it is used. Here it allows one
  // extra name, written in lower case without a port, which the cases then vary.
  TestServer srv{sql.db, false, sql.dir.path(), false,
                 [](http::Deps& d) { d.config.allowed_hosts = {"reception-pc.lan"}; }};
  const std::string port = std::to_string(srv.port());
  struct Case {
    std::string host;
    bool answered;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, true},
      {"192.168.1.5:8080", true},
      {"[::1]:" + port, true},
      {"localhost:" + port, true},
      {"LocalHost.", true},
      {"reception-pc.lan:8443", true},
      {"Reception-PC.LAN.", true},
      {"rebind.example.test:8080", false},
      {"127.0.0.1.rebind.example.test", false},
      {"evil.localhost:" + port, false},
      {"reception-pc.lan.example.test", false},
  };
  for (const auto& c : cases) {
    // A read and a sign-in with the correct PIN are sent for every host, so the refusal is shown
    // to cover both and not to depend on bad credentials.
    Reply staff = testhttp::Fetch(srv.port(), "GET", "/api/auth/staff", {{"Host", c.host}});
    Reply signin = testhttp::Fetch(srv.port(), "POST", "/api/auth/signin",
                                   {{"Host", c.host}, {"Content-Type", "application/json"}},
                                   R"({"staffId":)" + std::to_string(asha) + R"(,"pin":"2580"})");
    if (c.answered) {
      EXPECT_EQ(staff.status, 200) << c.host;
      EXPECT_EQ(signin.status, 200) << c.host << ": " << signin.body;
      continue;
    }
    // The refusal quotes the name without its port: "rebind.example.test:8080" becomes
    // "rebind.example.test". With no colon, find returns npos and substr keeps the whole string. A
    // bracketed IPv6 host would be cut at its first inner colon, so this suits only the refused
    // names listed above.
    const std::string name = c.host.substr(0, c.host.find(':'));
    for (const Reply* r : {&staff, &signin}) {
      EXPECT_EQ(r->status, 421) << c.host;
      EXPECT_EQ(Err(*r), "This clinic server does not answer to the name \"" + name +
                             "\". If that name is the clinic computer's, add it to CORVANTILE_ALLOWED_HOSTS on "
                             "that computer and restart Corvantile; or open the clinic by the computer's address.")
          << c.host;
    }
  }
  // Only the sign-ins made under the server's own names were tried.
  EXPECT_EQ(sql.db->QueryRow(Ctx(), "SELECT COUNT(*) FROM auth_attempts WHERE staff_id = ?", {asha})->Int(0), 7);
  // Seven of the eleven hosts are answered and each signs in once, so there are seven sessions;
  // the four refused ones add none. A new answered host changes this number and the one above.
  EXPECT_EQ(sql.db->QueryRow(Ctx(), "SELECT COUNT(*) FROM sessions WHERE staff_id = ?", {asha})->Int(0), 7);
}

// A request names its server once and readably before the name is looked
// at (RFC 9112): no Host on HTTP/1.1, an empty or a second Host, a Host that
// is not a name or an address with an optional port, and a target in
// absolute form naming another host are all refused, and nothing is tried.
TEST(ClinicHostsTest, ARequestNamesItsServerOnceAndReadably) {
  SQLiteDB sql;
  int64_t asha = AddStaff(*sql.db, "Asha", "owner", "2580");
  TestServer srv{sql.db, false, sql.dir.path()};
  const std::string body = R"({"staffId":)" + std::to_string(asha) + R"(,"pin":"2580"})";
  // Builds the raw bytes of a request, so that a case can send headers that are missing, doubled
  // or malformed. The hosts argument holds zero or more complete header lines, each with its own
  // line ending; an empty one leaves Host out. The length is taken from the body, so the correct
  // PIN arrives whole in every case.
  auto signin = [&](const std::string& line, const std::string& hosts) {
    return line + "\r\n" + hosts +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string post = "POST /api/auth/signin HTTP/1.1";
  struct Case {
    std::string what, request;
    int status;
  };
  const Case cases[] = {
      {"no Host on HTTP/1.1", signin(post, ""), 400},
      {"an empty Host", signin(post, "Host:\r\n"), 400},
      {"two Hosts", signin(post, "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n"), 400},
      {"two Hosts, one foreign", signin(post, "Host: 127.0.0.1\r\nHost: evil.test\r\n"), 400},
      {"a name after a bracketed address", signin(post, "Host: [127.0.0.1].evil.test\r\n"), 400},
      {"a name glued to an IPv6 address", signin(post, "Host: [::1]evil.test\r\n"), 400},
      {"user information after the port", signin(post, "Host: 127.0.0.1:80@evil.test\r\n"), 400},
      {"a bare IPv6 address", signin(post, "Host: ::1\r\n"), 400},
      {"a port that is not a number", signin(post, "Host: localhost:http\r\n"), 400},
      {"a name with a slash", signin(post, "Host: evil.test/x\r\n"), 400},
      {"an absolute target naming another host",
       signin("POST http://evil.test/api/auth/signin HTTP/1.1", "Host: 127.0.0.1\r\n"), 421},
      {"an absolute target with user information",
       signin("POST http://127.0.0.1@evil.test/api/auth/signin HTTP/1.1", "Host: 127.0.0.1\r\n"), 400},
      {"an absolute target and no Host", signin("POST http://127.0.0.1/api/auth/signin HTTP/1.1", ""), 400},
      {"HTTP/1.0 without a Host", signin("POST /api/auth/signin HTTP/1.0", ""), 200},
      {"an address with its port", signin(post, "Host: 127.0.0.1:8080\r\n"), 200},
      {"an IPv6 address with its port", signin(post, "Host: [::1]:8080\r\n"), 200},
      {"localhost with a final dot", signin(post, "Host: localhost.\r\n"), 200},
      {"an absolute target naming this server",
       signin("POST http://127.0.0.1:8080/api/auth/signin HTTP/1.1", "Host: 127.0.0.1\r\n"), 200},
  };
  int signed_in = 0;
  for (const Case& c : cases) {
    // Each case has its own connection, since the requests ask for it to be closed and a malformed
    // one must not affect the next.
    testhttp::Client client(srv.port());
    ASSERT_TRUE(client.Send(c.request)) << c.what;
    Reply r = client.Read(false, 10000);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // Only the unreadable requests carry this message. The 421 case has a different one, whose
    // wording the test above checks.
    if (c.status == 400) {
      EXPECT_EQ(Err(r),
                "This request does not name the server it is for as one name or address, so it was refused.")
          << c.what;
    }
    // Adds one for each case that is expected to succeed, five in this table, and not for what the
    // server answered. A refused request that was tried all the same would therefore make the
    // count below differ.
    signed_in += c.status == 200;
  }
  // Only the requests that named this server readably were tried.
  EXPECT_EQ(sql.db->QueryRow(Ctx(), "SELECT COUNT(*) FROM auth_attempts WHERE staff_id = ?", {asha})->Int(0),
            signed_in);
}

TEST_F(ClinicRoutesTest, SetupRefusesInOrderThenSetsUpOnce) {
  // A clinic that is not set up yet already has this owner row. Setup must still report hasOwner
  // as false and must remove the row when it completes.
  int64_t placeholder = AddStaff(*sql.db, kPlaceholderOwner, "owner", "999999");
  Browser b = Open();
  Reply st = b.Do("GET", "/api/setup");
  ASSERT_EQ(st.status, 200);
  // The whole body is compared, so the order of the keys and the final newline count too. The
  // directory is inserted as it is, which holds as long as its path has no character that JSON
  // escapes.
  EXPECT_EQ(st.body, "{\"completed\":false,\"clinicName\":\"My Clinic\",\"dataDir\":\"" + sql.dir.path() +
                         "\",\"backupDir\":\"\",\"termsVersion\":\"1.0\",\"privacyVersion\":\"1.1\","
                         "\"termsAccepted\":false,\"privacyAccepted\":false,\"hasOwner\":false,"
                         "\"restoreFailed\":null}\n");

  // The fields of a valid form without the braces, so that each case can add its folder and its
  // consents and close the object itself.
  const std::string good =
      R"("clinicName":"Sunrise","address":"12 MG Road","phone":"080 2222","ownerName":"Asha Rao",)"
      R"("ownerPin":"2580","checkIn":false)";
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The cases run in order against one server, and several are wrong in more than one way to show
  // which check comes first: consents, clinic name, owner name, PIN, then backup folder. The fifth
  // has both the PIN "12a4" and an unusable folder, and is answered about the PIN. The last two
  // bodies are identical: the first completes setup, the second meets 409.
  const std::vector<Case> cases = {
      {"{not json", 400, "That form could not be read."},
      {R"({"clinicName":"","acceptTerms":true})", 400,
       "The terms and the privacy policy must both be accepted."},
      {R"({"clinicName":" ","ownerName":"","acceptTerms":true,"acceptPrivacy":true})", 400,
       "the clinic needs a name"},
      {R"({"clinicName":"Sunrise","ownerName":" ","ownerPin":"1","acceptTerms":true,"acceptPrivacy":true})",
       400, "the owner needs a name"},
      {R"({"clinicName":"Sunrise","ownerName":"Asha","ownerPin":"12a4","backupDir":"/proc/x",)"
       R"("acceptTerms":true,"acceptPrivacy":true})",
       400, "a PIN must be 4 to 8 digits"},
      {"{" + good + R"(,"backupDir":"/proc/x","acceptTerms":true,"acceptPrivacy":true})", 400,
       "That backup folder cannot be written to. Choose another."},
      {"{" + good + R"(,"acceptTerms":true,"acceptPrivacy":true})", 200, ""},
      {"{" + good + R"(,"acceptTerms":true,"acceptPrivacy":true})", 409,
       "This clinic is already set up. Sign in instead."},
  };
  for (const auto& c : cases) {
    Reply r = b.Do("POST", "/api/setup/install", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    // An empty error marks the case that succeeds, which has no message to compare.
    if (!c.error.empty()) {
      EXPECT_EQ(Err(r), c.error) << c.body;
    }
  }
  EXPECT_EQ(J(b.Do("GET", "/api/setup")).Find("completed")->boolean(), true);

  // The placeholder is gone; the new owner signs in with the PIN chosen.
  EXPECT_EQ(b.SignIn(placeholder, "999999").status, 401);
  Reply staff = b.Do("GET", "/api/auth/staff");
  ASSERT_EQ(staff.status, 200);
  // The parsed reply is a temporary that ends with this statement, so the items are held in a
  // variable of their own before they are read.
  auto list = J(staff).Find("staff")->items();
  // One entry means the placeholder is not offered for sign-in either. This check stops the test,
  // because the first element is read next.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Find("name")->text(), "Asha Rao");
  Reply in = b.SignIn(*list[0].Find("id")->AsInt(), "2580");
  EXPECT_EQ(in.status, 200) << in.body;
}

TEST_F(ClinicRoutesTest, SignInByPINSessionCookieAndSignOut) {
  // The PIN begins with a zero and is sent as a string, so it must be compared as text: as a
  // number it would lose that digit.
  int64_t id = AddStaff(*sql.db, "Asha Rao", "receptionist", "0420");
  Browser b = Open();

  Reply wrong = b.SignIn(id, "0000");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(Err(wrong), "That PIN is not correct.");
  // A hosted-style body signs in no one here.
  EXPECT_EQ(Err(b.Do("POST", "/api/auth/signin", R"({"email":"a@b.in","password":"0420"})")),
            "That PIN is not correct.");
  // A staffId of the wrong type is an unreadable request, 400, whereas the body above, which has
  // none, counts as a wrong PIN.
  EXPECT_EQ(b.Do("POST", "/api/auth/signin", R"({"staffId":"one"})").status, 400);

  // 4096 bytes are read; 4097 are not.
  std::string head = "{\"staffId\":" + std::to_string(id) + ",\"pin\":\"0420\",\"email\":\"";
  // The padding is what is left of 4096 after the head and the two closing characters, so the body
  // is exactly at the limit. It sits in the email field, which does not keep the clinic edition
  // from signing in by staffId and PIN.
  std::string fits = head + std::string(4096 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), 4096u);
  // Takes off the two closing characters and puts back three, one more x and the same ending,
  // which makes 4097 bytes of otherwise valid JSON. Only the size can be the reason for the
  // refusal.
  Reply big = b.Do("POST", "/api/auth/signin", fits.substr(0, fits.size() - 2) + "x\"}");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(Err(big), "That request could not be read.");

  Reply ok = b.Do("POST", "/api/auth/signin", fits);
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string cookie = ok.Header("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
  // The tests speak plain HTTP to the clinic server, and a cookie marked Secure is meant to be
  // sent back over HTTPS only.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  // The request went through Do and not SignIn, so Do itself picks the token up from the reply's
  // cookie.
  EXPECT_EQ(b.token.size(), 43u);
  auto body = J(ok);
  EXPECT_EQ(body.Find("staff")->Find("name")->text(), "Asha Rao");
  // The expiry is counted from the server's adjustable clock, cut to whole seconds, and not from
  // the machine's time.
  EXPECT_EQ(body.Find("expiresAt")->text(),
            timeutil::RFC3339UTC(timeutil::TruncateSeconds(srv.clock.Now()) + 14h));
  EXPECT_EQ(ok.body.find(b.token), std::string::npos);  // the token is only in the cookie

  EXPECT_EQ(b.Do("GET", "/api/auth/me").status, 200);
  Reply out = b.Do("POST", "/api/auth/signout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_NE(out.Header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  Browser stale{srv.port(), ""};
  // Sends the token as it was before the sign-out, so the 401 shows that the session ended on the
  // server and not only that the browser dropped its cookie. The offset must equal the length of
  // the cookie's name and its equals sign; the token runs to the first semicolon.
  stale.token = cookie.substr(19, cookie.find(';') - 19);
  EXPECT_EQ(stale.Do("GET", "/api/auth/me").status, 401);

  // Without any cookie: the same answer, and the cookie is cleared anyway.
  Reply anon = Open().Do("POST", "/api/auth/signout");
  EXPECT_EQ(anon.status, 200);
  EXPECT_NE(anon.Header("Set-Cookie").find("Max-Age=0"), std::string::npos);
}

TEST_F(ClinicRoutesTest, LockoutAndItsEnd) {
  int64_t id = AddStaff(*sql.db, "Meena", "nurse", "2468");
  Browser b = Open();
  // Five wrong PINs are still answered as wrong; the lockout starts with the sixth attempt. The
  // assertion stops the test early, as the rest depends on exactly this count.
  for (int i = 0; i < 5; i++) ASSERT_EQ(b.SignIn(id, "1111").status, 401) << i;
  // During the lockout the correct PIN gets the same answer as a wrong one, so the reply does not
  // reveal which PIN is right.
  for (const char* pin : {"1111", "2468"}) {
    Reply r = b.SignIn(id, pin);
    EXPECT_EQ(r.status, 429) << pin;
    EXPECT_EQ(Err(r), "Too many wrong attempts. Wait a few minutes.");
    EXPECT_FALSE(r.Has("Retry-After"));  // not the rate limiter
  }
  // The step has to be longer than the lockout window, since the correct PIN must work straight
  // after it.
  srv.clock.Advance(16min);
  EXPECT_EQ(b.SignIn(id, "2468").status, 200);
}

TEST_F(ClinicRoutesTest, SessionEndsAfterFourteenHoursAndOnDeactivation) {
  int64_t id = AddStaff(*sql.db, "Farah", "pharmacist", "8642");
  Browser b = Open();
  ASSERT_EQ(b.SignIn(id, "8642").status, 200);
  // Together the two steps check one second before the end and one second after it. The request in
  // between succeeds but does not prolong the session: fourteen hours run from the sign-in, not
  // from the last use.
  srv.clock.Advance(14h - 1s);
  EXPECT_EQ(b.Do("GET", "/api/auth/me").status, 200);
  srv.clock.Advance(2s);
  Reply gone = b.Do("GET", "/api/auth/me");
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(Err(gone), "Please sign in again.");
  // The refusal also clears the cookie, so the browser stops sending a session that has ended.
  EXPECT_NE(gone.Header("Set-Cookie").find("Max-Age=0"), std::string::npos);

  Browser c = Open();
  ASSERT_EQ(c.SignIn(id, "8642").status, 200);
  // The row is changed directly in the database, so no route has a chance to end the session. The
  // 401 that follows shows that an existing session stops working once its owner is inactive.
  ASSERT_TRUE(sql.db->Exec(Ctx(), "UPDATE staff SET active = 0 WHERE id = ?", {id}).ok());
  EXPECT_EQ(c.Do("GET", "/api/auth/me").status, 401);
  // The PIN is correct, so this refusal is about the account: 403 with its own message, not the
  // 401 of a wrong PIN.
  Reply refused = c.SignIn(id, "8642");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Err(refused), "That account is no longer active. Ask the owner.");
}

TEST_F(ClinicRoutesTest, ChangingThePINEndsTheOtherSessions) {
  int64_t id = AddStaff(*sql.db, "Kiran", "doctor", "1111");
  // Two browsers signed in as the same person: the change is made in the first, and the second
  // shows what happens to the sessions elsewhere.
  Browser here = Open(), there = Open();
  ASSERT_EQ(here.SignIn(id, "1111").status, 200);
  ASSERT_EQ(there.SignIn(id, "1111").status, 200);

  Reply wrong = here.Do("POST", "/api/auth/change-pin", R"({"currentPin":"0000","newPin":"2222"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(Err(wrong), "That is not your current PIN.");
  // The current PIN is right here, so the 400 is about the new one, which must differ from it.
  Reply same = here.Do("POST", "/api/auth/change-pin", R"({"currentPin":"1111","newPin":"1111"})");
  EXPECT_EQ(same.status, 400);
  EXPECT_EQ(Err(same), "Choose a different PIN of 4 to 8 digits.");
  EXPECT_EQ(Err(here.Do("POST", "/api/auth/change-pin", "[")), "That could not be read.");

  // The browser that makes the change stays signed in while the other one is signed out, and the
  // new PIN works for a new sign-in.
  EXPECT_EQ(here.Do("POST", "/api/auth/change-pin", R"({"currentPin":"1111","newPin":"2222"})").status, 200);
  EXPECT_EQ(here.Do("GET", "/api/auth/me").status, 200);
  EXPECT_EQ(there.Do("GET", "/api/auth/me").status, 401);
  EXPECT_EQ(Open().SignIn(id, "2222").status, 200);

  // Guessing the current PIN from a signed-in browser meets the lockout.
  for (int i = 0; i < 5; i++) {
    // All five are answered 401, so the wrong PIN tried at the start of the test no longer counts:
    // correct PINs have been given since. Were it still counted, the fifth of these would already
    // be locked out.
    ASSERT_EQ(here.Do("POST", "/api/auth/change-pin", R"({"currentPin":"0000","newPin":"3333"})").status,
              401);
  }
  // The current PIN given is now the right one, so only the lockout can explain the refusal.
  Reply locked = here.Do("POST", "/api/auth/change-pin", R"({"currentPin":"2222","newPin":"3333"})");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(Err(locked), "Too many wrong attempts. Wait a few minutes.");
}

TEST_F(ClinicRoutesTest, MenuOfEachRoleAndTheOwnersSignInList) {
  struct Case {
    const char* role;
    // What a person may do beyond the role. The first goes to AddStaff, the other two are written
    // by the update in the loop.
    bool practises, radiology, lab_sign;
    std::vector<std::string> hrefs;
  };
  const std::vector<std::string> owner = {"/dashboard",
                                          "/desk",
                                          "/appointments",
                                          "/billing/all",
                                          "/revenue",
                                          "/payouts",
                                          "/accounts",
                                          "/tax",
                                          "/rate-card",
                                          "/pharmacy/stock",
                                          "/pharmacy/purchases",
                                          "/pharmacy/medicines",
                                          "/pharmacy/movements",
                                          "/staff",
                                          "/settings"};
  std::vector<std::string> practising = {"/queue",   "/casualty",      "/patients",
                                         "/results", "/prescriptions", "/lab/sign"};
  // An owner who practises sees the clinical pages first and then the whole owner's menu.
  practising.insert(practising.end(), owner.begin(), owner.end());
  // The switches count only for people who practise: the first owner has radiology and lab signing
  // set but gets the plain menu. Each adds its own page: the practising owner, with lab signing
  // alone, gets "/lab/sign" but not "/radiology", and the second doctor gets both. The lab role
  // has "/radiology" with no switch set.
  const std::vector<Case> cases = {
      {"owner", false, true, true, owner},
      {"owner", true, false, true, practising},
      {"doctor", true, false, false, {"/queue", "/casualty", "/patients", "/results", "/prescriptions"}},
      {"doctor",
       true,
       true,
       true,
       {"/queue", "/casualty", "/patients", "/results", "/prescriptions", "/radiology", "/lab/sign"}},
      {"nurse", false, false, false, {"/procedures", "/casualty", "/vitals", "/procedures/done"}},
      {"receptionist",
       false,
       false,
       false,
       {"/desk", "/appointments", "/patients", "/billing", "/home-collection", "/reports"}},
      {"pharmacist",
       false,
       false,
       false,
       {"/pharmacy", "/pharmacy/stock", "/pharmacy/purchases", "/pharmacy/done"}},
      {"lab",
       false,
       false,
       false,
       {"/lab", "/home-collection", "/lab/analysers", "/lab/done", "/lab/reports", "/radiology"}},
  };
  // Zero means that no owner has been added yet; the first one is kept for the sign-in list after
  // the loop.
  int64_t first_owner = 0;
  for (const auto& c : cases) {
    // Everyone has the same PIN. That causes no confusion, because a sign-in names the person by
    // id.
    int64_t id = AddStaff(*sql.db, std::string("Person ") + c.role, c.role, "4321", c.practises);
    if (!first_owner && std::string(c.role) == "owner") first_owner = id;
    ASSERT_TRUE(sql.db
                    ->Exec(Ctx(),
                           "UPDATE staff SET reports_radiology = ?, signs_lab_reports = ? WHERE id = ?",
                           {c.radiology, c.lab_sign, id})
                    .ok());
    Browser b = Open();
    ASSERT_EQ(b.SignIn(id, "4321").status, 200);
    Reply me = b.Do("GET", "/api/auth/me");
    ASSERT_EQ(me.status, 200);
    // The parsed reply needs a name here: the loop below walks items inside it, and a temporary
    // could be gone before the first step.
    auto v = J(me);
    std::vector<std::string> hrefs;
    for (const auto& item : v.Find("navigation")->items()) hrefs.push_back(item.Find("href")->text());
    // Compares the order as well as the contents, so moving a menu entry fails as surely as losing
    // one.
    EXPECT_EQ(hrefs, c.hrefs) << c.role << (c.practises ? " practising" : "");
    EXPECT_FALSE(v.Find("mustChangePin")->boolean());
    EXPECT_TRUE(v.Find("update")->is_null());
    EXPECT_EQ(v.Find("staff")->Find("role")->text(), c.role);

    Reply attempts = b.Do("GET", "/api/system/sign-ins");
    EXPECT_EQ(attempts.status, std::string(c.role) == "owner" ? 200 : 403) << c.role;
  }
  Browser owner_browser = Open();
  ASSERT_EQ(owner_browser.SignIn(first_owner, "4321").status, 200);
  auto attempts = J(owner_browser.Do("GET", "/api/system/sign-ins")).Find("attempts")->items();
  // Eight people signed in once each and the owner once more, so nine attempts: the list covers
  // all the staff, not only the person asking.
  ASSERT_EQ(attempts.size(), cases.size() + 1);
  EXPECT_EQ(attempts[0].Find("staffName")->text(), "Person owner");
  EXPECT_TRUE(attempts[0].Find("succeeded")->boolean());
  EXPECT_EQ(attempts[0].Find("ip")->text(), "127.0.0.1");

  // The clinic edition ignores X-Forwarded-For: browsers reach it directly.
  Browser forged = Open();
  ASSERT_EQ(forged
                .Do("POST", "/api/auth/signin",
                    R"({"staffId":)" + std::to_string(first_owner) + R"(,"pin":"4321"})",
                    {{"X-Forwarded-For", "203.0.113.7"}})
                .status,
            200);
  attempts = J(owner_browser.Do("GET", "/api/system/sign-ins")).Find("attempts")->items();
  EXPECT_EQ(attempts[0].Find("ip")->text(), "127.0.0.1");
}

TEST(HostedRoutesTest, SignInByPasswordPerClinic) {
  CORV_REQUIRE_POSTGRES();
  PostgresDB pg;
  testkit::TempDir dir;
  int64_t north = pg.AddClinic("North");
  int64_t south = pg.AddClinic("South");
  pg.AddStaff(north, "Asha", "owner", "asha@north.example", "north-password-1");
  pg.AddStaff(south, "Bala", "receptionist", "bala@south.example", "south-password-1");
  // A staff member with no password set. The empty password tried below must not match it.
  pg.AddStaff(north, "Chitra", "nurse", "chitra@north.example", "");
  TestServer srv(pg.db, true, dir.path());

  Browser b{srv.port(), ""};
  const std::string wrong = "That email address or password is not correct.";
  // In turn: another person's valid password, an address with no account, an account without a
  // password, and a clinic-style body. All get the same status and message, so the reply does not
  // tell whether an address is known.
  for (const char* body :
       {R"({"email":"asha@north.example","password":"south-password-1"})",
        R"({"email":"nobody@north.example","password":"north-password-1"})",
        R"({"email":"chitra@north.example","password":""})", R"({"staffId":1,"pin":"1234"})"}) {
    Reply r = b.Do("POST", "/api/auth/signin", body);
    EXPECT_EQ(r.status, 401) << body;
    EXPECT_EQ(Err(r), wrong) << body;
  }
  // The address has spaces around it and capitals in it, and still finds the account: it is
  // matched trimmed and without regard to case.
  Reply ok =
      b.Do("POST", "/api/auth/signin", R"({"email":" Asha@North.example ","password":"north-password-1"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(J(ok).Find("staff")->Find("name")->text(), "Asha");

  // Signed-in requests are bound to the session's clinic by the middleware.
  Reply me = b.Do("GET", "/api/auth/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(J(me).Find("staff")->Find("name")->text(), "Asha");
  auto attempts = J(b.Do("GET", "/api/system/sign-ins")).Find("attempts")->items();
  // Only the two attempts on Asha's account are listed. The refused attempt on Chitra's address is
  // not, although she belongs to this clinic.
  ASSERT_EQ(attempts.size(), 2u);  // north's only: one wrong password, one sign-in
  // North has staff, yet the hosted edition gives no names here; people identify themselves by
  // email address instead.
  EXPECT_EQ(b.Do("GET", "/api/auth/staff").body, "{\"staff\":[]}\n");

  Browser south_desk{srv.port(), ""};
  ASSERT_EQ(
      south_desk
          .Do("POST", "/api/auth/signin", R"({"email":"bala@south.example","password":"south-password-1"})")
          .status,
      200);
  EXPECT_EQ(J(south_desk.Do("GET", "/api/auth/me")).Find("staff")->Find("name")->text(), "Bala");

  // Setup does not exist in the hosted edition.
  EXPECT_TRUE(J(b.Do("GET", "/api/setup")).Find("completed")->boolean());
  // The empty form gets 409 and no complaint about its fields, so setup is found to be closed
  // before the form is checked.
  Reply install = b.Do("POST", "/api/setup/install", "{}");
  EXPECT_EQ(install.status, 409);
  EXPECT_EQ(Err(install), "This clinic is already set up. Sign in instead.");

  EXPECT_EQ(b.Do("POST", "/api/auth/signout").status, 200);
  EXPECT_EQ(b.Do("GET", "/api/auth/me").status, 401);
  // Counted over the admin connection, which is not bound to one clinic, so a session left behind
  // by either clinic would show.
  EXPECT_EQ(pg.admin->QueryRow(Ctx(), "SELECT COUNT(*) FROM sessions")->Int(0), 1);  // south's
}

TEST(HostedRoutesTest, RefusalsTakeAsLongWhetherOrNotTheAddressHasAnAccount) {
  CORV_REQUIRE_POSTGRES();
  PostgresDB pg;
  testkit::TempDir dir;
  int64_t north = pg.AddClinic("North");
  pg.AddStaff(north, "Asha", "owner", "asha@north.example", "north-password-1");
  pg.AddStaff(north, "Chitra", "nurse", "chitra@north.example", "");
  TestServer srv(pg.db, true, dir.path());
  Browser b{srv.port(), ""};

  // Rounds that take each address in turn, so that a busy machine slows
  // all of them alike; each address's quickest refusal counts, as noise
  // only ever adds time. Four rounds stay below the known account's lockout.
  const std::vector<std::string> emails = {"asha@north.example", "nobody@north.example",
                                           "nobody@nowhere.example", "chitra@north.example"};
  // Starting from the largest duration lets the first measurement replace it without a special
  // case.
  std::vector<std::chrono::steady_clock::duration> quickest(emails.size(),
                                                            std::chrono::steady_clock::duration::max());
  for (int round = 0; round < 4; round++) {
    for (size_t i = 0; i < emails.size(); i++) {
      // Real time is measured here; the server's adjustable clock plays no part.
      auto start = std::chrono::steady_clock::now();
      Reply r =
          b.Do("POST", "/api/auth/signin", R"({"email":")" + emails[i] + R"(","password":"guess-number-1"})");
      quickest[i] = std::min(quickest[i], std::chrono::steady_clock::now() - start);
      EXPECT_EQ(r.status, 401) << emails[i];
    }
  }
  // Without an account the refusal would skip bcrypt and be about fifty
  // times quicker.
  using std::chrono::microseconds, std::chrono::duration_cast;
  for (size_t i = 1; i < emails.size(); i++) {
    // Each refusal must take more than a quarter of the known address's time: if that is 200 ms,
    // more than 50 ms. One fifty times quicker would take 4 ms and fail. Taking longer is not a
    // failure, and the wide margin absorbs ordinary variation.
    EXPECT_GT(quickest[i] * 4, quickest[0])
        << emails[i] << " took " << duration_cast<microseconds>(quickest[i]).count()
        << " us, a known address " << duration_cast<microseconds>(quickest[0]).count() << " us";
  }
}

TEST(HostedRoutesTest, AnAddressWithoutAnAccountIsLockedOutAsAnAccountIs) {
  CORV_REQUIRE_POSTGRES();
  PostgresDB pg;
  testkit::TempDir dir;
  int64_t north = pg.AddClinic("North");
  pg.AddStaff(north, "Asha", "owner", "asha@north.example", "north-password-1");
  pg.AddStaff(north, "Chitra", "nurse", "chitra@north.example", "");
  TestServer srv(pg.db, true, dir.path());
  Browser b{srv.port(), ""};

  // Seven wrong passwords at each address: what a known account answers is
  // what every other address answers, lockout included.
  struct Seen {
    std::vector<int> statuses;
    std::vector<std::string> errors;
  };
  // Collects the replies without judging them, so that one address's whole sequence can be
  // compared with another's.
  auto try_seven = [&](const std::string& email) {
    Seen s;
    for (int i = 0; i < 7; i++) {
      Reply r =
          b.Do("POST", "/api/auth/signin", R"({"email":")" + email + R"(","password":"guess-number-1"})");
      s.statuses.push_back(r.status);
      s.errors.push_back(Err(r));
    }
    return s;
  };
  Seen known = try_seven("asha@north.example");
  // Fixes the yardstick before anything is compared with it: five refusals, then the lockout from
  // the sixth attempt on. Index 5 below is that sixth reply.
  ASSERT_EQ(known.statuses, (std::vector<int>{401, 401, 401, 401, 401, 429, 429}));
  EXPECT_EQ(known.errors[5], "Too many wrong attempts. Wait a few minutes.");
  for (const char* email : {"nobody@north.example", "nobody@nowhere.example", "chitra@north.example"}) {
    Seen other = try_seven(email);
    EXPECT_EQ(other.statuses, known.statuses) << email;
    EXPECT_EQ(other.errors, known.errors) << email;
  }
  // One address's lockout is its own, however it is written; it ends with
  // the window, as an account's does.
  EXPECT_EQ(b.Do("POST", "/api/auth/signin", R"({"email":" NoBody@NoWhere.example ","password":"x"})").status,
            429);
  EXPECT_EQ(b.Do("POST", "/api/auth/signin", R"({"email":"somebody@nowhere.example","password":"x"})").status,
            401);
  srv.clock.Advance(16min);
  // After the window both are back to an ordinary refusal. These attempts also leave new misses
  // behind, for the checks that follow.
  for (const char* email : {"asha@north.example", "nobody@nowhere.example"}) {
    EXPECT_EQ(b.Do("POST", "/api/auth/signin", R"({"email":")" + std::string(email) + R"(","password":"x"})")
                  .status,
              401)
        << email;
  }
  // The misses keep no address in clear, and the purge clears them once
  // they count for nothing.
  EXPECT_EQ(
      pg.admin->QueryRow(Ctx(), "SELECT COUNT(*) FROM sign_in_misses WHERE email_digest LIKE '%@%'")->Int(0),
      0);
  // Moves past the window again, counted from the attempts just made, so that no miss is still in
  // force when the purge runs.
  srv.clock.Advance(16min);
  // A false result means that the purge succeeded. Besides what its name says, it must empty the
  // table of misses, which the count then confirms.
  ASSERT_FALSE(srv.auth->PurgeExpiredResets(Ctx()));
  EXPECT_EQ(pg.admin->QueryRow(Ctx(), "SELECT COUNT(*) FROM sign_in_misses")->Int(0), 0);
}

// The address a sign-in is recorded and limited under, by edition and the
// number of trusted proxies; the sign-in list shows it.
TEST(HostedRoutesTest, ClientAddressIsTheOneTheTrustedProxyAppended) {
  CORV_REQUIRE_POSTGRES();
  PostgresDB pg;
  testkit::TempDir dir;
  int64_t north = pg.AddClinic("North");
  pg.AddStaff(north, "Asha", "owner", "asha@north.example", "north-password-1");
  const std::string sign_in = R"({"email":"asha@north.example","password":"north-password-1"})";
  struct Case {
    int hops;  // -1: the edition's default
    testhttp::HeaderList headers;
    // The address is cut to 64 characters, as the last case shows with a hundred sevens.
    std::string want;
  } cases[] = {
      {-1, {}, "127.0.0.1"},
      {-1, {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      {-1, {{"X-Forwarded-For", "6.6.6.6, 203.0.113.9"}}, "203.0.113.9"},
      {-1, {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "7.7.7.7 ,203.0.113.9 "}}, "203.0.113.9"},
      {2, {{"X-Forwarded-For", "6.6.6.6, 203.0.113.9, 10.0.0.2"}}, "203.0.113.9"},
      {2, {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      {0, {{"X-Forwarded-For", "6.6.6.6, 203.0.113.9"}}, "127.0.0.1"},
      {1, {{"X-Forwarded-For", std::string(100, '7')}}, std::string(64, '7')},
  };
  for (const Case& c : cases) {
    // The number of proxies is part of the server's configuration, so each case starts its own
    // server. The database is shared, and the attempts of earlier cases remain in it.
    TestServer srv(pg.db, true, dir.path(), false,
                   [&](http::Deps& d) { d.config.trusted_proxy_hops = c.hops; });
    Browser b{srv.port(), ""};
    ASSERT_EQ(b.Do("POST", "/api/auth/signin", sign_in, c.headers).status, 200);
    // The newest attempt comes first, so the first entry belongs to this case and not to an
    // earlier one.
    auto attempts = J(b.Do("GET", "/api/system/sign-ins")).Find("attempts")->items();
    ASSERT_FALSE(attempts.empty());
    EXPECT_EQ(attempts[0].Find("ip")->text(), c.want) << c.hops << " " << c.want;
  }

  // The attempt limiter, with the limits on: thirty attempts from one
  // address behind the proxy, each with a new address written ahead of it,
  // are limited as one client; addresses the proxy appended are not.
  TestServer srv(pg.db, true, dir.path(), false, [](http::Deps& d) { d.config.rate_limit_off = false; });
  Browser b{srv.port(), ""};
  // Each attempt names a different email address, so the lockout for repeated misses on one
  // address never applies. A 429 can then come only from the limit on the client.
  auto attempt = [&](int i, const std::string& xff) {
    return b.Do("POST", "/api/auth/signin",
                R"({"email":"guess)" + std::to_string(i) + R"(@nowhere.example","password":"x"})",
                {{"X-Forwarded-For", xff}});
  };
  int limited = 0;
  for (int i = 0; i < 30; i++) {
    Reply r = attempt(i, "198.51.100." + std::to_string(i) + ", 203.0.113.9");
    if (r.status == 429) {
      EXPECT_EQ(Err(r), "Too many attempts from this device. Wait a minute and try again.");
      limited++;
    }
  }
  // At most six of the thirty may get through: the five allowed at once and one token regained,
  // which leaves the loop just under twelve seconds to finish.
  EXPECT_GE(limited, 24);  // five at once, and a token back every 6 s
  for (int i = 0; i < 10; i++) {
    // Here the entry in front stays the same and the last one changes. The front address has just
    // used up its allowance, so counting by it would give 429; 401 shows that each attempt reached
    // the password check as a new client. Starting at 100 keeps the email addresses apart from
    // those used above.
    EXPECT_EQ(attempt(100 + i, "203.0.113.9, 192.0.2." + std::to_string(i)).status, 401) << i;
  }
}

}  // namespace
}  // namespace corv::auth
