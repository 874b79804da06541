// The owner's staff screen through the real router and edge on 127.0.0.1:
// the clinic edition on a SQLite file (PINs), the hosted edition on
// PostgreSQL (addresses and invitations received by a real SMTP server).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "auth/fixture.h"
#include "auth/password_links.h"
#include "auth/service.h"
#include "auth/smtp_sink.h"
#include "base/json.h"
#include "http/route_fixture.h"
#include "service/system/staff_manager.h"

namespace corv::http {
namespace {

using authtest::Browser;
using authtest::SMTPSink;
using routetest::ErrorOf;
using routetest::Parse;
using testhttp::Reply;

// The whole sentence is compared, both in the refusals of a single owner and in the test of two
// owners stepping down together, so a change of wording in the service has to be made here too.
constexpr const char* kLastOwner =
    "This is the clinic's last owner and cannot be made inactive or given another role. Make another person "
    "an "
    "owner first.";

// The staff list's entry of a name.
json::Value PersonNamed(Browser& b, const std::string& name) {
  Reply r = b.Do("GET", "/api/staff");
  EXPECT_EQ(r.status, 200) << r.body;
  json::Value list = Parse(r.body);
  // Goes through the list in the order it was served and stops at the first match, so a test
  // should not give two people the same name.
  for (const auto& p : list.Find("staff")->items()) {
    // Returns a copy of the entry, since the parsed list ends with this function.
    if (p.Find("name")->text() == name) return p;
  }
  // Marks the test as failed but lets it go on with an empty value, on which Flag gives false.
  ADD_FAILURE() << name << " is not listed: " << r.body;
  return json::Value();
}
// A key that is absent counts as false, so callers need not tell an unsent flag from one that is
// off.
bool Flag(const json::Value& p, const char* key) { return p.Find(key) && p.Find(key)->boolean(); }

// Asha's edit making Bala a doctor is written (on ctx) but not yet
// committed when Bala's edit making Asha a doctor arrives: the second edit
// must see the first and keep Asha, the last owner.
void ExpectOwnersStepDownInTurn(store::DB& db, const Ctx& ctx, int64_t bala, Browser& bala_browser,
                                int64_t asha, Browser& asha_browser) {
  // Two signals between the threads: written says that the first edit is in place but uncommitted,
  // and commit lets its transaction finish.
  std::promise<void> written, commit;
  std::thread asha_edit([&] {
    // The transaction stays open for as long as this function has not returned, which is what
    // holds the second edit back.
    Error e = db.InTx(ctx, [&](store::Tx& tx) -> Error {
      auto r = tx.Exec("UPDATE staff SET role = 'doctor' WHERE id = ?", {bala});
      // Set before the result is looked at. Were the update to fail, the main thread would still
      // be woken, and the error is reported once the transaction returns.
      written.set_value();
      commit.get_future().wait();
      return r.error();
    });
    EXPECT_FALSE(e) << e.message();
  });
  // Without this wait Bala's request could arrive before the update and find two owners, which is
  // a different case.
  written.get_future().wait();
  // launch::async starts the request at once on a thread of its own. A deferred task would not run
  // until get(), long after the commit, and nothing would overlap.
  auto bala_edit = std::async(std::launch::async, [&] {
    return bala_browser.Do(
        "POST", "/api/staff",
        R"({"id":)" + std::to_string(asha) + R"(,"name":"Asha","role":"doctor","active":true})");
  });
  // Bala's save must be waiting behind the open transaction before it
  // commits. PostgreSQL shows that as a backend waiting on a lock (asked on a
  // connection of its own: a clinic-bound ctx holds the one the transaction
  // uses); SQLite's one writer shows nothing, so there the request is given
  // a moment.
  if (db.dialect().Name() == "postgres") {
    // A limit on the polling: if no waiting backend is seen within 20 seconds the test goes on to
    // commit, and the assertions below decide.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      auto waiting = db.QueryRow(Ctx(),
                                 "SELECT count(*) FROM pg_stat_activity "
                                 "WHERE datname = current_database() AND wait_event_type = 'Lock'");
      // A failed query is treated like a count of zero and asked again after a short sleep.
      if (waiting.ok() && waiting->Int(0) > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Must come before the result is fetched: Bala's save may be waiting for this commit, and get()
  // ahead of it would then wait for ever.
  commit.set_value();
  // The thread uses the promises and db by reference, so it has to end before they go out of
  // scope.
  asha_edit.join();

  Reply r = bala_edit.get();
  // By now Bala is a doctor, so taking the role from Asha would leave no owner. A check made on
  // the state from before the commit would have counted two owners and answered 200.
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(ErrorOf(r), kLastOwner);
  // Asha's own session reads the list, which needs an owner, so this also shows that her access
  // has survived.
  EXPECT_EQ(routetest::TextAt(PersonNamed(asha_browser, "Asha"), "role"), "owner");
}

// The members are built in the order they are written, and that order matters: the owner row needs
// the database, the server needs the database too, and the first sign-in needs both the server and
// the owner's id.
class ClinicStaffTest : public ::testing::Test {
 protected:
  authtest::SQLiteDB sql;
  int64_t owner = authtest::AddStaff(*sql.db, "Asha", "owner", "2580");
  // The callback adds the staff manager to the server's dependencies, built on the database,
  // sign-in service and clock that the server already has.
  authtest::TestServer srv{sql.db, false, sql.dir.path(), false, [](Deps& d) {
                             d.staff = std::make_shared<service::StaffManager>(d.db, d.auth, d.logger, false,
                                                                               *d.clock);
                           }};
  // Calls a member function while the fixture is still being constructed. That works because
  // SignedIn reads nothing but srv, which is complete by this point.
  Browser owner_browser = SignedIn(owner, "2580");

  // Returns a browser that holds the session. A refused sign-in is reported as a failure, but the
  // browser is still returned.
  Browser SignedIn(int64_t id, const std::string& pin) {
    Browser b{srv.port(), ""};
    EXPECT_EQ(b.SignIn(id, pin).status, 200);
    return b;
  }
  // Posts with the first owner's session, so its answer changes once that person is no longer an
  // owner.
  Reply Save(const std::string& body) { return owner_browser.Do("POST", "/api/staff", body); }
};

TEST_F(ClinicStaffTest, RefusalsAndTheLastOwnerGuard) {
  const std::string me = std::to_string(owner);
  struct Case {
    std::string body;
    int status;
    // Left empty where the status alone is checked, as for the discount cap of 150.
    std::string error;
  };
  // The appointment length is tried just outside both ends, at 4 and 121, and below zero at -5.
  // The last-owner rows edit the signed-in owner in two ways, by switching her off and by changing
  // her role. The id 999999 belongs to nobody.
  const std::vector<Case> cases = {
      {"[", 400, "That could not be read."},
      {R"({"name":"X","role":"surgeon","pin":"1234"})", 400, "That is not a role this clinic has."},
      {R"({"name":"X","role":"nurse","pin":"1234","appointmentMinutes":4})", 400,
       "An appointment is between 5 and 120 minutes long."},
      {R"({"name":"X","role":"nurse","pin":"1234","appointmentMinutes":121})", 400,
       "An appointment is between 5 and 120 minutes long."},
      {R"({"name":"X","role":"nurse","pin":"1234","appointmentMinutes":-5})", 400,
       "An appointment is between 5 and 120 minutes long."},
      {R"({"name":"X","role":"nurse","pin":"123"})", 400, "A PIN must be 4 to 8 digits."},
      {R"({"id":)" + me + R"(,"name":"Asha","role":"owner","active":false})", 409, kLastOwner},
      {R"({"id":)" + me + R"(,"name":"Asha","role":"doctor","active":true})", 409, kLastOwner},
      {R"({"id":)" + me + R"(,"name":"Asha","role":"owner","active":true,"discountCapPercent":150})", 400,
       ""},
      {R"({"id":999999,"name":"Nobody","role":"nurse","active":true})", 404, "That record no longer exists."},
  };
  for (const auto& c : cases) {
    Reply r = Save(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(r), c.error) << c.body;
    }
  }
  // None of the refused edits may have taken effect, and a session that still works shows it.
  EXPECT_EQ(owner_browser.Do("GET", "/api/auth/me").status, 200) << "the owner is still an active owner";

  // With a second active owner the first may step down.
  ASSERT_EQ(Save(R"({"name":"Bala","role":"owner","pin":"4321"})").status, 200);
  // Word for word the body that was refused with 409 in the table above. The one difference is
  // that Bala is now an owner too.
  Reply down = Save(R"({"id":)" + me + R"(,"name":"Asha","role":"doctor","active":true})");
  EXPECT_EQ(down.status, 200) << down.body;
  // The same session is turned away on its next request, so the role is not fixed at sign-in.
  EXPECT_EQ(owner_browser.Do("GET", "/api/staff").status, 403) << "no longer an owner, no longer admitted";
}

TEST_F(ClinicStaffTest, TwoOwnersSteppingDownAtOnceLeaveOneOwner) {
  // Added straight to the database, so that there are two owners when the edits begin and either
  // one alone could step down.
  const int64_t bala = authtest::AddStaff(*sql.db, "Bala", "owner", "4321");
  Browser bala_browser = SignedIn(bala, "4321");
  // Bala comes first because the open transaction changes Bala; Asha is the one who has to stay an
  // owner.
  ExpectOwnersStepDownInTurn(*sql.db, Ctx(), bala, bala_browser, owner, owner_browser);
}

TEST_F(ClinicStaffTest, SavedFlagsFollowTheRulesAndANewPersonChangesTheirPIN) {
  // Dev is sent as a doctor with practises off, which contradicts the role, and without
  // signsLabReports. The checks below show how both are settled.
  ASSERT_EQ(
      Save(R"({"name":"Dev","role":"doctor","practises":false,"pin":"4821","reportsRadiology":true,)"
           R"("pcpndtListed":true,"appointmentMinutes":20})")
          .status,
      200);
  // Rita gets the same ticks in a role that does not practise, and no appointment length.
  ASSERT_EQ(Save(R"({"name":"Rita","role":"receptionist","pin":"1111","reportsRadiology":true,)"
                 R"("pcpndtListed":true,"signsLabReports":true})")
                .status,
            200);
  json::Value dev = PersonNamed(owner_browser, "Dev");
  EXPECT_TRUE(Flag(dev, "practises")) << "a doctor always practises";
  // A new person keeps what the editor ticked, by the same rules as an edit.
  EXPECT_TRUE(Flag(dev, "reportsRadiology"));
  EXPECT_TRUE(Flag(dev, "pcpndtListed"));
  // Not sent for Dev, so it is off, although a doctor may have it.
  EXPECT_FALSE(Flag(dev, "signsLabReports"));
  EXPECT_EQ(routetest::IntAt(dev, "appointmentMinutes"), 20);
  json::Value rita = PersonNamed(owner_browser, "Rita");
  EXPECT_FALSE(Flag(rita, "reportsRadiology")) << "only a person who practises reports radiology";
  EXPECT_FALSE(Flag(rita, "pcpndtListed"));
  EXPECT_FALSE(Flag(rita, "signsLabReports"));
  EXPECT_EQ(routetest::IntAt(rita, "appointmentMinutes"), 15) << "unsent, the default length";
  // Read before Dev has signed in; the same flag is looked at again after the sign-in below.
  EXPECT_FALSE(Flag(dev, "signedIn"));
  EXPECT_FALSE(Flag(dev, "hasPassword"));
  // The key itself is absent, not present with an empty text.
  EXPECT_EQ(dev.Find("email"), nullptr);

  Browser dev_browser = SignedIn(routetest::IntAt(dev, "id"), "4821");
  // The owner chose the first PIN, so Dev is told to change it.
  EXPECT_TRUE(Parse(dev_browser.Do("GET", "/api/auth/me").body).Find("mustChangePin")->boolean());
  EXPECT_TRUE(Flag(PersonNamed(owner_browser, "Dev"), "signedIn"));

  // The fields sent in one edit, followed by what the staff list must show afterwards.
  struct Edit {
    std::string fields;
    bool radiology, pcpndt, lab_sign;
    int64_t minutes;
  };
  const std::string dev_id = std::to_string(routetest::IntAt(dev, "id"));
  // The edits build on one another. The first sets the length to 5; the second sends 0 and must
  // still show 5, so 0 leaves the stored length alone. The second also ticks pcpndtListed without
  // reportsRadiology and gets neither, and its unsent signsLabReports goes from on to off. The
  // third moves Dev to a desk role, where the ticks fall away but the length of 120 is kept.
  const std::vector<Edit> edits = {
      {R"("role":"doctor","practises":false,"reportsRadiology":true,"pcpndtListed":true,"signsLabReports":true,)"
       R"("appointmentMinutes":5)",
       true, true, true, 5},
      {R"("role":"doctor","reportsRadiology":false,"pcpndtListed":true,"appointmentMinutes":0)", false, false,
       false, 5},
      {R"("role":"receptionist","practises":false,"reportsRadiology":true,"signsLabReports":true,)"
       R"("appointmentMinutes":120)",
       false, false, false, 120},
  };
  for (const auto& e : edits) {
    Reply r = Save(R"({"id":)" + dev_id + R"(,"name":"Dev","active":true,)" + e.fields + "}");
    // Stops at a refused edit, because the next one starts from what this one stored.
    ASSERT_EQ(r.status, 200) << e.fields << " -> " << r.body;
    json::Value p = PersonNamed(owner_browser, "Dev");
    EXPECT_EQ(Flag(p, "reportsRadiology"), e.radiology) << e.fields;
    EXPECT_EQ(Flag(p, "pcpndtListed"), e.pcpndt) << e.fields;
    EXPECT_EQ(Flag(p, "signsLabReports"), e.lab_sign) << e.fields;
    EXPECT_EQ(routetest::IntAt(p, "appointmentMinutes"), e.minutes) << e.fields;
  }
}

TEST_F(ClinicStaffTest, APINResetSignsThePersonOutAndOnlyTheOwnerMayDoIt) {
  ASSERT_EQ(Save(R"({"name":"Nina","role":"nurse","pin":"1357"})").status, 200);
  // The save's reply is checked for its status alone, and the id is looked up in the list.
  const int64_t nina = routetest::IntAt(PersonNamed(owner_browser, "Nina"), "id");
  Browser nina_browser = SignedIn(nina, "1357");
  // Nina replaces the PIN she was given, so the reset further down overrides one of her own
  // choosing. Her session from before the reset is also the one tested for 401 afterwards.
  ASSERT_EQ(
      nina_browser.Do("POST", "/api/auth/change-pin", R"({"currentPin":"1357","newPin":"2468"})").status,
      200);
  // A nurse aims at the owner's PIN. The PIN in the body is well formed, so the refusal is about
  // who is asking.
  EXPECT_EQ(nina_browser.Do("POST", "/api/staff/" + std::to_string(owner) + "/reset-pin", R"({"pin":"0000"})")
                .status,
            403);

  const std::string path = "/api/staff/" + std::to_string(nina) + "/reset-pin";
  struct Case {
    std::string path, body;
    std::string error;
  };
  // A path id that is not a number, a body that is not JSON, and a PIN of two digits. These get
  // 400, whereas the well-formed id 999999 below gets 404.
  for (const Case& c : std::vector<Case>{
           {"/api/staff/abc/reset-pin", R"({"pin":"9999"})", "That person could not be identified."},
           {path, "x", "That could not be read."},
           {path, R"({"pin":"12"})", "A PIN must be 4 to 8 digits."}}) {
    Reply r = owner_browser.Do("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }
  ASSERT_EQ(owner_browser.Do("POST", path, R"({"pin":"9999"})").status, 200);
  Reply nobody = owner_browser.Do("POST", "/api/staff/999999/reset-pin", R"({"pin":"9999"})");
  EXPECT_EQ(nobody.status, 404);
  EXPECT_EQ(ErrorOf(nobody), "That record no longer exists.");

  // Her browser still holds the session from before the reset, and that session must have ended
  // with it.
  EXPECT_EQ(nina_browser.Do("GET", "/api/auth/me").status, 401);
  // Signing in with 9999 shows that the reset stored the PIN and that she is not locked out.
  Browser again = SignedIn(nina, "9999");
  // The PIN is again one that the owner knows, so she is asked to replace it.
  EXPECT_TRUE(Parse(again.Do("GET", "/api/auth/me").body).Find("mustChangePin")->boolean());
}

// The hosted edition over a fresh database: clinic North with its owner
// Asha, and clinic South whose owner already uses taken@south.example.
class HostedStaffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CORV_REQUIRE_POSTGRES();
    pg = std::make_unique<authtest::PostgresDB>();
    north = pg->AddClinic("North");
    pg->AddStaff(north, "Asha", "owner", "asha@north.example", "north-password-1");
    // Sam is not used to sign in. The row exists so that an address belonging to another clinic is
    // already taken.
    pg->AddStaff(pg->AddClinic("South"), "Sam", "owner", "taken@south.example", "south-password-1");
    srv = std::make_unique<authtest::TestServer>(pg->db, true, dir.path(), false, [&](Deps& d) {
      // The links service mails through the sink, where the tests read the messages. The host name
      // given here is the one the links in those mails must start with.
      d.links = std::make_shared<auth::PasswordLinks>(d.db, d.auth, auth::NewMailer(sink.Config(), d.logger),
                                                      "clinics.example.in", d.logger);
      // The flag true marks the hosted edition, where the clinic fixture above passes false.
      d.staff = std::make_shared<service::StaffManager>(d.db, d.auth, d.logger, true, *d.clock);
    });
    // Replaces the browser made with port 0, since the port is not known until the server runs.
    owner = Browser{srv->port(), ""};
    ASSERT_EQ(owner.SignIn("asha@north.example", "north-password-1").status, 200);
  }

  // Completes the invitation in the latest e-mail with a password.
  void Accept(size_t mail_count, const std::string& password) {
    // mail_count is the total since the test began, not the number of new mails: a test that has
    // had one mail passes 2 for the next.
    auto mails = sink.WaitForMails(mail_count);
    // Guards back(), which must not be called on an empty list. ASSERT returns from this function
    // alone, so the callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(mails.size(), mail_count);
    json::Writer w;
    // Uses the newest mail, so of several links sent to a person the last one is followed.
    w.BeginObject().Field("token", authtest::TokenIn(mails.back())).Field("password", password).EndObject();
    // A browser without a session, because the person choosing a password is not signed in yet.
    Browser b{srv->port(), ""};
    Reply r = b.Do("POST", "/api/auth/reset-password", w.str());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Declared ahead of srv and so destroyed after it. The server is given the sink's settings for
  // sending mail and is gone before the sink closes.
  SMTPSink sink;
  testkit::TempDir dir;
  std::unique_ptr<authtest::PostgresDB> pg;
  std::unique_ptr<authtest::TestServer> srv;
  int64_t north = 0;
  // Port 0 is a placeholder that SetUp overwrites.
  Browser owner{0, ""};
};

TEST_F(HostedStaffTest, ANewPersonIsInvitedByAddressAndSignsInWithTheirOwnPassword) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Expected twice: for a new person whose address differs from Sam's in capitals alone, and later
  // for an edit.
  const std::string taken = "That address already signs in to an account. Each person needs their own.";
  const std::string needed = "An email address is needed: it is how this person signs in.";
  // The address with a line break could otherwise add a Bcc header to the mail. It gets the same
  // words as an empty address, as does the one with a stray angle bracket. A name of two spaces
  // counts as no name.
  for (const auto& c : std::vector<Case>{
           {R"({"name":"Tara","role":"nurse","email":"TAKEN@south.example"})", 409, taken},
           {R"({"name":"Tara","role":"nurse","email":""})", 400, needed},
           {R"({"name":"Tara","role":"nurse","email":"tara@north.example\r\nBcc: x@y.example"})", 400,
            needed},
           {R"({"name":"Tara","role":"nurse","email":"tara@north.example>"})", 400, needed},
           {R"({"name":"  ","role":"nurse","email":"tara@north.example"})", 400,
            "A staff member needs a name."},
       }) {
    Reply r = owner.Do("POST", "/api/staff", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }
  // A refused person must not be invited. This is read before the first accepted one, so the sink
  // has to be empty.
  EXPECT_TRUE(sink.Mails().empty());

  Reply added =
      owner.Do("POST", "/api/staff", R"({"name":"Neha","role":"nurse","email":" Neha@North.example "})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body, "{\"ok\":true,\"invited\":true}\n");
  auto mails = sink.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, std::vector<std::string>{"neha@north.example"});
  EXPECT_EQ(mails[0].Header("Subject"), "You have been added to North on Corvantile");
  // The text is compared whole, with CRLF line ends. The link holds a token that differs from run
  // to run, so it is taken from the mail itself and checked for its beginning just after.
  EXPECT_EQ(
      mails[0].Body(),
      "Neha,\r\n\r\nYou have been added to North on Corvantile. To start, choose a password from this\r\n"
      "link within the hour:\r\n\r\n" +
          authtest::LinkIn(mails[0]) +
          "\r\n\r\nYou will sign in with this email address and that password. If the link has\r\n"
          "expired, use \"Forgot your password?\" on the sign-in page to get a new one.\r\n\r\n"
          "If you were not expecting this, you can ignore it: nothing happens until a\r\n"
          "password is chosen.\r\n");
  EXPECT_TRUE(authtest::LinkIn(mails[0]).starts_with("https://clinics.example.in/reset?token="));

  json::Value neha = PersonNamed(owner, "Neha");
  EXPECT_EQ(routetest::TextAt(neha, "email"), "neha@north.example");
  // She has been invited but has not chosen a password yet.
  EXPECT_FALSE(Flag(neha, "hasPassword"));
  const std::string link_path =
      "/api/staff/" + std::to_string(routetest::IntAt(neha, "id")) + "/send-password-link";

  // Two more links make three open ones; a fourth is refused.
  EXPECT_EQ(owner.Do("POST", link_path).status, 200);
  EXPECT_EQ(owner.Do("POST", link_path).status, 200);
  // The invitation itself counts as the first open link, so two more bring it to three and this
  // request is one too many.
  Reply fourth = owner.Do("POST", link_path);
  EXPECT_EQ(fourth.status, 400);
  EXPECT_EQ(ErrorOf(fourth),
            "No link was sent. Check the person has an address and is active, or wait for an earlier link to "
            "expire.");
  EXPECT_EQ(ErrorOf(owner.Do("POST", "/api/staff/x/send-password-link")),
            "That person could not be identified.");

  // Three mails are expected, the invitation and two further links; the refused fourth request
  // sent none. The newest link is the one followed.
  ASSERT_NO_FATAL_FAILURE(Accept(3, "neha-password-1"));
  EXPECT_TRUE(Flag(PersonNamed(owner, "Neha"), "hasPassword"));

  // Her address changes with the edit; another clinic's address is refused.
  const std::string id = std::to_string(routetest::IntAt(neha, "id"));
  // The taken address is refused on an edit just as on a new person.
  Reply clash = owner.Do(
      "POST", "/api/staff",
      R"({"id":)" + id + R"(,"name":"Neha","role":"nurse","active":true,"email":"taken@south.example"})");
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(ErrorOf(clash), taken);
  ASSERT_EQ(owner
                .Do("POST", "/api/staff",
                    R"({"id":)" + id +
                        R"(,"name":"Neha","role":"nurse","active":true,"email":"neha.r@north.example"})")
                .status,
            200);
  Browser fresh{srv->port(), ""};
  // The old address stops working at once, while the password she chose carries over to the new
  // one.
  EXPECT_EQ(fresh.SignIn("neha@north.example", "neha-password-1").status, 401);
  EXPECT_EQ(fresh.SignIn("neha.r@north.example", "neha-password-1").status, 200);

  // A clinic without a name invites to "your clinic".
  auto bound = pg->db->Bind(Ctx(), north);
  ASSERT_TRUE(bound.ok());
  // Two spaces and not an empty text, so a name made of blanks is shown to count as no name.
  ASSERT_TRUE(pg->db->Exec(bound->ctx, "UPDATE clinic SET name = '  '").ok());
  bound->release();
  ASSERT_EQ(owner.Do("POST", "/api/staff", R"({"name":"Om","role":"lab","email":"om@north.example"})").status,
            200);
  // One more than the three before, so changing Neha's address sent no mail of its own, and
  // mails[3] is the invitation for Om.
  mails = sink.WaitForMails(4);
  ASSERT_EQ(mails.size(), 4u);
  EXPECT_EQ(mails[3].Header("Subject"), "You have been added to your clinic on Corvantile");
  EXPECT_NE(mails[3].Body().find("You have been added to your clinic on Corvantile."), std::string::npos);
}

TEST_F(HostedStaffTest, ALinkSentToACorrectedAddressNoLongerSetsAPassword) {
  // The address is misspelt, nort for north, so the invitation goes to someone else's mailbox.
  ASSERT_EQ(owner.Do("POST", "/api/staff", R"({"name":"Ravi","role":"lab","email":"ravi@nort.example"})").status,
            200);
  auto mails = sink.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  const std::string id = std::to_string(routetest::IntAt(PersonNamed(owner, "Ravi"), "id"));
  ASSERT_EQ(
      owner
          .Do("POST", "/api/staff",
              R"({"id":)" + id + R"(,"name":"Ravi","role":"lab","active":true,"email":"ravi@north.example"})")
          .status,
      200);

  json::Writer w;
  // The token comes from the mail sent to the wrong address, the way whoever received it would use
  // it.
  w.BeginObject().Field("token", authtest::TokenIn(mails[0])).Field("password", "strangers-password").EndObject();
  Browser stranger{srv->port(), ""};
  Reply r = stranger.Do("POST", "/api/auth/reset-password", w.str());
  // The link was good until the address was corrected, and this attempt comes right after the
  // edit, so its age is not what turns it down.
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(ErrorOf(r), "That reset link is not valid. Ask for a new one.");
  // Checked apart from the reply, so that a password stored in spite of the 400 would be noticed.
  EXPECT_FALSE(Flag(PersonNamed(owner, "Ravi"), "hasPassword"));

  // The correction sends no new link by itself, so the owner asks for one.
  ASSERT_EQ(owner.Do("POST", "/api/staff/" + id + "/send-password-link").status, 200);
  // The total is two mails, the first invitation and this link, which again shows that the edit
  // sent none.
  ASSERT_NO_FATAL_FAILURE(Accept(2, "ravis-own-password"));
  Browser ravi{srv->port(), ""};
  EXPECT_EQ(ravi.SignIn("ravi@north.example", "ravis-own-password").status, 200);
}

TEST_F(HostedStaffTest, EachRoleSeesItsMenuOnceAddedOverTheAPI) {
  struct Case {
    std::string role;
    bool practises, radiology, lab_sign;
    // The number of menu entries this person must get, followed by where the first and the last of
    // them lead.
    size_t entries;
    std::string first, last;
  };
  // The ticks are chosen to test the rules as well: the receptionist sends both report ticks
  // without practising and must get neither, and the doctor sends practises off and still keeps
  // both.
  const std::vector<Case> cases = {
      {"owner", true, false, true, 21, "/queue", "/settings"},
      {"doctor", false, true, true, 7, "/queue", "/lab/sign"},
      {"nurse", false, false, false, 4, "/procedures", "/procedures/done"},
      {"receptionist", false, true, true, 6, "/desk", "/reports"},
      {"pharmacist", false, false, false, 4, "/pharmacy", "/pharmacy/done"},
      {"lab", false, false, false, 6, "/lab", "/radiology"},
  };
  // A running total across the roles, since Accept expects the number of mails since the test
  // began.
  size_t mails = 0;
  for (const auto& c : cases) {
    const std::string email = c.role + "@north.example";
    json::Writer w;
    w.BeginObject()
        .Field("name", "Person " + c.role)
        .Field("role", c.role)
        .Field("email", email)
        .Field("practises", c.practises)
        .Field("reportsRadiology", c.radiology)
        .Field("signsLabReports", c.lab_sign)
        .EndObject();
    ASSERT_EQ(owner.Do("POST", "/api/staff", w.str()).status, 200) << c.role;
    // The count goes up by one for each person, so the edit of the person before must not have
    // sent a mail.
    ASSERT_NO_FATAL_FAILURE(Accept(++mails, "a-good-password"));
    // A new person keeps the ticks that hold for their role; an edit sends
    // them again, as the staff screen does.
    const json::Value added = PersonNamed(owner, "Person " + c.role);
    // The rule the expectations rest on: a doctor practises whatever was sent, and the other roles
    // do so if ticked. For the receptionist this is false, so both flags below are expected to be
    // off.
    const bool practising = c.practises || c.role == "doctor";
    EXPECT_EQ(Flag(added, "reportsRadiology"), practising && c.radiology) << c.role;
    EXPECT_EQ(Flag(added, "signsLabReports"), practising && c.lab_sign) << c.role;
    const int64_t id = routetest::IntAt(added, "id");
    json::Writer e;
    // The edit leaves the address out, and the sign-in below still uses it, so an address that is
    // not sent stays as it was.
    e.BeginObject()
        .Field("id", id)
        .Field("name", "Person " + c.role)
        .Field("role", c.role)
        .Field("active", true)
        .Field("practises", c.practises)
        .Field("reportsRadiology", c.radiology)
        .Field("signsLabReports", c.lab_sign)
        .EndObject();
    ASSERT_EQ(owner.Do("POST", "/api/staff", e.str()).status, 200) << c.role;

    Browser b{srv->port(), ""};
    ASSERT_EQ(b.SignIn(email, "a-good-password").status, 200) << c.role;
    // The list is copied here. The parsed reply is a temporary that ends with this statement, and
    // a reference into it would be left dangling.
    auto items = Parse(b.Do("GET", "/api/auth/me").body).Find("navigation")->items();
    // ASSERT because front() and back() below must not be called on an empty list.
    ASSERT_EQ(items.size(), c.entries) << c.role;
    EXPECT_EQ(items.front().Find("href")->text(), c.first) << c.role;
    EXPECT_EQ(items.back().Find("href")->text(), c.last) << c.role;
  }
}

TEST_F(HostedStaffTest, TwoOwnersSteppingDownAtOnceLeaveOneOwner) {
  const int64_t asha = routetest::IntAt(PersonNamed(owner, "Asha"), "id");
  // Added straight to the database with a password, so no invitation has to be followed first.
  const int64_t bala = pg->AddStaff(north, "Bala", "owner", "bala@north.example", "north-password-2");
  Browser bala_browser{srv->port(), ""};
  ASSERT_EQ(bala_browser.SignIn("bala@north.example", "north-password-2").status, 200);
  // The first edit runs its SQL directly and not through the server, so it needs a context bound
  // to North to reach Bala's row.
  auto bound = pg->db->Bind(Ctx(), north);
  ASSERT_TRUE(bound.ok());
  ExpectOwnersStepDownInTurn(*pg->db, bound->ctx, bala, bala_browser, asha, owner);
  // Held until the helper has returned, because the open transaction runs on this context.
  bound->release();
}

}  // namespace
}  // namespace corv::http
