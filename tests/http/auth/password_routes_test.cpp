// Forgotten passwords and password links through the real router and edge
// on 127.0.0.1: the hosted edition on PostgreSQL with a real SMTP server
// (aiosmtpd) receiving the e-mails, and the clinic edition's refusals on a
// SQLite file.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "auth/fixture.h"
#include "auth/password_links.h"
#include "auth/service.h"
#include "auth/smtp_sink.h"
#include "base/json.h"
#include "http/route_fixture.h"
#include "service/system/staff_manager.h"

namespace corv::auth {
namespace {

using namespace std::chrono_literals;
using authtest::Browser;
using authtest::SMTPSink;
using routetest::ErrorOf;
using routetest::Parse;
using testhttp::Reply;

// Expected as the message of each 200 answer to a forgot-password request here, whether or not an
// account exists, so a wording that differed for unknown addresses would fail.
constexpr const char* kOnItsWay =
    "If that address has an account, a link to set a new password is on its way.";
constexpr const char* kPublicHost = "clinics.example.in";

// The value goes in without quotes of its own because routetest::Q supplies them.
std::string ForgotBody(const std::string& email) { return "{\"email\":" + routetest::Q(email) + "}"; }
std::string ResetBody(const std::string& token, const std::string& password) {
  return "{\"token\":" + routetest::Q(token) + ",\"password\":" + routetest::Q(password) + "}";
}
std::string MessageOf(const Reply& r) { return routetest::TextAt(Parse(r.body), "message"); }

// A fresh hosted database with clinic North and its owner Asha, and (from
// Start) a server whose password links go to sink and name public_host.
struct Hosted {
  // Declaration order matters. The initialisers of north and asha call pg, and asha needs north's
  // id, so pg comes first and north before asha. srv is declared after pg and dir and is therefore
  // destroyed before the database and folder it was built on.
  authtest::PostgresDB pg;
  testkit::TempDir dir;
  std::unique_ptr<authtest::TestServer> srv;
  int64_t north = pg.AddClinic("North");
  int64_t asha = pg.AddStaff(north, "Asha", "owner", "asha@north.example", "north-password-1");

  // Kept apart from construction so that a test can add or change rows before the server takes its
  // first request. An empty public_host stands for a server with none configured.
  void Start(const SMTPSink& sink, const std::string& public_host) {
    srv = std::make_unique<authtest::TestServer>(pg.db, true, dir.path(), false, [&](http::Deps& d) {
      d.links = std::make_shared<PasswordLinks>(d.db, d.auth, NewMailer(sink.Config(), d.logger), public_host,
                                                d.logger);
      d.staff = std::make_shared<service::StaffManager>(d.db, d.auth, d.logger, true, *d.clock);
    });
  }
  Browser Open() { return Browser{srv->port(), ""}; }
  // Reads through pg.admin with no clinic bound, unlike the queries on pg.db, which first call
  // Bind for one clinic.
  int64_t Count(const std::string& sql) { return pg.admin->QueryRow(Ctx(), sql)->Int(0); }
};

TEST(PasswordRoutesTest, ALinkArrivesWorksOnceEndsTheSessionsAndVoidsTheOtherLinks) {
  CORV_REQUIRE_POSTGRES();
  SMTPSink sink;
  Hosted h;
  h.Start(sink, kPublicHost);

  Browser signed_in = h.Open();
  // This session is opened before the reset and is used again only after it, where its cookie must
  // be refused.
  ASSERT_EQ(signed_in.SignIn("asha@north.example", "north-password-1").status, 200);

  // The link names the configured host whatever the request says.
  Browser b = h.Open();
  for (int i = 0; i < 2; ++i) {
    Reply r = b.Do("POST", "/api/auth/forgot-password", ForgotBody(" Asha@North.example "),
                   {{"Host", "attacker.example"}, {"X-Forwarded-Host", "attacker.example"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(MessageOf(r), kOnItsWay);
  }
  // The reply does not wait for the e-mail, so the test has to wait for both before reading them.
  auto mails = sink.WaitForMails(2);
  ASSERT_EQ(mails.size(), 2u);
  const std::string first = authtest::TokenIn(mails[0]);
  const std::string second = authtest::TokenIn(mails[1]);
  // Fatal on purpose: the code below changes the character at index 5, which needs a token at
  // least that long.
  ASSERT_EQ(first.size(), 43u);
  EXPECT_NE(first, second);
  EXPECT_EQ(mails[0].to, std::vector<std::string>{"asha@north.example"});
  EXPECT_EQ(mails[0].Header("Subject"), "Set a new Corvantile password");
  std::string link = "https://clinics.example.in/reset?token=" + first;
  // The whole body is compared, so a changed host, path, token or CRLF line ending fails here.
  EXPECT_EQ(mails[0].Body(),
            "Asha,\r\n\r\nSomebody asked to set a new password for your Corvantile account. If that was\r\n"
            "you, open this link within the hour:\r\n\r\n" +
                link +
                "\r\n\r\nIf it was not you, nothing has changed and you can ignore this. Your current\r\n"
                "password still works.\r\n");
  // Only the token's digest is kept.
  EXPECT_EQ(h.Count("SELECT COUNT(*) FROM password_resets WHERE token_hash = '" + TokenDigest(first) + "'"),
            1);
  EXPECT_EQ(h.Count("SELECT COUNT(*) FROM password_resets WHERE token_hash = '" + first + "'"), 0);

  std::string tampered = first;
  // The replacement is certain to differ: 'A' becomes 'B' and any other character becomes 'A'. The
  // length stays 43, so the refusal cannot come from the length.
  tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
  struct Refusal {
    std::string body;
    std::string error;
  };
  // These run before the successful reset because they must leave the first link usable. "[1]" is
  // valid JSON but not an object, a token of spaces counts as missing, and "nine-char" is 9
  // characters, one short of 10. That last case carries the good token, so a refused password does
  // not use up the link.
  const std::vector<Refusal> refusals = {
      {"[1]", "That form could not be read."},
      {ResetBody("  ", "long-enough-1"), "That reset link is not valid."},
      {ResetBody(first, "nine-char"), "A password must be at least 10 characters."},
      {ResetBody(tampered, "long-enough-1"), "That reset link is not valid. Ask for a new one."},
  };
  for (const auto& c : refusals) {
    Reply r = b.Do("POST", "/api/auth/reset-password", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }

  // Ten characters outside ASCII are long enough.
  const std::string password = "नयापासवर्डहै";
  // The token is sent with a space on either side and must still match, so the server trims it.
  Reply done = b.Do("POST", "/api/auth/reset-password", ResetBody(" " + first + " ", password));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(MessageOf(done), "Your password is set. Sign in with it.");
  EXPECT_TRUE(done.Headers("Set-Cookie").empty()) << "a reset signs nobody in";

  EXPECT_EQ(signed_in.Do("GET", "/api/auth/me").status, 401);
  // The first token was spent by the reset. The second was never opened, yet gets the same answer,
  // because a successful reset voids the account's other links too.
  for (const std::string& token : {first, second}) {
    Reply again = b.Do("POST", "/api/auth/reset-password", ResetBody(token, "another-password-2"));
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(ErrorOf(again), "That reset link has already been used.");
  }
  // A new Browser for each attempt keeps an earlier cookie from playing a part: the old password
  // must fail and the new one must work.
  EXPECT_EQ(h.Open().SignIn("asha@north.example", "north-password-1").status, 401);
  EXPECT_EQ(h.Open().SignIn("asha@north.example", password).status, 200);
}

TEST(PasswordRoutesTest, AnExpiredLinkIsRefused) {
  CORV_REQUIRE_POSTGRES();
  SMTPSink sink;
  Hosted h;
  h.Start(sink, kPublicHost);
  Browser b = h.Open();
  ASSERT_EQ(b.Do("POST", "/api/auth/forgot-password", ForgotBody("asha@north.example")).status, 200);
  auto mails = sink.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);

  // Moves the server's own clock, so nothing really waits. The e-mail promises an hour, and 3601
  // seconds is just past it. The move has to come after the link is issued, or the link's hour
  // would start from the later time.
  h.srv->clock.Advance(1h + 1s);
  Reply r = b.Do("POST", "/api/auth/reset-password", ResetBody(authtest::TokenIn(mails[0]), "long-enough-1"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "That reset link has expired. Ask for a new one.");
}

TEST(PasswordRoutesTest, TheSameAnswerWhateverTheAddressAndNothingSentWithoutAnAccount) {
  CORV_REQUIRE_POSTGRES();
  SMTPSink sink;
  Hosted h;
  const int64_t north = h.north;
  int64_t south = h.pg.AddClinic("South");
  h.pg.AddStaff(north, "Bala", "nurse", "bala@north.example", "");
  int64_t ina = h.pg.AddStaff(north, "Ina", "nurse", "ina@north.example", "");
  h.pg.AddStaff(south, "Sam", "owner", "sam@south.example", "south-password-1");
  // Staff rows are changed through pg.db under a context bound to North, which is released once
  // the update is done. The clinic's status is set through pg.admin, without a binding.
  auto bound = h.pg.db->Bind(Ctx(), north);
  ASSERT_TRUE(bound.ok());
  ASSERT_TRUE(h.pg.db->Exec(bound->ctx, "UPDATE staff SET active = 0 WHERE id = ?", {ina}).ok());
  bound->release();
  ASSERT_TRUE(h.pg.admin->Exec(Ctx(), "UPDATE clinics SET status = 'suspended' WHERE id = ?", {south}).ok());
  h.Start(sink, kPublicHost);

  Browser b = h.Open();
  // Spaces and a tab count as no address at all. Refusing this openly tells nothing about who has
  // an account.
  Reply blank = b.Do("POST", "/api/auth/forgot-password", ForgotBody(" \t "));
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(ErrorOf(blank), "An email address is needed.");
  EXPECT_EQ(ErrorOf(b.Do("POST", "/api/auth/forgot-password", "nope")), "That form could not be read.");

  // Unknown, inactive, a suspended clinic's, and a fourth link within the
  // hour: the same reply, and no e-mail.
  for (const char* email :
       {"nobody@north.example", "ina@north.example", "sam@south.example", "asha@north.example",
        "asha@north.example", "asha@north.example", "asha@north.example", "bala@north.example"}) {
    Reply r = b.Do("POST", "/api/auth/forgot-password", ForgotBody(email));
    EXPECT_EQ(r.status, 200) << email;
    EXPECT_EQ(MessageOf(r), kOnItsWay) << email;
  }
  // The requests are handled in order: Bala's e-mail comes last.
  auto mails = sink.WaitForMails(4);
  // WaitForMails may return as soon as the fourth e-mail is in. The pause gives an unwanted fifth
  // time to arrive, and the list is then read afresh.
  std::this_thread::sleep_for(200ms);
  mails = sink.Mails();
  // Eight requests make four e-mails: none for the unknown, inactive and suspended accounts, three
  // for Asha's four requests, and one for Bala. Asha's limit does not touch Bala.
  ASSERT_EQ(mails.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mails[i].to, std::vector<std::string>{"asha@north.example"});
  EXPECT_EQ(mails[3].to, std::vector<std::string>{"bala@north.example"});
  // Requests that sent nothing stored nothing either, so the rows match the e-mails.
  EXPECT_EQ(h.Count("SELECT COUNT(*) FROM password_resets"), 4);
}

TEST(PasswordRoutesTest, TheReplyComesBeforeTheMailIsSent) {
  CORV_REQUIRE_POSTGRES();
  SMTPSink slow({.delay_seconds = 2});
  Hosted h;
  h.Start(slow, kPublicHost);

  Browser b = h.Open();
  auto started = std::chrono::steady_clock::now();
  Reply r = b.Do("POST", "/api/auth/forgot-password", ForgotBody("asha@north.example"));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 200);
  // The limit of one second sits well below the sink's delay of two, so a reply that waited for
  // the mail server would miss it.
  EXPECT_LT(took, 1s);
  // Holds because the delay is still running. The next line then shows that the e-mail was late
  // and not lost.
  EXPECT_TRUE(slow.Mails().empty());
  EXPECT_EQ(slow.WaitForMails(1).size(), 1u);
}

TEST(PasswordRoutesTest, WithoutAPublicHostNoLinkIsIssuedAndTheLogSaysWhy) {
  CORV_REQUIRE_POSTGRES();
  SMTPSink sink;
  Hosted h;
  h.Start(sink, "");

  Browser b = h.Open();
  Reply r = b.Do("POST", "/api/auth/forgot-password", ForgotBody("asha@north.example"));
  // The caller gets the usual answer; the missing setting shows only in the server's log.
  EXPECT_EQ(MessageOf(r), kOnItsWay);
  const std::string why = "no public host is configured, so no password link was sent";
  auto until = std::chrono::steady_clock::now() + 10s;
  // The log line can come after the reply, so it is polled for, and the ten-second limit makes a
  // missing line a failure instead of a hang.
  while (h.srv->log.Text().find(why) == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(h.srv->log.Text().find(why), std::string::npos) << h.srv->log.Text();
  // Checked after the log line has been seen, so an empty sink means that no link was sent and not
  // that the server had yet to decide.
  EXPECT_TRUE(sink.Mails().empty());
  EXPECT_EQ(h.Count("SELECT COUNT(*) FROM password_resets"), 0);
}

TEST(PasswordRoutesTest, TheClinicEditionAnswersTheHostedRoutesWithItsOwnSentences) {
  authtest::SQLiteDB sql;
  int64_t owner = authtest::AddStaff(*sql.db, "Asha", "owner", "2580");
  // The false here selects the clinic edition, where the Hosted servers pass true.
  authtest::TestServer srv(sql.db, false, sql.dir.path());
  Browser b{srv.port(), ""};
  // Signed in as the owner, by staff id and PIN, so the send-password-link case is not refused for
  // want of a session or role.
  ASSERT_EQ(b.SignIn(owner, "2580").status, 200);
  struct Case {
    std::string path;
    std::string body;
    std::string error;
  };
  // The exact sentences matter, because a path the router does not know could also answer 404. The
  // reset password is long enough, so its refusal comes from the edition and not from the form.
  const std::vector<Case> cases = {
      {"/api/auth/forgot-password", ForgotBody("asha@north.example"),
       "Ask the owner to reset your PIN from the Staff screen."},
      {"/api/auth/reset-password", ResetBody("x", "long-enough-1"),
       "Ask the owner to reset your PIN from the Staff screen."},
      {"/api/register", "{}", "This is not the hosted edition."},
      {"/api/staff/" + std::to_string(owner) + "/send-password-link", "",
       "Reset the PIN instead: this clinic signs in with one."},
  };
  for (const auto& c : cases) {
    Reply r = b.Do("POST", c.path, c.body);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(ErrorOf(r), c.error) << c.path;
  }
}

}  // namespace
}  // namespace corv::auth
