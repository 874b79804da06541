// The program's router on the real edge, attacked as a hostile client on
// the clinic network would: oversized headers, bodies that never come,
// broken and oversized bodies, huge ranges, cross-site writes. The server
// must keep answering everyone else all along.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/client.h"
#include "http/route_fixture.h"
#include "testkit/testkit.h"

namespace corv::http {
namespace {

using namespace std::chrono_literals;
using testhttp::Client;
using testhttp::Reply;

class EdgeTest : public routetest::RouteTest<> {
 protected:
  void SetUp() override {
    std::ofstream(web.Join("index.html")) << "<html><script>start()</script></html>";
    std::ofstream(web.Join("favicon.svg")) << "<svg/>";
    Deps d = routetest::ClinicDeps(t);
    d.config.web_dir = web.path();
    d.config.rate_limit_off = true;  // the probe asks far more often than the limiter allows
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
  }

  servicetest::TestDB t{servicetest::Engine::kSQLite};
  testkit::TempDir web;
};

TEST_F(EdgeTest, WritesFromAnotherSiteAreRefused) {
  Reply foreign = testhttp::Fetch(port(), "POST", "/api/auth/signout", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(routetest::ErrorOf(foreign), "This request came from another website and was refused.");
  // The security headers are on the refusal too.
  EXPECT_EQ(foreign.Header("X-Frame-Options"), "DENY");

  const std::string own = "http://127.0.0.1:" + std::to_string(port());
  EXPECT_EQ(testhttp::Fetch(port(), "POST", "/api/auth/signout", {{"Origin", own}}).status, 200);
  EXPECT_EQ(testhttp::Fetch(port(), "POST", "/api/auth/signout").status, 200);
}

// RFC 9110: a Range that cannot be read is ignored and the whole file
// served; one that can be read but lies past the end answers 416.
TEST_F(EdgeTest, AnUnreadableRangeIsIgnored) {
  struct Case {
    const char* range;
    int status;
    const char* content_range;
    const char* body;
  } cases[] = {
      {"bytes=abc", 200, "", "<svg/>"},
      {"bytes=1-x", 200, "", "<svg/>"},
      {"bytes=-", 200, "", "<svg/>"},
      {"bytes=4-2", 200, "", "<svg/>"},
      {"bytes=1-3", 206, "bytes 1-3/6", "svg"},
      {"bytes=-2", 206, "bytes 4-5/6", "/>"},
      {"bytes=6-", 416, "bytes */6", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */6", "invalid range: failed to overlap\n"},
  };
  for (const Case& c : cases) {
    Reply r = testhttp::Fetch(port(), "GET", "/favicon.svg", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.Header("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
  }
}

// One hostile request of the given kind, on a connection of its own from
// 127.0.0.1; the reply, when there is one, is read and dropped.
void Hostile(int port, int kind) {
  const std::string big(70000, 'a');
  Client c(port);
  std::string req;
  switch (kind) {
    case 0:  // a header field longer than the parser can hold
      req = "GET /api/health HTTP/1.1\r\nHost: x\r\nCookie: s=" + big + "\r\n\r\n";
      break;
    case 1:  // a range past every number
      req = "GET /favicon.svg HTTP/1.1\r\nHost: x\r\nRange: bytes=99999999999999999999999-\r\n\r\n";
      break;
    case 2:  // a write from another site
      req = "POST /api/auth/signout HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\n"
            "Content-Length: 0\r\n\r\n";
      break;
    case 3:  // a broken chunked body
      req = "POST /api/auth/signin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n";
      break;
    case 4:  // a body over the route's limit, sent whole
      req = "POST /api/auth/signin HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n" + big;
      break;
    default:  // a redirect asked to carry a long query
      req = "GET /index.html?" + std::string(20000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n";
      break;
  }
  if (c.Send(req)) (void)c.Read(false, 5000);
}

TEST_F(EdgeTest, HealthAnswersPromptlyThroughAThousandHostileRequests) {
  const int kAttackers = 3;
  std::atomic<bool> done{false};
  std::vector<std::chrono::microseconds> waits;
  int failures = 0;
  // Another client on the clinic network asks for the health route all along.
  std::thread probe([&] {
    Client c(port());
    c.BindFrom("127.0.0.2");
    while (!done) {
      auto start = std::chrono::steady_clock::now();
      Reply r = c.Get("/api/health");
      waits.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
      if (r.status != 200) ++failures;
      std::this_thread::sleep_for(5ms);
    }
  });

  // Bodies that never come, from one more address, held open past its cap.
  std::deque<std::unique_ptr<Client>> slow;
  std::vector<std::thread> attackers;
  std::atomic<int> sent{0};
  for (int a = 0; a < kAttackers; ++a) {
    attackers.emplace_back([&, a] {
      for (int i = a; i < 900; i += kAttackers) {
        Hostile(port(), i % 6);
        ++sent;
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<Client>(port());
    c->BindFrom("127.0.0.3");
    (void)c->Send("POST /api/auth/signin HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
    slow.push_back(std::move(c));
    ++sent;
    std::this_thread::sleep_for(5ms);
  }
  for (auto& t : attackers) t.join();
  done = true;
  probe.join();

  EXPECT_EQ(sent, 1000);
  EXPECT_EQ(failures, 0);
  ASSERT_GE(waits.size(), 20u);
  // The probe is answered throughout: a server held up by the attack (its
  // workers or descriptors taken) makes most replies slow or none at all.
  // On a machine loaded by other work single replies can be late through
  // the scheduler alone, so the typical reply is held to 50 ms and the
  // slowest only to a bound that no stuck server meets.
  std::vector<std::chrono::microseconds> sorted(waits.begin(), waits.end());
  std::sort(sorted.begin(), sorted.end());
  const auto median = sorted[sorted.size() / 2], slowest = sorted.back();
  EXPECT_LT(median, 50ms) << "median of " << sorted.size() << " health replies: " << median.count() << " µs";
  EXPECT_LT(slowest, 2s) << "slowest health reply: " << slowest.count() << " µs";
  // The server still takes new clients, the attacking address included.
  EXPECT_EQ(testhttp::Fetch(port(), "GET", "/api/health").status, 200);
}


// Bodies that go to files (here every body does) are counted apart for
// signed-in staff: an anonymous client, or one with a forged session, at
// its bound is refused before its body is read, while a member of staff
// with a live session is served; on both editions' session stores.
class EdgeSpillTest : public routetest::RouteTest<::testing::TestWithParam<servicetest::Engine>> {
 protected:
  void SetUp() override {
    if (!servicetest::TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<servicetest::TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    d.config.rate_limit_off = true;
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d), [this](ServerOptions& o) {
      o.body_memory_total = 0;
      o.spill_bytes_per_client = 4 << 10;
      o.body_dir = incoming.path();
    }));
  }
  std::unique_ptr<servicetest::TestDB> t;
  testkit::TempDir incoming;
};

TEST_P(EdgeSpillTest, OnlyALiveSessionEarnsStaffRoom) {
  const std::string staff = routetest::SessionCookie(*t, t->AddStaff("Rita", "receptionist"));
  // An anonymous body of 3 KiB, held part-way, takes most of the room.
  Client held(port());
  ASSERT_TRUE(held.Send("POST /api/health HTTP/1.1\r\nHost: x\r\nContent-Length: 3072\r\n\r\nx"));
  auto files = [&] {
    return std::distance(std::filesystem::directory_iterator(incoming.path()), std::filesystem::directory_iterator());
  };
  for (int i = 0; i < 500 && files() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(files(), 1);
  struct Case {
    const char* what;
    std::string cookie;
    int status;
  } cases[] = {
      {"anonymous", "", 503},
      {"a forged session", "corvantile_session=forged", 503},
      {"a live session", staff, 400},
  };
  for (const Case& c : cases) {
    Reply r = testhttp::Fetch(port(), "POST", "/api/patients/register",
                              {{"Cookie", c.cookie}, {"Content-Type", "application/json"}},
                              "{\"name\":\"" + std::string(3 << 10, 'n') + "\",}");
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 503) EXPECT_EQ(routetest::ErrorOf(r), kBusyText) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, EdgeSpillTest,
                         ::testing::Values(servicetest::Engine::kSQLite, servicetest::Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
