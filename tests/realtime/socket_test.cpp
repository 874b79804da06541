// The live-update socket on the real network edge, with real WebSocket
// clients on 127.0.0.1. Sign-in and clinics are covered by the route tests;
// here the handler registers every socket as the test says.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/live_socket.h"
#include "http/server.h"
#include "realtime/hub.h"
#include "realtime/ws_client.h"

namespace corv::http {
namespace {

using namespace std::chrono_literals;

// Runs one server on its own thread, next to a hub that the tests publish to and count directly.
// The handler captures this, so the object must stay at its address until the destructor has
// joined the thread.
struct LiveServer {
  std::shared_ptr<realtime::Hub> hub = std::make_shared<realtime::Hub>(Logger::Discard());
  std::unique_ptr<Server> server;
  std::thread thread;
  // Both durations are plain values that the handler reads while serving, so a test sets them
  // before Start. dev_mode is atomic because a test switches it while the server runs.
  std::chrono::milliseconds ping_every{30s};
  std::chrono::milliseconds write_timeout{10s};
  std::atomic<bool> dev_mode{false};

  // The request's "X-Test-Staff" and "X-Test-Role" headers say who it is.
  void Start() {
    ServerOptions opts;
    // Port 0 lets the system pick a free port, so clients must ask server->Port() for the real
    // one.
    opts.addr = "127.0.0.1:0";
    opts.handler = [this](Request& req, Response& res) {
      std::string why;
      // The origin check comes before the identity headers are read, so a refused request gets the
      // reason as its body and no socket is accepted for it.
      if (!LiveOriginAllowed(req, false, dev_mode, &why)) {
        res.status = 403;
        res.body = why;
        return;
      }
      LiveSocketOptions o;
      o.hub = hub;
      // std::stoll throws on text that is not a number, so a client that passes the origin check
      // has to send a numeric staff id.
      o.staff_id = std::stoll(req.headers.Get("X-Test-Staff"));
      o.role = req.headers.Get("X-Test-Role");
      o.ctx = req.ctx;
      o.ping_every = ping_every;
      o.write_timeout = write_timeout;
      res.upgrade = AcceptLiveSocket(o);
    };
    auto s = Server::Listen(std::move(opts));
    ASSERT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
    thread = std::thread([this] { (void)server->Serve(); });
  }
  // A failed Start leaves server null and the thread unstarted, hence the two checks. Shutdown
  // goes first because join can return only after Serve has.
  ~LiveServer() {
    if (server) (void)server->Shutdown(Ctx::Clock::now() + 2s);
    if (thread.joinable()) thread.join();
  }

  std::unique_ptr<testws::Client> Dial(int64_t staff, const std::string& role,
                                       std::map<std::string, std::string> headers = {}) {
    // headers is this call's own copy, and the two arguments replace entries of the same name in
    // it.
    headers["X-Test-Staff"] = std::to_string(staff);
    headers["X-Test-Role"] = role;
    auto c = testws::Client::Dial(server->Port(), "/api/ws", headers);
    // A failed dial is recorded and gives null, because an ASSERT cannot be used in a function
    // that returns a value. Callers that go on to use the client check the pointer first.
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  bool WaitForCount(size_t n) {
    // Polls up to 500 times, 10 ms apart, so it gives up after about 5 seconds. The count changes
    // on the server's side, at no fixed moment after a client dials or closes.
    for (int i = 0; i < 500 && hub->Count() != n; i++) std::this_thread::sleep_for(10ms);
    return hub->Count() == n;
  }
};

// A staff of 0 aims the event at nobody in particular; 2 in the first test aims it at the doctor.
realtime::Event Ev(const char* topic, const char* kind, int64_t staff = 0) {
  realtime::Event e;
  e.topic = topic;
  e.kind = kind;
  e.staff_id = staff;
  return e;
}

TEST(LiveSocketTest, StreamsTheEventsMeantForThePersonInOrder) {
  LiveServer ls;
  ls.Start();
  auto desk = ls.Dial(1, "receptionist");
  auto doctor = ls.Dial(2, "doctor");
  ASSERT_TRUE(desk && doctor);
  // A finished handshake does not tell that the hub has the socket yet, so publishing waits until
  // both are counted.
  ASSERT_TRUE(ls.WaitForCount(2));

  Ctx ctx;
  ls.hub->Publish(ctx, Ev("billing", "bill_paid"));
  ls.hub->Publish(ctx, Ev("results", "result_ready", 2));
  ls.hub->Publish(ctx, Ev("tokens", "token_issued"));

  auto first = desk->Read(5s);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // rfind from position 0 returning 0 means "starts with". The prefix stops where the time begins,
  // as that value differs from run to run.
  EXPECT_EQ(first->rfind(R"({"topic":"billing","kind":"bill_paid","at":")", 0), 0u) << *first;
  // The desk's second message is already the token, so the result aimed at staff 2 was passed over
  // for it, with no need to wait out a timeout.
  EXPECT_NE(desk->Read(5s).value_or("").find("token_issued"), std::string::npos);
  // The doctor never sees the bill: the first message is the targeted result.
  EXPECT_NE(doctor->Read(5s).value_or("").find("result_ready"), std::string::npos);
  EXPECT_NE(doctor->Read(5s).value_or("").find("token_issued"), std::string::npos);

  desk->Close();
  EXPECT_TRUE(ls.WaitForCount(1));
}

TEST(LiveSocketTest, OriginMustMatchTheHostUnlessInDevelopment) {
  LiveServer ls;
  ls.Start();
  std::string host = "127.0.0.1:" + std::to_string(ls.server->Port());
  // Handshake is used instead of Dial because a refusal must show its status and body, and Dial
  // would give just an error.
  auto [status, body] = testws::Client::Handshake(
      ls.server->Port(), "/api/ws",
      {{"X-Test-Staff", "1"}, {"X-Test-Role", "owner"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(status, 403);
  EXPECT_NE(body.find("http://evil.example"), std::string::npos) << body;
  EXPECT_EQ(testws::Client::Handshake(ls.server->Port(), "/api/ws",
                                      {{"X-Test-Staff", "1"}, {"X-Test-Role", "owner"}, {"Origin", "null"}})
                .first,
            403);
  // The same request without an Origin is accepted, which shows that the 403s above come from that
  // header and not from the rest of the request.
  EXPECT_EQ(testws::Client::Handshake(ls.server->Port(), "/api/ws",
                                      {{"X-Test-Staff", "1"}, {"X-Test-Role", "owner"}})
                .first,
            101);

  // The scheme's case does not matter, and in the next call neither does the host's:
  // Clinic.LAN:8080 matches clinic.lan:8080.
  EXPECT_TRUE(ls.Dial(1, "owner", {{"Origin", "HTTP://127.0.0.1:" + std::to_string(ls.server->Port())}}));
  EXPECT_TRUE(ls.Dial(1, "owner", {{"Host", "Clinic.LAN:8080"}, {"Origin", "http://clinic.lan:8080"}}));
  EXPECT_TRUE(ls.Dial(1, "owner"));  // no Origin at all
  // The handler reads the flag per request, so the origin refused at the start of the test is now
  // accepted by the same running server.
  ls.dev_mode = true;
  EXPECT_TRUE(ls.Dial(1, "owner", {{"Origin", "http://evil.example"}}));
}

TEST(LiveSocketTest, PingsFindABrowserThatStoppedAnswering) {
  LiveServer ls;
  // Short times let the silent client be dropped well inside the 5 seconds that WaitForCount
  // allows.
  ls.ping_every = 100ms;
  ls.write_timeout = 200ms;
  ls.Start();
  auto silent = ls.Dial(1, "owner");  // never reads, so never answers a ping
  auto awake = ls.Dial(2, "owner");
  ASSERT_TRUE(silent && awake);
  ASSERT_TRUE(ls.WaitForCount(2));
  // Reading answers the pings; meanwhile the silent one is cut off.
  std::thread reader([&] { (void)awake->Read(1500ms); });
  bool dropped = ls.WaitForCount(1);
  std::this_thread::sleep_for(600ms);  // several more pings, all answered
  // The count is taken before the join: once the reader's 1500 ms run out, Read closes that socket
  // too and the count could fall to 0.
  size_t left = ls.hub->Count();
  reader.join();
  EXPECT_TRUE(dropped);
  EXPECT_EQ(left, 1u);
}

TEST(LiveSocketTest, ShutdownEndsEverySocket) {
  LiveServer ls;
  ls.Start();
  auto [root, cancel] = Ctx().WithCancel();
  // root is copied into the lambda by an init-capture, since a structured binding cannot be
  // captured by name before C++20.
  std::thread run([&, root = root] { ls.hub->Run(root); });
  auto a = ls.Dial(1, "nurse");
  auto b = ls.Dial(2, "lab");
  ASSERT_TRUE(ls.WaitForCount(2));
  cancel();
  // Cancelling root is what lets Run return, so this join would hang without it. The reads below
  // start after the hub has stopped.
  run.join();
  // The server closes the connection: the reads end with an error, not a
  // timeout.
  auto ra = a->Read(5s);
  ASSERT_FALSE(ra.ok());
  // Silence for 5 seconds would also be an error, so a failed read is not enough: it must be a
  // different error from the timeout.
  EXPECT_FALSE(ra.error().Is(testws::ErrTimeout));
  EXPECT_FALSE(b->Read(5s).error().Is(testws::ErrTimeout));
}

}  // namespace
}  // namespace corv::http
