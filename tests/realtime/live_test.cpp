// The live-update route end to end: sign in over HTTP, open /api/ws with
// the session cookie on the real server, receive what the hub publishes.
// Clinic edition on SQLite; two hosted clinics on PostgreSQL.
#include <gtest/gtest.h>

#include "auth/fixture.h"
#include "http/client.h"
#include "http/live_socket.h"
#include "http/server.h"
#include "realtime/places.h"
#include "realtime/ws_client.h"

namespace corv::realtime {
namespace {

using namespace std::chrono_literals;

// Signs in and returns the session token from the cookie.
std::string SignIn(int port, const std::string& body) {
  auto r = testhttp::Fetch(port, "POST", "/api/auth/signin", {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(r.status, 200) << r.body;
  std::string c = r.Header("Set-Cookie");
  return c.substr(19, c.find(';') - 19);
}

std::unique_ptr<testws::Client> Open(authtest::TestServer& srv, const std::string& token) {
  auto c = testws::Client::Dial(srv.port(), "/api/ws", {{"Cookie", "corvantile_session=" + token}});
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(*c) : nullptr;
}

bool WaitForCount(Hub& hub, size_t n) {
  for (int i = 0; i < 500 && hub.Count() != n; i++) std::this_thread::sleep_for(10ms);
  return hub.Count() == n;
}

Event Ev(const char* topic, const char* kind, int64_t staff = 0) {
  Event e;
  e.topic = topic;
  e.kind = kind;
  e.staff_id = staff;
  return e;
}

std::string KindOf(testws::Client& c) {
  auto m = c.Read(5s);
  if (!m.ok()) return "(" + m.error().message() + ")";
  size_t at = m->find("\"kind\":\"");
  return at == std::string::npos ? *m : m->substr(at + 8, m->find('"', at + 8) - at - 8);
}

TEST(LiveRouteTest, DeliveryByRoleAndTarget) {
  authtest::SQLiteDB sql;
  authtest::TestServer srv(sql.db, false, sql.dir.path());
  int port = srv.port();
  std::map<std::string, int64_t> ids;
  std::map<std::string, std::unique_ptr<testws::Client>> socks;
  for (const char* role : {"owner", "doctor", "receptionist", "nurse"}) {
    ids[role] = authtest::AddStaff(*sql.db, std::string("The ") + role, role, "1357");
    socks[role] = Open(srv, SignIn(port, "{\"staffId\":" + std::to_string(ids[role]) + ",\"pin\":\"1357\"}"));
    ASSERT_TRUE(socks[role]);
  }
  ASSERT_TRUE(WaitForCount(*srv.hub, 4));

  // No session: refused before any upgrade.
  EXPECT_EQ(testws::Client::Handshake(port, "/api/ws", {}).first, 401);
  // A page of another site may not listen in.
  auto token = SignIn(port, "{\"staffId\":" + std::to_string(ids["owner"]) + ",\"pin\":\"1357\"}");
  EXPECT_EQ(testws::Client::Handshake(
                port, "/api/ws",
                {{"Cookie", "corvantile_session=" + token}, {"Origin", "http://elsewhere.example"}})
                .first,
            403);

  Ctx ctx;
  srv.hub->Publish(ctx, Ev("billing", "bill_paid"));
  srv.hub->Publish(ctx, Ev("results", "result_for_doctor", ids["doctor"]));
  srv.hub->Publish(ctx, Ev("lab", "lab_for_nurse", ids["nurse"]));  // the nurse's role does not pass lab
  srv.hub->Publish(ctx, Ev("messages", "outside_the_seven"));
  srv.hub->Publish(ctx, Ev("tokens", "token_issued"));

  EXPECT_EQ(KindOf(*socks["owner"]), "bill_paid");
  EXPECT_EQ(KindOf(*socks["owner"]), "token_issued");
  EXPECT_EQ(KindOf(*socks["receptionist"]), "bill_paid");
  EXPECT_EQ(KindOf(*socks["receptionist"]), "token_issued");
  EXPECT_EQ(KindOf(*socks["doctor"]), "result_for_doctor");
  EXPECT_EQ(KindOf(*socks["doctor"]), "token_issued");
  EXPECT_EQ(KindOf(*socks["nurse"]), "token_issued");

  // A session that ends while the socket is open: the next socket is refused.
  ASSERT_EQ(
      testhttp::Fetch(port, "POST", "/api/auth/signout", {{"Cookie", "corvantile_session=" + token}}).status,
      200);
  EXPECT_EQ(testws::Client::Handshake(port, "/api/ws", {{"Cookie", "corvantile_session=" + token}}).first,
            401);
}

// A person's live sockets on one server: a clinic-edition staff member on
// SQLite, or a hosted clinic's on PostgreSQL, signed in over HTTP.
class LiveBounds : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    hosted = GetParam();
    if (hosted) {
      CORV_REQUIRE_POSTGRES();
      pg = std::make_unique<authtest::PostgresDB>();
      north = pg->AddClinic("North");
      db = pg->db;
    } else {
      sql = std::make_unique<authtest::SQLiteDB>();
      db = sql->db;
    }
  }

  void Serve(realtime::SocketLimits limits = {}) {
    srv = std::make_unique<authtest::TestServer>(db, hosted, dir.path(), false, [limits](http::Deps& d) {
      d.live_places = std::make_shared<realtime::SocketPlaces>(limits);
    });
  }

  // A new staff member (hosted: of clinic North) and how they sign in.
  std::string Person(const std::string& name, const std::string& role) {
    if (!hosted) {
      int64_t id = authtest::AddStaff(*db, name, role, "1357");
      return "{\"staffId\":" + std::to_string(id) + ",\"pin\":\"1357\"}";
    }
    const std::string email = name + "@north.example";
    pg->AddStaff(north, name, role, email, "a-long-password-1");
    return "{\"email\":\"" + email + "\",\"password\":\"a-long-password-1\"}";
  }

  std::pair<int, std::string> Knock(const std::string& token) {
    return testws::Client::Handshake(srv->port(), "/api/ws", {{"Cookie", "corvantile_session=" + token}});
  }

  bool hosted = false;
  testkit::TempDir dir;
  std::unique_ptr<authtest::SQLiteDB> sql;
  std::unique_ptr<authtest::PostgresDB> pg;
  std::shared_ptr<store::DB> db;
  int64_t north = 0;
  std::unique_ptr<authtest::TestServer> srv;
};

// A session opens at most 8 sockets and a person at most 16 across their
// sessions: past either the upgrade is answered 429 in the system's words,
// while another person goes on opening theirs, and a place comes free when
// one of the person's sockets closes.
TEST_P(LiveBounds, SocketsPerSessionAndPerPersonAreCapped) {
  Serve();
  const realtime::SocketLimits limits;
  ASSERT_EQ(limits.per_session, 8);
  ASSERT_EQ(limits.per_staff, 16);
  const std::string asha = Person("asha", "receptionist"), bala = Person("bala", "doctor");
  const std::string first = SignIn(srv->port(), asha), second = SignIn(srv->port(), asha),
                    third = SignIn(srv->port(), asha);
  std::vector<std::unique_ptr<testws::Client>> open;
  for (const std::string* token : {&first, &second}) {
    for (int i = 0; i < limits.per_session; ++i) {
      open.push_back(Open(*srv, *token));
      ASSERT_TRUE(open.back()) << open.size();
    }
  }
  struct Case {
    const std::string* token;
    const char* words;
  } refused[] = {
      {&first, "Too many live connections are open for this session. Close a few tabs and try again."},
      {&third,
       "Too many live connections are open for this account. Close a few tabs or sign out on another device, "
       "and try again."},
  };
  for (const Case& c : refused) {
    auto r = Knock(*c.token);
    EXPECT_EQ(r.first, 429) << r.second;
    EXPECT_NE(r.second.find(c.words), std::string::npos) << r.second;
  }
  auto others = Open(*srv, SignIn(srv->port(), bala));
  EXPECT_TRUE(others);
  ASSERT_TRUE(WaitForCount(*srv->hub, 2 * limits.per_session + 1));

  open.back()->Close();
  open.pop_back();
  int status = 0;
  for (int i = 0; i < 200 && status != 101; ++i) {
    if (i) std::this_thread::sleep_for(10ms);
    status = Knock(third).first;
  }
  EXPECT_EQ(status, 101);
}

// A person keeps their 20 newest sessions: the 21st sign-in ends the first
// one (its cookie is refused) and no other, on both engines.
TEST_P(LiveBounds, ASignInPastTheBoundEndsTheOldestSession) {
  Serve();
  const std::string asha = Person("asha", "receptionist"), bala = Person("bala", "doctor");
  const std::string others = SignIn(srv->port(), bala);
  std::vector<std::string> tokens;
  for (int i = 0; i < auth::kMaxSessionsPerStaff + 1; ++i) {
    tokens.push_back(SignIn(srv->port(), asha));
    srv->clock.Advance(1s);
  }
  ASSERT_EQ(auth::kMaxSessionsPerStaff, 20);
  auto me = [&](const std::string& token) {
    return testhttp::Fetch(srv->port(), "GET", "/api/auth/me", {{"Cookie", "corvantile_session=" + token}})
        .status;
  };
  EXPECT_EQ(me(tokens[0]), 401);
  for (size_t i = 1; i < tokens.size(); ++i) EXPECT_EQ(me(tokens[i]), 200) << i;
  EXPECT_EQ(me(others), 200);
}

INSTANTIATE_TEST_SUITE_P(Editions, LiveBounds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HostedPostgres" : "ClinicSQLite"; });

// The clinic's bound (an option; small here) refuses the next socket of any
// of its people, while another clinic opens its own.
TEST(LiveRouteTest, HostedSocketsPerClinicAreCapped) {
  CORV_REQUIRE_POSTGRES();
  authtest::PostgresDB pg;
  testkit::TempDir dir;
  int64_t north = pg.AddClinic("North");
  int64_t south = pg.AddClinic("South");
  pg.AddStaff(north, "Asha", "owner", "asha@north.example", "north-password-1");
  pg.AddStaff(north, "Chitra", "nurse", "chitra@north.example", "north-password-2");
  pg.AddStaff(south, "Bala", "owner", "bala@south.example", "south-password-1");
  authtest::TestServer srv(pg.db, true, dir.path(), false, [](http::Deps& d) {
    d.live_places = std::make_shared<realtime::SocketPlaces>(realtime::SocketLimits{.per_clinic = 3});
  });
  const std::string asha =
      SignIn(srv.port(), R"({"email":"asha@north.example","password":"north-password-1"})");
  const std::string chitra =
      SignIn(srv.port(), R"({"email":"chitra@north.example","password":"north-password-2"})");
  std::vector<std::unique_ptr<testws::Client>> open;
  for (const std::string* token : {&asha, &asha, &chitra}) {
    open.push_back(Open(srv, *token));
    ASSERT_TRUE(open.back());
  }
  auto r = testws::Client::Handshake(srv.port(), "/api/ws", {{"Cookie", "corvantile_session=" + chitra}});
  EXPECT_EQ(r.first, 429) << r.second;
  EXPECT_NE(r.second.find("Too many live connections are open for this clinic. Try again in a minute."),
            std::string::npos)
      << r.second;
  auto south_socket =
      Open(srv, SignIn(srv.port(), R"({"email":"bala@south.example","password":"south-password-1"})"));
  EXPECT_TRUE(south_socket);
  ASSERT_TRUE(WaitForCount(*srv.hub, 4));
  EXPECT_EQ(srv.hub->CountIn(north), 3u);
}

// Open sockets count against their address's connection cap like any other
// connection: with the cap's worth of sockets open, that address gets no
// more connections while another address is served.
TEST(LiveRouteTest, SocketsCountAgainstTheAddressCap) {
  authtest::SQLiteDB sql;
  authtest::TestServer srv(sql.db, false, sql.dir.path());
  std::vector<std::unique_ptr<testws::Client>> open;
  while (static_cast<int>(open.size()) < http::kMaxConnsPerClient) {
    // A person of their own for every session, inside the per-person bound.
    int64_t id = authtest::AddStaff(*sql.db, "Staff " + std::to_string(open.size()), "receptionist", "1357");
    const std::string token =
        testkit::Must(srv.auth->SignIn(Ctx(), id, "1357", "tests", "127.0.0.1"), "signing in").token;
    for (int i = 0;
         i < realtime::SocketLimits{}.per_session && static_cast<int>(open.size()) < http::kMaxConnsPerClient;
         ++i) {
      open.push_back(Open(srv, token));
      ASSERT_TRUE(open.back()) << open.size();
    }
  }
  ASSERT_TRUE(WaitForCount(*srv.hub, open.size()));

  EXPECT_EQ(testhttp::Fetch(srv.port(), "GET", "/api/health").status, 0);
  testhttp::Client other(srv.port());
  other.BindFrom("127.0.0.2");
  EXPECT_EQ(other.Get("/api/health").status, 200);
}

TEST(LiveRouteTest, HostedClinicsDoNotSeeEachOthersEvents) {
  CORV_REQUIRE_POSTGRES();
  authtest::PostgresDB pg;
  testkit::TempDir dir;
  int64_t north = pg.AddClinic("North");
  int64_t south = pg.AddClinic("South");
  pg.AddStaff(north, "Asha", "owner", "asha@north.example", "north-password-1");
  int64_t bala = pg.AddStaff(south, "Bala", "owner", "bala@south.example", "south-password-1");
  authtest::TestServer srv(pg.db, true, dir.path());

  auto n = Open(srv, SignIn(srv.port(), R"({"email":"asha@north.example","password":"north-password-1"})"));
  auto s = Open(srv, SignIn(srv.port(), R"({"email":"bala@south.example","password":"south-password-1"})"));
  ASSERT_TRUE(n && s);
  ASSERT_TRUE(WaitForCount(*srv.hub, 2));
  EXPECT_EQ(srv.hub->CountIn(north), 1u);
  EXPECT_EQ(srv.hub->CountIn(south), 1u);

  // The sockets hold no pooled connection: both clinics' bindings were
  // given up when the sockets opened.
  Ctx ctx;
  auto in_north = pg.db->Bind(ctx, north);
  ASSERT_TRUE(in_north.ok()) << in_north.error().message();
  srv.hub->Publish(in_north->ctx, Ev("tokens", "north_token"));
  srv.hub->Publish(in_north->ctx, Ev("tokens", "north_for_bala", bala));  // bala is not of north
  in_north->release();
  auto in_south = pg.db->Bind(ctx, south);
  ASSERT_TRUE(in_south.ok());
  srv.hub->Publish(in_south->ctx, Ev("billing", "south_bill"));
  in_south->release();
  srv.hub->Publish(ctx, Ev("tokens", "unbound"));  // clinic 0: nobody here
  auto in_north_again = pg.db->Bind(ctx, north);
  ASSERT_TRUE(in_north_again.ok());
  srv.hub->Publish(in_north_again->ctx, Ev("tokens", "north_second"));
  in_north_again->release();
  auto in_south_again = pg.db->Bind(ctx, south);
  ASSERT_TRUE(in_south_again.ok());
  srv.hub->Publish(in_south_again->ctx, Ev("tokens", "south_second"));
  in_south_again->release();

  EXPECT_EQ(KindOf(*n), "north_token");
  EXPECT_EQ(KindOf(*n), "north_second");
  EXPECT_EQ(KindOf(*s), "south_bill");
  EXPECT_EQ(KindOf(*s), "south_second");
}

}  // namespace
}  // namespace corv::realtime
