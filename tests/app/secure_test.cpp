// HTTPS with the clinic's own authority, checked by openssl and curl; the
// background loops' first passes (expired sessions, past appointment days,
// the day registers, the check-in) and their end with the shutdown.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "app/fixture.h"
#include "http/server.h"
#include "service/system/checkin_endpoint.h"
#include "store/settings.h"

namespace corv::apptest {
namespace {

using namespace std::chrono_literals;

struct Ran {
  // Stays -1 when the command could not be started, so that case never passes for success.
  // Otherwise it is the raw wait status from pclose, not the exit code: compare it with 0 only.
  int status = -1;
  std::string out;
};

// Runs a shell command; its standard output and error together.
Ran Sh(const std::string& cmd) {
  Ran r;
  // In a pipeline such as "echo | openssl ..." the added redirection applies to the last command,
  // which is the one whose messages the tests read.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // Called only after the output has been read to its end: pclose waits for the command, and a
  // command blocked on a full pipe would never finish.
  r.status = pclose(p);
  return r;
}

// A file that cannot be opened gives an empty string rather than an error, which lets a caller
// poll for a file that is still to be written.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Secure, ServedWithTheClinicsAuthority) {
  // The port is picked here, not by the server, because the test needs it to build its own
  // addresses.
  const int tls_port = testkit::FreePort();
  Running s([&](config::Config& c) { c.tls_addr = "127.0.0.1:" + std::to_string(tls_port); });
  // Saved before the start, so that the name is there when the authority is made. The spaces
  // around it are deliberate: the subject checked below has none. A true result here means an
  // error.
  ASSERT_FALSE(store::SaveSettings(Ctx(), *s.app().db(), {{"brand.hospital_name", "  Sunrise Clinic "}},
                                   Clock::System().Now()));
  s.Start();
  const std::string ca = s.cfg().TLSDir() + "/clinic-ca.crt";
  const std::string port = std::to_string(tls_port);
  // The secure listener opens just after the plain one.
  for (int i = 0; i < 100 && Sh("curl -sk https://127.0.0.1:" + port + "/api/health").status != 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }

  auto subject = Sh("openssl x509 -in " + ca + " -noout -subject -ext basicConstraints -nameopt utf8");
  // The three escaped bytes are a long dash in UTF-8; "-nameopt utf8" has openssl print them as
  // they are instead of escaping them.
  EXPECT_NE(subject.out.find("CN=Sunrise Clinic \xE2\x80\x94 Corvantile"), std::string::npos) << subject.out;
  // A path length of 0 lets this authority sign server certificates but no further authority
  // beneath it.
  EXPECT_NE(subject.out.find("CA:TRUE, pathlen:0"), std::string::npos) << subject.out;
  auto names = Sh("openssl x509 -in " + s.cfg().TLSDir() + "/server.crt -noout -ext subjectAltName");
  // The last address is ::1 as openssl writes it, so the certificate covers the name and both
  // loopback addresses.
  EXPECT_NE(names.out.find("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
            std::string::npos)
      << names.out;

  // The echo ends the client's input, so it leaves after the handshake instead of waiting for
  // more. With "-verify_return_error" a failed check breaks the handshake off rather than just
  // being reported.
  auto handshake = Sh("echo | openssl s_client -connect 127.0.0.1:" + port + " -CAfile " + ca +
                      " -verify_hostname localhost -verify_return_error");
  EXPECT_NE(handshake.out.find("Verify return code: 0 (ok)"), std::string::npos) << handshake.out;
  // An offer of TLS 1.1 alone must end before any certificate has been received.
  auto old = Sh("echo | openssl s_client -connect 127.0.0.1:" + port + " -tls1_1");
  EXPECT_NE(old.out.find("no peer certificate available"), std::string::npos) << old.out;

  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto health = Sh("curl -sS --noproxy '*' --cacert " + ca + " --resolve localhost:" + port +
                     ":127.0.0.1 https://" + host + ":" + port + "/api/health");
    EXPECT_EQ(health.status, 0) << host << ": " << health.out;
    EXPECT_NE(health.out.find("\"status\":\"ok\""), std::string::npos) << health.out;
  }
  // The certificate to install is offered over plain HTTP too.
  EXPECT_EQ(s.Do("GET", "/corvantile-ca.crt").body, Read(ca));

  const std::string log = s.Log();
  EXPECT_NE(log.find("installable from https://localhost:" + port), std::string::npos) << log;
  EXPECT_NE(log.find("install the clinic's certificate on phones and laptops from /corvantile-ca.crt"),
            std::string::npos);
  EXPECT_FALSE(s.Stop());
  // The secure listener must end with the rest: after the stop, curl can no longer complete the
  // request.
  EXPECT_NE(Sh("curl -sS --cacert " + ca + " https://127.0.0.1:" + port + "/api/health").status, 0);
}

// The session cookie of a sign-in, and the cookie that clears a refused
// session, carry Secure when they go out over the HTTPS listener, and only
// then.
TEST(Secure, SessionCookiesAreSecureOverHTTPS) {
  const int tls_port = testkit::FreePort();
  Running s([&](config::Config& c) { c.tls_addr = "127.0.0.1:" + std::to_string(tls_port); });
  s.Start();
  const int64_t staff = s.AddStaff("Asha Rao", "receptionist");
  const std::string https = "https://127.0.0.1:" + std::to_string(tls_port);
  // The clinic's certificate is made at the first start: give it time on a busy machine.
  for (int i = 0; i < 300 && Sh("curl -sk " + https + "/api/health").status != 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  const std::string http = "http://127.0.0.1:" + std::to_string(s.port());
  // Single quotes carry the JSON through the shell unchanged. The space at the end matters, since
  // the address is appended directly when the command is built.
  const std::string sign_in = "-X POST -H 'Content-Type: application/json' -d '{\"staffId\":" +
                              std::to_string(staff) + ",\"pin\":\"2580\"}' ";
  const std::string refused = "-H 'Cookie: corvantile_session=no-such-session' ";
  // Each of the three requests is made over both listeners, so a cookie that always carried Secure
  // would fail as surely as one that never did.
  struct Case {
    std::string name, args, url;
    bool secure;
  } cases[] = {
      {"sign-in over HTTPS", sign_in, https + "/api/auth/signin", true},
      {"refused session over HTTPS", refused, https + "/api/auth/me", true},
      {"sign-in over HTTP", sign_in, http + "/api/auth/signin", false},
      {"refused session over HTTP", refused, http + "/api/auth/me", false},
      {"sign-out over HTTPS", "-X POST " + refused, https + "/api/auth/signout", true},
      {"sign-out over HTTP", "-X POST " + refused, http + "/api/auth/signout", false},
  };
  for (const Case& c : cases) {
    // The body is thrown away and "-D -" writes the reply's headers to standard output, so they
    // are what the search below sees. Without "-f", curl also ends with 0 on a refusal such as
    // 401.
    auto got = Sh("curl -sk --noproxy '*' -o /dev/null -D - " + c.args + c.url);
    ASSERT_EQ(got.status, 0) << c.name << ": " << got.out;
    // HTTP/2 header names are in lower case, while HTTP/1.1 keeps the server's spelling; both are
    // tried.
    size_t at = got.out.find("set-cookie: corvantile_session=");
    if (at == std::string::npos) at = got.out.find("Set-Cookie: corvantile_session=");
    ASSERT_NE(at, std::string::npos) << c.name << ": " << got.out;
    // Cut down to this one header line, so that an attribute elsewhere in the headers cannot
    // satisfy the checks.
    const std::string cookie = got.out.substr(at, got.out.find('\n', at) - at);
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << c.name << ": " << cookie;
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << c.name << ": " << cookie;
  }
}

// One address's open connections are counted across the plain and the
// secure listener together: at its cap on one, it is refused on the other.
TEST(Secure, OneAddressIsCountedOnBothListeners) {
  const int tls_port = testkit::FreePort();
  Running s([&](config::Config& c) { c.tls_addr = "127.0.0.1:" + std::to_string(tls_port); });
  s.Start();
  for (int i = 0; i < 300 && Sh("curl -sk https://127.0.0.1:" + std::to_string(tls_port) + "/api/health").status != 0;
       ++i) {
    std::this_thread::sleep_for(100ms);
  }
  // Bodies announced and never sent hold their connections; one past the
  // cap on the same listener is closed, so all of them have been counted.
  std::vector<std::unique_ptr<testhttp::Client>> held;
  // The "<=" opens one connection more than the cap: with a cap of 3 it would open 4, and the last
  // is the one to be closed. The list keeps the others open until the test ends.
  for (int i = 0; i <= http::kMaxConnsPerClient; ++i) {
    held.push_back(std::make_unique<testhttp::Client>(s.port()));
    ASSERT_TRUE(held.back()->Send("POST /api/auth/signout HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
  }
  EXPECT_TRUE(held.back()->ServerClosed(2000));

  testhttp::Client secure(tls_port);
  ASSERT_TRUE(secure.Send(""));  // connects
  EXPECT_TRUE(secure.ServerClosed(2000)) << "the secure listener counts the plain one's connections";
  testhttp::Client other(tls_port);
  // Another loopback address counts as another client, which shows that the cap is per address and
  // not a total. It has to be set before Send, as that is what connects.
  other.BindFrom("127.0.0.2");
  ASSERT_TRUE(other.Send(""));
  EXPECT_FALSE(other.ServerClosed(300));
}

TEST(Secure, ATakenPortLeavesPlainHTTPServing) {
  const int tls_port = testkit::FreePort();
  // The other server takes the port as its plain address and is started first, so the secure
  // listener of the second finds it in use.
  Running holder([&](config::Config& c) { c.addr = "127.0.0.1:" + std::to_string(tls_port); });
  holder.Start();
  Running s([&](config::Config& c) { c.tls_addr = "127.0.0.1:" + std::to_string(tls_port); });
  s.Start();
  for (int i = 0; i < 100 && s.Log().find("the secure address could not be served") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  // Asked again because the loop above also ends when its tries run out.
  EXPECT_NE(s.Log().find("the secure address could not be served"), std::string::npos) << s.Log();
  EXPECT_EQ(s.Do("GET", "/api/health").status, 200);
}

TEST(Loops, FirstPassesAtOnceAndStopWithTheServer) {
  // Declared before the server, so it is destroyed after it and is still there for a check-in
  // under way during the shutdown.
  updatetest::Endpoint endpoint;
  Running s([&](config::Config& c) {
    c.checkin_url = endpoint.url("/api/send");
    c.checkin_website = "site-1";
  });
  auto& db = *s.app().db();
  const int64_t owner = s.AddStaff("Dr Rao", "owner");
  Ctx ctx;
  // Already an hour past its end when the loops start. All the rows are written before Start,
  // because it is the first passes that are to find them.
  auto old_session = db.Exec(ctx, "INSERT INTO sessions (token, staff_id, expires_at) VALUES ('old', ?, ?)",
                             {owner, Clock::System().Now() - 1h});
  ASSERT_TRUE(old_session.ok()) << old_session.error().message();
  auto patient = db.InsertID(ctx, "INSERT INTO patients (code, name) VALUES ('P-000001', 'Ravi')");
  ASSERT_TRUE(patient.ok()) << patient.error().message();
  // No status is given, so the "no_show" looked for later has to come from the loop that handles
  // past days.
  ASSERT_TRUE(db.Exec(ctx,
                      "INSERT INTO appointments (patient_id, doctor_id, day, slot) VALUES (?, ?, ?, '10:00')",
                      {*patient, owner, timeutil::LocalDate(Clock::System().Now()).Add(0, 0, -2).String()})
                  .ok());
  ASSERT_FALSE(store::SaveSettings(ctx, db, {{"checkin.enabled", "1"}}, Clock::System().Now()));

  s.Start();
  // Polls up to 100 times, 50 ms apart, about five seconds in all, and returns as soon as the
  // condition holds. The last call to done gives the answer if the time ran out.
  auto until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(50ms);
    return done();
  };
  EXPECT_TRUE(until(
      [&] { return db.QueryRow(ctx, "SELECT COUNT(*) FROM sessions WHERE token = 'old'")->Int(0) == 0; }));
  EXPECT_TRUE(
      until([&] { return db.QueryRow(ctx, "SELECT status FROM appointments")->Text(0) == "no_show"; }));
  EXPECT_TRUE(until([&] { return endpoint.EventCount() == 1; }));
  // The day registers of yesterday and today, each a PDF.
  const Date today = timeutil::LocalDate(Clock::System().Now());
  // Two days with two registers each: four files.
  for (const Date& day : {today.Add(0, 0, -1), today}) {
    for (const char* name : {"op", "bills"}) {
      const std::string path = s.cfg().RegistersDir() + "/" + day.String() + "-" + name + ".pdf";
      // A file not yet written reads as empty and is tried again. With position 0, rfind looks
      // only at the very start of the text.
      EXPECT_TRUE(until([&] { return Read(path).rfind("%PDF-", 0) == 0; })) << path;
    }
  }
  EXPECT_TRUE(until([&] {
    return db.QueryRow(ctx, "SELECT COUNT(*) FROM settings WHERE key = 'update.latest'")->Int(0) == 1;
  }));

  // The steady clock is not moved by a change of the system time. The limit shows that the loops
  // are woken by the shutdown and do not sleep on until their next pass.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  // Still one: neither the time spent waiting nor the shutdown sent a second check-in.
  EXPECT_EQ(endpoint.EventCount(), 1u);
}

}  // namespace
}  // namespace corv::apptest
