// The assembled application served on 127.0.0.1: health, the web client
// fallback, security headers, the sign-in and role gates, rate limits,
// panics and time-outs through the whole chain, the record-access log, the
// first-run owner and shutdown.
#include <gtest/gtest.h>

#include <future>
#include <map>
// libstdc++'s <regex> trips a known false -Wmaybe-uninitialized at -O1.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <sstream>
#include <thread>

#include "app/fixture.h"
#include "auth/password.h"
#include "http/deps.h"
#include "http/middleware.h"
#include "http/reply.h"
#include "http/security.h"
#include "service/system/access.h"

namespace corv::apptest {
namespace {

using namespace std::chrono_literals;
using testhttp::Reply;

// Checks the headers every reply carries and returns the reply's nonce.
std::string ExpectSecurityHeaders(const Reply& r, const std::string& what) {
  // The checks are EXPECT throughout because gtest's ASSERT macros cannot be used in a function
  // that returns a value. The text in "what" tells which reply failed.
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(r.Header("Cross-Origin-Opener-Policy"), "same-origin") << what;
  EXPECT_EQ(r.Header("Permissions-Policy"), "camera=(), microphone=(), geolocation=(), payment=()") << what;
  EXPECT_FALSE(r.Has("Strict-Transport-Security")) << what;
  std::smatch m;
  std::string csp = r.Header("Content-Security-Policy");
  // Sixteen bytes in base64 without padding take 22 characters: 128 bits at 6 to a character,
  // rounded up.
  static const std::regex kNonce("script-src 'self' 'nonce-([A-Za-z0-9+/]{22})'");
  EXPECT_TRUE(std::regex_search(csp, m, kNonce)) << what << ": " << csp;
  // A match gives two entries, the whole text and the nonce; a failed search gives none, so there
  // is nothing to return.
  if (m.size() < 2) return "";
  // The whole policy is built again from the nonce found and compared, so the other directives are
  // checked without being listed here.
  EXPECT_EQ(csp, http::ContentSecurityPolicy(m[1].str())) << what;
  return m[1].str();
}

TEST(Serving, HealthFallbackAndSecurityHeaders) {
  Running s([](config::Config& c) { c.web_dir = ""; });
  // The second server's web files live in the first one's temporary directory. The first must
  // therefore be declared before it and outlive it, though it is started only at the end.
  WriteWebClient(s.dir.Join("web"));
  Running w([&](config::Config& c) { c.web_dir = s.dir.Join("web"); });
  w.Start();

  Reply h = w.Do("GET", "/api/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Header("Content-Type"), "application/json; charset=utf-8");
  // Matches the whole body, so a new, missing or reordered field fails here, as does a lost line
  // end. The +05:30 offset is that of the zone named after it.
  static const std::regex kHealth(
      R"(\{"status":"ok","version":"1\.1\.4","edition":"offline","database":"sqlite","clients":0,)"
      R"("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30","zone":"Asia/Kolkata","disk":"ok"\}\n)");
  EXPECT_TRUE(std::regex_match(h.body, kHealth)) << h.body;
  std::string n1 = ExpectSecurityHeaders(h, "health");

  // Another method on a known path: 405 with Allow, no session check.
  Reply post = w.Do("POST", "/api/health", {{"Cookie", "corvantile_session=nonsense"}});
  EXPECT_EQ(post.status, 405);
  // Headers returns a list, so this also fails if Allow is sent twice.
  EXPECT_EQ(post.Headers("Allow"), std::vector<std::string>{"GET"});
  EXPECT_EQ(post.body, "");
  EXPECT_FALSE(post.Has("Set-Cookie"));
  ExpectSecurityHeaders(post, "405");

  // Unknown paths, under /api or not, get the index page with this reply's
  // nonce in its bare script tag.
  for (const char* path : {"/desk", "/api/no-such-route", "/api", "/api/patients/"}) {
    Reply page = w.Do("GET", path);
    EXPECT_EQ(page.status, 200) << path;
    std::string nonce = ExpectSecurityHeaders(page, path);
    // Compared with the nonce of the health reply: one nonce fixed for the server's lifetime would
    // fail.
    EXPECT_NE(nonce, n1) << path;
    // Only the bare script tag is rewritten. The module tag checked next must still read as it
    // does in the file; the policy's 'self' covers scripts loaded from the server.
    EXPECT_NE(page.body.find("<script nonce=\"" + nonce + "\">window.boot=1</script>"), std::string::npos)
        << path << ": " << page.body;
    EXPECT_NE(page.body.find("<script type=\"module\""), std::string::npos) << path;
    // The page holds a nonce that belongs to one reply, so a browser must ask again before using a
    // stored copy.
    EXPECT_EQ(page.Header("Cache-Control"), "no-cache") << path;
  }
  Reply file = w.Do("GET", "/_app/immutable/chunks/app.js");
  EXPECT_EQ(file.body, "console.log(1)");
  // 31536000 seconds are 365 days. Such a long life suits only files whose content never changes
  // under the same name, unlike the index page above.
  EXPECT_EQ(file.Header("Cache-Control"), "public, max-age=31536000, immutable");
  ExpectSecurityHeaders(file, "file");
  Reply head = w.Do("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // Without any web client: the plain-text notice.
  s.Start();
  Reply none = s.Do("GET", "/desk");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body.rfind("The Corvantile interface is not built.", 0), 0u) << none.body;
  ExpectSecurityHeaders(none, "not built");
}

TEST(Serving, HealthIsDegradedWithoutTheDatabase) {
  Running s;
  s.Start();
  // Closed under the running server: the health route must still answer, with 503, instead of
  // failing along with the database.
  s.app().db()->Close();
  Reply h = s.Do("GET", "/api/health");
  EXPECT_EQ(h.status, 503);
  // The database field names the engine and stays "sqlite" even when it cannot be reached; the
  // status field is what changes.
  static const std::regex kDegraded(
      R"(\{"status":"degraded","version":"1\.1\.4","edition":"offline","database":"sqlite","clients":0,"time":"[^"]+","zone":"Asia/Kolkata","disk":"ok"\}\n)");
  EXPECT_TRUE(std::regex_match(h.body, kDegraded)) << h.body;
  EXPECT_NE(s.Log().find("level=ERROR msg=\"health check could not reach the database\""), std::string::npos);
}

TEST(Serving, SignInAndRoleGates) {
  Running s;
  auto d = s.app().deps();
  // Test-only routes behind the same gates as the route table's groups.
  auto signed_in = s.app().router()->Mount("/api/test", {http::RequireAuth(d)});
  signed_in.Get("/any", [](http::Request& req, http::Response& res) {
    // MustSession relies on RequireAuth having run, which the mount above sees to for every route
    // of this group.
    http::WriteJSON(res, 200, "{\"name\":\"" + http::MustSession(req)->staff.name + "\"}");
  });
  // With adds the role gate behind the group's session gate, so a request without a session gets
  // 401 and only a signed-in member of the wrong role gets 403.
  signed_in.With({http::RequireRole(d, {"nurse", "doctor"})})
      .Get("/vitals", [](http::Request&, http::Response& res) { http::WriteOK(res); });
  signed_in.With({http::RequireRole(d, {"doctor"})}).Get("/desk", [](http::Request&, http::Response& res) {
    http::WriteOK(res);
  });
  s.Start();

  // Max-Age=0 makes the browser drop the cookie. A browser matches name and path when it does so,
  // so the path here has to be the one the cookie was set with.
  const std::string clear = "corvantile_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
  for (const auto& cookie :
       std::vector<std::string>{"", "corvantile_session=", "corvantile_session=forged"}) {
    testhttp::HeaderList h;
    // An empty entry sends no Cookie header at all, which is a different request from a cookie
    // without a value. Both must get the same answer as a forged token.
    if (!cookie.empty()) h.push_back({"Cookie", cookie});
    Reply r = s.Do("GET", "/api/system/record-access", h);
    EXPECT_EQ(r.status, 401) << cookie;
    EXPECT_EQ(r.body, "{\"error\":\"Please sign in again.\"}\n") << cookie;
    EXPECT_EQ(r.Header("Set-Cookie"), clear) << cookie;
    ExpectSecurityHeaders(r, "401");
    // A public route does not care about the cookie.
    EXPECT_EQ(s.Do("GET", "/api/health", h).status, 200) << cookie;
  }

  std::string owner = s.SessionCookie(s.AddStaff("Dr Owner", "owner"));
  std::string nurse = s.SessionCookie(s.AddStaff("Nurse Asha", "nurse"));
  // The id is kept because this account is made inactive further down.
  int64_t reception_id = s.AddStaff("Ravi", "receptionist");
  std::string reception = s.SessionCookie(reception_id);

  EXPECT_EQ(s.Do("GET", "/api/system/record-access", {{"Cookie", owner}}).status, 200);
  Reply refused = s.Do("GET", "/api/system/record-access", {{"Cookie", reception}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"Your role does not have access to this.\"}\n");
  // Unlike a 401, a 403 must leave the cookie alone, or a member would be signed out by asking for
  // the wrong page.
  EXPECT_FALSE(refused.Has("Set-Cookie"));
  // Still signed in.
  Reply me = s.Do("GET", "/api/test/any", {{"Cookie", reception}});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, "{\"name\":\"Ravi\"}\n");

  EXPECT_EQ(s.Do("GET", "/api/test/vitals", {{"Cookie", nurse}}).status, 200);
  EXPECT_EQ(s.Do("GET", "/api/test/desk", {{"Cookie", nurse}}).status, 403);
  // The owner is in neither route's set and still passes both.
  EXPECT_EQ(s.Do("GET", "/api/test/vitals", {{"Cookie", owner}}).status, 200);
  EXPECT_EQ(s.Do("GET", "/api/test/desk", {{"Cookie", owner}}).status, 200);

  // A member made inactive is out at the next request.
  ASSERT_TRUE(s.app().db()->Exec(Ctx(), "UPDATE staff SET active = 0 WHERE id = ?", {reception_id}).ok());
  // The same cookie worked a moment ago and its session row was not touched, so the gate has to
  // look at the member's state on each request.
  Reply out = s.Do("GET", "/api/test/any", {{"Cookie", reception}});
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.Header("Set-Cookie"), clear);

  // An expired session too.
  ASSERT_TRUE(s.app().db()->Exec(Ctx(), "UPDATE sessions SET expires_at = '2000-01-01 00:00:00'").ok());
  // The update has no WHERE and so ends every session, including the nurse's, which was admitted
  // above.
  EXPECT_EQ(s.Do("GET", "/api/test/any", {{"Cookie", nurse}}).status, 401);
}

// One route of each role group of the route table, asked by every role:
// refused with 403 unless the role is in the group's set or is the owner.
// Ids that cannot be read keep the admitted requests from changing anything.
TEST(Serving, EachRoleGroupAdmitsItsRolesAndTheOwner) {
  Running s;
  s.Start();
  const std::vector<std::string> roles = {"owner", "doctor", "nurse", "lab", "pharmacist", "receptionist"};
  std::map<std::string, std::string> cookie;
  // One member and one session for each role serve all the probes: 19 probes by 6 roles make 114
  // requests.
  for (const std::string& role : roles) cookie[role] = s.SessionCookie(s.AddStaff("Staff " + role, role));

  struct Probe {
    const char* method;
    const char* path;
    // Role names separated by spaces.
    std::string admits;  // besides the owner
  };
  const Probe probes[] = {
      {"POST", "/api/patients/x/date-of-birth", "receptionist nurse doctor"},
      {"GET", "/api/radiology/x", "lab doctor receptionist"},
      {"GET", "/api/billing/invoices/x/refund", "receptionist pharmacist"},
      {"GET", "/api/certificates/x/print", "doctor receptionist"},
      {"GET", "/api/billing/invoices/x", "receptionist"},
      {"GET", "/api/visits/x/prescription", "doctor"},
      {"GET", "/api/accounts/x", ""},
      {"GET", "/api/casualty/x", "doctor nurse"},
      {"GET", "/api/pharmacy/stock", "pharmacist"},
      {"GET", "/api/lab/orders/x", "lab"},
      {"GET", "/api/lab/samples", "lab"},
      {"GET", "/api/lab/analysers", "lab"},
      {"GET", "/api/lab/sign", "doctor"},
      {"GET", "/api/analytics/me", "doctor"},
      {"GET", "/api/home-collections", "lab receptionist"},
      {"GET", "/api/nurse/queue", "nurse"},
      {"GET", "/api/patients/x/vaccinations", "nurse doctor"},
      {"POST", "/api/orders/x/start", "lab nurse pharmacist"},
      {"GET", "/api/queue/today", "doctor nurse lab pharmacist receptionist"},
  };
  for (const Probe& p : probes) {
    // For "lab receptionist" the set becomes lab, owner and receptionist; doctor, nurse and
    // pharmacist must then be refused. The owner is put in first and so is expected to pass
    // everywhere.
    std::set<std::string> admitted = {"owner"};
    std::istringstream words(p.admits);
    for (std::string w; words >> w;) admitted.insert(w);
    for (const std::string& role : roles) {
      Reply r = s.Do(p.method, p.path, {{"Cookie", cookie[role]}});
      if (admitted.count(role)) {
        // Only 401 and 403 are ruled out. What the handler itself answers to an id such as "x" is
        // not this test's concern.
        EXPECT_NE(r.status, 403) << role << " " << p.path << ": " << r.body;
        EXPECT_NE(r.status, 401) << role << " " << p.path;
      } else {
        EXPECT_EQ(r.status, 403) << role << " " << p.path << ": " << r.body;
      }
    }
  }
}

TEST(Serving, PublicAndAttemptLimits) {
  Running s;
  int64_t owner_id = s.AddStaff("Owner", "owner");
  // The session is made before the server starts, so no request has been spent on it. The counts
  // below depend on that: a sign-in over HTTP would take a token from each limiter.
  std::string owner = s.SessionCookie(owner_id);
  s.Start();

  // Five sign-in attempts pass the attempt limiter, the sixth does not; each
  // also took a token of the public limiter.
  const auto start = std::chrono::steady_clock::now();
  const std::string wrong = "{\"staffId\":" + std::to_string(owner_id) + ",\"pin\":\"0000\"}";
  for (int i = 0; i < 5; ++i) {
    Reply r = s.Do("POST", "/api/auth/signin", {{"Content-Type", "application/json"}}, wrong);
    // The PIN is wrong, so these are refused anyway; what counts is that the limiter is not the
    // one refusing.
    EXPECT_NE(r.status, 429) << i << " " << r.body;
  }
  Reply sixth = s.Do("POST", "/api/auth/signin", {{"Content-Type", "application/json"}}, wrong);
  EXPECT_EQ(sixth.status, 429);
  // Six public tokens are gone: about 54 more pass (one more for each second
  // the test has taken, as the bucket refills), then 429.
  int passed = 0;
  Reply limited;
  // The bound of 200 ends the loop should the limiter never refuse; the last reply is then a 200
  // and the checks below fail.
  while (passed < 200) {
    limited = s.Do("GET", "/api/health");
    if (limited.status != 200) break;
    ++passed;
  }
  // Measured from before the first sign-in, since the bucket refills from its first use on.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(passed, 54);
  // After 2.3 seconds, up to 54 + 2 + 1 = 57 may have passed; the extra one allows for the
  // fraction that the cast cuts off.
  EXPECT_LE(passed, 54 + static_cast<int>(took) + 1) << took;
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Header("Retry-After"), "60");
  EXPECT_EQ(limited.body,
            "{\"error\":\"Too many attempts from this device. Wait a minute and try again.\"}\n");
  ExpectSecurityHeaders(limited, "429");

  // Signed-in routes are not limited.
  for (int i = 0; i < 70; ++i)
    ASSERT_EQ(s.Do("GET", "/api/system/record-access", {{"Cookie", owner}}).status, 200);
}

TEST(Serving, RateLimitOffInTheClinicEdition) {
  Running s([](config::Config& c) { c.rate_limit_off = true; });
  s.Start();
  // Seventy is more than the 60 requests the public limiter would let through at once.
  for (int i = 0; i < 70; ++i) ASSERT_EQ(s.Do("GET", "/api/health").status, 200) << i;
}

TEST(Serving, PanicAndTimeoutThroughTheWholeChain) {
  Running s;
  auto test = s.app().router()->Mount("/api/test", {http::Timeout(300ms)});
  // The text of the exception must not reach the client: the reply checked below has an empty
  // body.
  test.Get("/boom",
           [](http::Request&, http::Response&) { throw std::runtime_error("a fault in a handler"); });
  test.Get("/slow", [](http::Request& req, http::Response& res) {
    // Waits on the request's context, so that the 300 ms limit can end it; a plain sleep would
    // hold the handler for the full five seconds. The handler then still writes its OK, which must
    // not replace the 504.
    req.ctx.WaitFor(5s);
    http::WriteOK(res);
  });
  s.Start();
  testhttp::Client c(s.port());
  Reply boom = c.Get("/api/test/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "");
  ExpectSecurityHeaders(boom, "500");
  Reply slow = c.Get("/api/test/slow");
  EXPECT_EQ(slow.status, 504);
  EXPECT_EQ(slow.body, "");
  ExpectSecurityHeaders(slow, "504");
  // The server has to go on serving the same client after a fault and a time-out.
  EXPECT_EQ(c.Get("/api/health").status, 200);
}

TEST(Serving, RecordAccessLog) {
  Running s;
  auto d = s.app().deps();
  auto& db = *s.app().db();
  auto patient = [&](const std::string& code, const std::string& name) {
    return *db.InsertID(Ctx(), "INSERT INTO patients (code, name) VALUES (?, ?)", {code, name});
  };
  int64_t p1 = patient("P-000001", "Meena");
  int64_t p2 = patient("P-000002", "Arjun");
  // A handler that shows a record logs it.
  s.app()
      .router()
      ->Mount("/api/test", {http::RequireAuth(d)})
      .Get("/patients/{id}", [d](http::Request& req, http::Response& res) {
        d->LogAccess(req, *http::PathID(req, "id"), "view", "Patient record");
        http::WriteOK(res);
      });
  // The same handler without RequireAuth: there is no session to say who looked, so nothing is to
  // be logged.
  s.app().router()->Mount("/api/open").Get("/patients/{id}", [d](http::Request& req, http::Response& res) {
    d->LogAccess(req, *http::PathID(req, "id"), "view", "Patient record");
    http::WriteOK(res);
  });
  std::string owner = s.SessionCookie(s.AddStaff("Owner", "owner"));
  std::string doctor = s.SessionCookie(s.AddStaff("Dr Rao", "doctor"));
  s.Start();

  ASSERT_EQ(s.Do("GET", "/api/test/patients/" + std::to_string(p1), {{"Cookie", doctor}}).status, 200);
  ASSERT_EQ(s.Do("GET", "/api/test/patients/" + std::to_string(p2), {{"Cookie", doctor}}).status, 200);
  ASSERT_EQ(s.Do("GET", "/api/test/patients/0", {{"Cookie", doctor}}).status, 200);  // no patient
  ASSERT_EQ(s.Do("GET", "/api/open/patients/" + std::to_string(p1)).status, 200);    // no session
  // Four requests succeeded but only two left a row: a missing patient or session skips the entry
  // without failing the request.
  EXPECT_EQ(db.QueryRow(Ctx(), "SELECT COUNT(*) FROM record_access")->Int(0), 2);

  Reply all = s.Do("GET", "/api/system/record-access", {{"Cookie", owner}});
  ASSERT_EQ(all.status, 200);
  // The second patient comes first, as the newest entry leads. The address is the one the request
  // came from.
  static const std::regex kLine(
      R"(\{"entries":\[\{"at":"[^"]+","staffName":"Dr Rao","staffRole":"doctor","patientId":\d+,)"
      R"("patientCode":"P-000002","patientName":"Arjun","action":"view","context":"Patient record",)"
      R"("ip":"127\.0\.0\.1"\},\{.*"patientCode":"P-000001".*\}\]\}\n)");
  EXPECT_TRUE(std::regex_match(all.body, kLine)) << all.body;

  Reply one = s.Do("GET", "/api/system/record-access?patient=" + std::to_string(p1), {{"Cookie", owner}});
  EXPECT_NE(one.body.find("P-000001"), std::string::npos);
  EXPECT_EQ(one.body.find("P-000002"), std::string::npos);
  // A patient that is not a number is ignored, not refused: the list comes back unfiltered, and so
  // holds the other patient too.
  Reply odd = s.Do("GET", "/api/system/record-access?patient=abc", {{"Cookie", owner}});
  EXPECT_NE(odd.body.find("P-000002"), std::string::npos);

  // Only the newest 100 come back.
  for (int i = 0; i < 120; ++i) {
    // Written through the service directly, which saves 120 requests; the bills are numbered 0 to
    // 119.
    ASSERT_TRUE(
        s.app().deps()->access->Record(Ctx(), 1, p2, "print", "Bill IN-" + std::to_string(i), "x").ok());
  }
  Reply many = s.Do("GET", "/api/system/record-access", {{"Cookie", owner}});
  size_t count = 0;
  // Counts entries by a key that each has once. Moving on by one character keeps find from
  // returning the same place forever.
  for (size_t at = 0; (at = many.body.find("\"staffName\"", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 100u);
  EXPECT_NE(many.body.find("Bill IN-119"), std::string::npos);
  // The newest 100 are bills 20 to 119, so 19 is the first to fall off. The closing quote makes
  // the search match that number alone.
  EXPECT_EQ(many.body.find("Bill IN-19\""), std::string::npos);

  // Two lines at the same second: the later insert comes first.
  auto recent = s.app().deps()->access->Recent(Ctx(), p2, 2);
  ASSERT_TRUE(recent.ok());
  ASSERT_EQ(recent->size(), 2u);
  // Entries written in a quick loop can share a second, so the time alone could not put them in
  // order.
  EXPECT_EQ((*recent)[0].context, "Bill IN-119");
}

TEST(Startup, FirstRunCreatesOneOwnerWithoutShowingThePIN) {
  // Declared outside the block so that the data directory outlives the first application and is
  // found by the second.
  testkit::TempDir shared;
  std::string first_log;
  {
    // The block closes this application before another opens the same data. Start is not called:
    // the account is made while the application is being set up.
    Running s([&](config::Config& c) { c.data_dir = shared.Join("data"); });
    first_log = s.Log();
    auto rows = s.app().db()->Query(Ctx(),
                                    "SELECT name, role, pin_hash, must_change_pin, discount_cap_percent, "
                                    "can_approve_discount FROM staff");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    const auto& r = (*rows)[0];
    EXPECT_EQ(r.Text(0), "Clinic Owner");
    EXPECT_EQ(r.Text(1), "owner");
    // The prefix of a bcrypt hash with cost 10. The rest depends on the salt and cannot be
    // compared.
    EXPECT_EQ(r.Text(2).rfind("$2b$10$", 0), 0u);
    EXPECT_EQ(r.Int(3), 1);
    EXPECT_EQ(r.Int(4), 100);
    EXPECT_EQ(r.Int(5), 1);
    // The log names the account and nothing else: no six digits anywhere.
    EXPECT_NE(
        first_log.find("level=WARN msg=\"first run: an owner account was created\" name=\"Clinic Owner\""),
        std::string::npos)
        << first_log;
    // Cut to the text from "first run" to the end of its line, so that digits elsewhere in the
    // log, such as in times, do not count as a PIN.
    std::string warn_line = first_log.substr(first_log.find("first run"));
    warn_line = warn_line.substr(0, warn_line.find('\n'));
    EXPECT_FALSE(std::regex_search(warn_line, std::regex(R"(\d{6})"))) << warn_line;
  }
  Running again([&](config::Config& c) { c.data_dir = shared.Join("data"); });
  EXPECT_EQ(again.Log().find("first run"), std::string::npos);
  // An owner already exists in the data kept from the first run, so none is added.
  EXPECT_EQ(again.app().db()->QueryRow(Ctx(), "SELECT COUNT(*) FROM staff")->Int(0), 1);
}

TEST(Startup, PINsAndNetworkAddresses) {
  for (int i = 0; i < 20; ++i) {
    auto pin = app::RandomPIN();
    ASSERT_TRUE(pin.ok());
    // Leading zeros have to be kept. If they were dropped, about one in ten evenly drawn PINs
    // would be too short, and twenty draws would show it with a chance of about 88 percent.
    EXPECT_TRUE(std::regex_match(*pin, std::regex(R"(\d{6})"))) << *pin;
  }
  EXPECT_EQ(app::LANAddresses("192.168.1.20", 8080), std::vector<std::string>{"http://192.168.1.20:8080"});
  // An IPv6 address goes in brackets, as its own colons would otherwise run into the one before
  // the port.
  EXPECT_EQ(app::LANAddresses("fe80::1", 8080), std::vector<std::string>{"http://[fe80::1]:8080"});
  for (const char* any : {"", "0.0.0.0", "::"}) {
    // These listen on every interface, so the result depends on the machine: localhost leads, and
    // any further addresses are checked for their form only.
    auto urls = app::LANAddresses(any, 8080);
    ASSERT_FALSE(urls.empty());
    EXPECT_EQ(urls[0], "http://localhost:8080");
    for (size_t i = 1; i < urls.size(); ++i) {
      EXPECT_TRUE(std::regex_match(urls[i], std::regex(R"(http://(10|172|192)\.\d+\.\d+\.\d+:8080)")))
          << urls[i];
      EXPECT_EQ(urls[i].find("127."), std::string::npos);
    }
  }
}

TEST(Serving, ShutdownLetsRequestsFinishAndLogs) {
  Running s;
  // Set on a server thread and read on the test's, hence atomic.
  std::atomic<bool> entered{false};
  s.app().router()->Root().Get("/work", [&](http::Request&, http::Response& res) {
    // Set before the sleep, so that Stop is called while the request is still being worked on.
    entered = true;
    std::this_thread::sleep_for(300ms);
    http::WriteOK(res);
  });
  s.Start();
  // The async policy is needed: a deferred call would not run until get, and the wait for the
  // handler below would never end.
  auto reply = std::async(std::launch::async, [&] { return s.Do("GET", "/work"); });
  while (!entered) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(s.Stop().ok());
  // Read after Stop has returned: a 200 means the open request was finished and not cut off.
  EXPECT_EQ(reply.get().status, 200);
  EXPECT_NE(s.Log().find("level=INFO msg=\"shutting down\""), std::string::npos);
}

TEST(Serving, ListenFailureStartsNothing) {
  Running first;
  first.Start();
  Running second([&](config::Config& c) { c.addr = "127.0.0.1:" + std::to_string(first.port()); });
  // Serve is called here on the test's own thread, because its returned error is what is being
  // tested.
  Error err = second.app().Serve(Ctx());
  // Only the start is compared; the reason after the colon comes from the system.
  EXPECT_EQ(err.message().rfind("listening on 127.0.0.1:" + std::to_string(first.port()) + ": ", 0), 0u)
      << err.message();
  EXPECT_EQ(second.Log().find("Corvantile is running"), std::string::npos);
}

}  // namespace
}  // namespace corv::apptest
