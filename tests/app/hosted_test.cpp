// The hosted edition's request binding against the real PostgreSQL: a
// request with a live session cookie works on its clinic's rows only.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/fixture.h"
#include "auth/service.h"
#include "auth/smtp_sink.h"
#include "http/deps.h"
#include "http/reply.h"
#include "service/system/access.h"
#include "store/migrated_db.h"
#include "store/postgres.h"
#include "store/provision.h"

namespace corv::apptest {
namespace {

// A database of its own on the test server, dropped at the end.
struct FreshDatabase : store::testing::FreshPostgres {
  // The argument is the prefix of the database's name.
  FreshDatabase() : FreshPostgres("corv_serving_") {}
};

struct Clinic {
  int64_t id = 0;
  int64_t owner = 0;
  int64_t patient = 0;
  std::string cookie;
};

// Registers a clinic and signs its owner in, working on the database directly, so it can run
// before the server listens. Registration uses the plain context; the sign-in and the patient row
// need the clinic's bound context, since the clinic has to exist before it can be bound.
Clinic AddClinic(app::App& app, const std::string& name, const std::string& email) {
  auto& db = *app.db();
  Clinic c;
  auto reg = testkit::Must(store::postgres::Register(Ctx(), db, name, "Owner of " + name, email,
                                                     *auth::HashPassword("a long enough password")),
                           "registering the clinic");
  c.id = reg.clinic_id;
  c.owner = reg.owner_id;
  auto bound = testkit::Must(db.Bind(Ctx(), c.id), "binding the clinic");
  auto session = testkit::Must(
      app.auth()->SignInWithPassword(bound.ctx, email, "a long enough password", "tests", "127.0.0.1"),
      "signing in");
  c.cookie = "corvantile_session=" + session.token;
  // The insert names no clinic, so the row's owner comes from the bound context. Both clinics use
  // the code P-000001, which must therefore be allowed to repeat between clinics.
  c.patient = *db.InsertID(bound.ctx, "INSERT INTO patients (code, name) VALUES (?, ?)",
                           {"P-000001", "Patient of " + name});
  // Gives the connection back. The first test has a pool of two, so bindings kept by two clinics
  // would leave none for the server.
  bound.release();
  return c;
}

TEST(Hosted, RequestsAreBoundToTheSessionsClinic) {
  CORV_REQUIRE_POSTGRES();
  // Declared before the application so that it is destroyed after it: the database is dropped once
  // the connections to it are closed.
  FreshDatabase fresh;
  Running s([&](config::Config& c) {
    c.edition = config::Edition::Saas;
    c.database_url = testkit::WithDatabase(testkit::PostgresAppURL(), fresh.name);
    c.migration_database_url = testkit::WithDatabase(testkit::PostgresMigrationURL(), fresh.name);
    // Kept small on purpose of the check further down: a connection lost by a failing request soon
    // shows when there are only two.
    c.db_max_conns = 2;
    c.public_host = "clinics.example.in";
  });
  auto d = s.app().deps();
  // Test-only routes outside /api: the binding covers every path.
  auto root = s.app().router()->Root();
  root.Get("/test/clinic", [](http::Request& req, http::Response& res) {
    // An unbound request has no clinic and is reported as 0, which the expectations below use as
    // the sign of "not bound".
    auto clinic = http::ClinicOf(req);
    http::WriteJSON(res, 200, "{\"clinic\":" + std::to_string(clinic ? *clinic : 0) + "}");
  });
  root.Get("/test/boom", [](http::Request&, http::Response&) { throw std::runtime_error("fault"); });
  // Unlike the two routes above, this one sits behind the sign-in gate, so the logged view has a
  // known person.
  s.app()
      .router()
      ->Mount("/api/test", {http::RequireAuth(d)})
      .Get("/see/{id}", [d](http::Request& req, http::Response& res) {
        d->LogAccess(req, *http::PathID(req, "id"), "view", "Patient record");
        http::WriteOK(res);
      });
  Clinic a = AddClinic(s.app(), "Asha Clinic", "owner@asha.example");
  Clinic b = AddClinic(s.app(), "Bodh Clinic", "owner@bodh.example");
  s.Start();
  EXPECT_NE(s.Log().find("msg=\"Corvantile is running\" version=1.1.4 edition=saas database=postgres addr="),
            std::string::npos)
      << s.Log();
  EXPECT_NE(s.Log().find("host=clinics.example.in"), std::string::npos);

  // The expected text ends in a newline because WriteJSON adds one to the body it is given.
  EXPECT_EQ(s.Do("GET", "/test/clinic", {{"Cookie", a.cookie}}).body,
            "{\"clinic\":" + std::to_string(a.id) + "}\n");
  EXPECT_EQ(s.Do("GET", "/test/clinic", {{"Cookie", b.cookie}}).body,
            "{\"clinic\":" + std::to_string(b.id) + "}\n");
  EXPECT_EQ(s.Do("GET", "/test/clinic").body, "{\"clinic\":0}\n");

  // Each owner logs a view; the reverse proxy's address is the last entry.
  testhttp::HeaderList via_proxy = {{"Cookie", a.cookie}, {"X-Forwarded-For", "203.0.113.7, 198.51.100.2"}};
  // The forwarded header lists two addresses. The access log must show the second, which the proxy
  // appended, and not the first, which the caller could have sent itself.
  ASSERT_EQ(s.Do("GET", "/api/test/see/" + std::to_string(a.patient), via_proxy).status, 200);
  ASSERT_EQ(s.Do("GET", "/api/test/see/" + std::to_string(b.patient), {{"Cookie", b.cookie}}).status, 200);
  auto seen_a = s.Do("GET", "/api/system/record-access", {{"Cookie", a.cookie}});
  ASSERT_EQ(seen_a.status, 200) << seen_a.body;
  EXPECT_NE(seen_a.body.find("Patient of Asha Clinic"), std::string::npos) << seen_a.body;
  EXPECT_NE(seen_a.body.find("\"ip\":\"198.51.100.2\""), std::string::npos) << seen_a.body;
  // The absence checks matter as much as the matches: each clinic's list is searched for the
  // other's name, so a leak in either direction fails.
  EXPECT_EQ(seen_a.body.find("Bodh"), std::string::npos) << seen_a.body;
  auto seen_b = s.Do("GET", "/api/system/record-access", {{"Cookie", b.cookie}});
  EXPECT_NE(seen_b.body.find("Patient of Bodh Clinic"), std::string::npos) << seen_b.body;
  EXPECT_EQ(seen_b.body.find("Asha"), std::string::npos) << seen_b.body;

  // A handler that throws still gives its connection back: with a pool of
  // two, later bound requests still get one.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.Do("GET", "/test/boom", {{"Cookie", a.cookie}}).status, 500);
  EXPECT_EQ(s.Do("GET", "/test/clinic", {{"Cookie", a.cookie}}).status, 200);

  // An expired session leaves the request unbound; the gate answers 401.
  auto bound = s.app().db()->Bind(Ctx(), a.id);
  ASSERT_TRUE(bound.ok());
  // The statement has no WHERE clause and runs under the first clinic's binding. Only that
  // clinic's cookie is used from here on.
  ASSERT_TRUE(s.app().db()->Exec(bound->ctx, "UPDATE sessions SET expires_at = '2000-01-01 00:00:00'").ok());
  bound->release();
  EXPECT_EQ(s.Do("GET", "/test/clinic", {{"Cookie", a.cookie}}).body, "{\"clinic\":0}\n");
  // The same expired cookie on a gated route: the lack of a binding must end in a refusal, not in
  // an empty list or a server fault.
  auto expired = s.Do("GET", "/api/system/record-access", {{"Cookie", a.cookie}});
  EXPECT_EQ(expired.status, 401) << expired.body;
  EXPECT_TRUE(s.Stop().ok());
}

// The mail settings as the assembly reads them: a server and a sender
// address send the reset e-mail; a server alone only logs it.
TEST(Hosted, TheMailSettingsDecideHowAResetLinkTravels) {
  CORV_REQUIRE_POSTGRES();
  // One sink serves both cases, so the mails it has received add up across them.
  authtest::SMTPSink sink;
  struct Case {
    std::string from;
    bool sent;
  };
  // The case that sends comes first, and the count at the end of the second relies on that order.
  // Each case has its own database, so the same clinic and e-mail can be registered twice.
  for (const Case& c : {Case{"desk@corvantile.test", true}, Case{"", false}}) {
    FreshDatabase fresh;
    Running s([&](config::Config& cfg) {
      cfg.edition = config::Edition::Saas;
      cfg.database_url = testkit::WithDatabase(testkit::PostgresAppURL(), fresh.name);
      cfg.migration_database_url = testkit::WithDatabase(testkit::PostgresMigrationURL(), fresh.name);
      cfg.public_host = "clinics.example.in";
      cfg.smtp_host = "127.0.0.1";
      cfg.smtp_port = sink.port();
      // The only setting that differs between the cases; the server's host and port are given in
      // both.
      cfg.smtp_from = c.from;
      cfg.smtp_from_name = "Corvantile";
    });
    AddClinic(s.app(), "Asha Clinic", "owner@asha.example");
    s.Start();
    auto r = s.Do("POST", "/api/auth/forgot-password", {{"Content-Type", "application/json"}},
                  R"({"email":"owner@asha.example"})");
    // The caller gets the same 200 whether the mail is sent or only logged, so the outcome has to
    // be read from the sink or the log.
    EXPECT_EQ(r.status, 200) << r.body;
    if (c.sent) {
      auto mails = sink.WaitForMails(1);
      ASSERT_EQ(mails.size(), 1u);
      EXPECT_EQ(mails[0].Header("From"), "Corvantile <desk@corvantile.test>");
      EXPECT_TRUE(authtest::LinkIn(mails[0]).starts_with("https://clinics.example.in/reset?token="));
    } else {
      const std::string logged = "no mail server is configured, so this message was not sent";
      // The log line may come after the reply, so it is polled for up to 500 rounds of 20 ms,
      // about ten seconds, before the check decides.
      for (int i = 0; i < 500 && s.Log().find(logged) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_NE(s.Log().find(logged), std::string::npos) << s.Log();
      // The log may say that a message was held back but must not contain the reset link's token,
      // which would let a reader of the log set a new password.
      EXPECT_EQ(s.Log().find("token="), std::string::npos);
      // Still the one mail from the first case: the second must have added nothing.
      EXPECT_EQ(sink.Mails().size(), 1u);
    }
    EXPECT_TRUE(s.Stop().ok());
  }
}

// The same kind of route under the clinic edition, with a cookie from a real sign-in. The session
// is valid, so the missing binding comes from the edition and not from a refused cookie. The
// server is stopped by the fixture's destructor.
TEST(Hosted, TheClinicEditionBindsNothing) {
  Running s;
  s.app().router()->Root().Get("/test/clinic", [](http::Request& req, http::Response& res) {
    http::WriteJSON(res, 200, http::ClinicOf(req) ? "{\"bound\":true}" : "{\"bound\":false}");
  });
  std::string cookie = s.SessionCookie(s.AddStaff("Owner", "owner"));
  s.Start();
  EXPECT_EQ(s.Do("GET", "/test/clinic", {{"Cookie", cookie}}).body, "{\"bound\":false}\n");
}

}  // namespace
}  // namespace corv::apptest
