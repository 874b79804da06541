// The network edge with the router and the frame's middleware, served on
// 127.0.0.1 and driven over real sockets.
#include "http/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "http/client.h"
#include "http/edge_conn.h"
#include "http/middleware.h"
#include "http/multipart.h"
#include "http/reply.h"
#include "http/router.h"
#include "testkit/testkit.h"

namespace corv::http {
namespace {

using namespace std::chrono_literals;
using testhttp::Client;

// A server on a free loopback port serving a router filled by the test.
struct Served {
  // Declared before the server, so it is destroyed after it; the body_limit callback looks routes
  // up in it for as long as the server runs.
  Router router;
  std::unique_ptr<Server> server;
  std::thread thread;
  // Written by the serving thread without a lock, so read it only after that thread has been
  // joined.
  Error serve_result;

  // Register routes and middleware first, since the handler is built here. The address, handler
  // and body_limit in opts are overwritten; other settings stay as the test gave them.
  void Start(ServerOptions opts = {}) {
    // Port 0 lets the system pick a free port, which port() then reports, so tests can run side by
    // side.
    opts.addr = "127.0.0.1:0";
    opts.handler = router.Build();
    opts.body_limit = [this](std::string_view m, std::string_view p) { return router.BodyLimit(m, p); };
    auto s = Server::Listen(std::move(opts));
    ASSERT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
    thread = std::thread([this] { serve_result = server->Serve(); });
  }
  int port() const { return server->Port(); }
  // Shutdown lets Serve return so that the join can end. Both checks are needed because a test may
  // already have reset the server or joined the thread itself.
  ~Served() {
    if (server) server->Shutdown(Ctx::Clock::now() + 5s);
    if (thread.joinable()) thread.join();
  }
};

TEST(Server, ListenFailureNamesTheAddress) {
  Served a;
  a.Start();
  ServerOptions o;
  o.addr = "127.0.0.1:" + std::to_string(a.port());
  o.handler = [](Request&, Response&) {};
  auto r = Server::Listen(o);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 is a starts-with test. Only the prefix is compared, as the text after it
  // is the system's own reason and varies.
  EXPECT_EQ(r.error().message().rfind("listening on 127.0.0.1:" + std::to_string(a.port()) + ": ", 0), 0u)
      << r.error().message();
}

TEST(Server, ListenRefusesAPortOutOfRange) {
  // In turn: a number too big for an integer type, one past the highest port 65535, digits
  // followed by a letter, and no digits at all.
  for (const char* addr : {"127.0.0.1:99999999999999999999", "127.0.0.1:65536", "127.0.0.1:80a", "127.0.0.1:"}) {
    ServerOptions o;
    o.addr = addr;
    o.handler = [](Request&, Response&) {};
    auto r = Server::Listen(o);
    ASSERT_FALSE(r.ok()) << addr;
    EXPECT_EQ(r.error().message(), std::string("listening on ") + addr + ": invalid port");
  }
}

// Keeps what a logger writes, for reading from the test's thread.
struct LogLines {
  // Guards text, which server threads append to while the test reads it.
  std::mutex mu;
  std::string text;
  // The callback holds this, so a LogLines must be declared before the server that logs to it and
  // so outlive it.
  std::shared_ptr<Logger> logger = std::make_shared<Logger>([this](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    text += l;
    text += "\n";
  });
  bool Has(std::string_view s) {
    std::lock_guard<std::mutex> lock(mu);
    return text.find(s) != std::string::npos;
  }
};

TEST(Server, OversizedHeadersAre431AndTheServerGoesOn) {
  Served s;
  s.router.Root().Get("/x", [](Request&, Response& res) { WriteOK(res); });
  s.Start();
  const std::string big(70000, 'a');
  std::string many = "GET /x HTTP/1.1\r\nHost: x\r\n";
  // Each field is only 24 to 27 bytes long, but 2000 of them come to about 53 KB, so this case is
  // refused for the fields taken together and not for a long one.
  for (int i = 0; i < 2000; ++i) many += "X-F" + std::to_string(i) + ": 0123456789abcdef\r\n";
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"a long cookie", "GET /x HTTP/1.1\r\nHost: x\r\nCookie: s=" + big + "\r\n\r\n"},
      {"a long field name", "GET /x HTTP/1.1\r\nHost: x\r\n" + big + ": 1\r\n\r\n"},
      {"a long target", "GET /x?" + big + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"many fields", many + "\r\n"},
  };
  for (const auto& c : cases) {
    // Each case uses its own connection, because the server closes it after the 431. The Fetch at
    // the end opens another to show that the server still answers.
    Client bad(s.port());
    ASSERT_TRUE(bad.Send(c.request)) << c.what;
    auto r = bad.Read(false, 5000);
    EXPECT_EQ(r.status, 431) << c.what;
    EXPECT_TRUE(r.closed) << c.what;
    EXPECT_EQ(testhttp::Fetch(s.port(), "GET", "/x").status, 200) << c.what;
  }
}

TEST(Server, AFailureOnANetworkThreadClosesOnlyThatConnection) {
  LogLines log;
  Served s;
  s.router.Root().Get("/x", [](Request&, Response& res) { WriteOK(res); });
  s.router.Root().Get("/huge-header", [](Request&, Response& res) {
    // The handler itself succeeds; the failure comes later, when the edge tries to write a reply
    // with a 70000-byte header.
    res.headers.Set("X-Echo", std::string(70000, 'q'));
    WriteOK(res);
  });
  s.router.Root().Get("/bad-upgrade", [](Request&, Response& res) {
    // The upgrade callback runs after the handler has returned, so its exception is outside
    // anything the handler or its middleware could catch.
    res.upgrade = [](std::unique_ptr<RawConnection>) { throw std::runtime_error("upgrade fault"); };
  });
  ServerOptions o;
  o.network_threads = 1;  // the one thread must live on
  o.log = log.logger;
  s.Start(o);

  // Opened before the faults and used again after each one. With a single network thread it shares
  // that thread with the failing connections, so it would stall if the thread ended.
  Client kept(s.port());
  ASSERT_EQ(kept.Get("/x").status, 200);
  for (const char* path : {"/huge-header", "/bad-upgrade"}) {
    Client c(s.port());
    // Status 0 means that no reply was read before the connection closed.
    EXPECT_EQ(c.Get(path).status, 0) << path;
    EXPECT_EQ(kept.Get("/x").status, 200) << path;
    EXPECT_TRUE(kept.connected()) << path;
  }
  // The two faults are logged under different messages: the first is for /huge-header, the other
  // two checks are for /bad-upgrade and the text of its exception.
  EXPECT_TRUE(log.Has("a reply could not be written")) << log.text;
  EXPECT_TRUE(log.Has("a connection failed on a network thread")) << log.text;
  EXPECT_TRUE(log.Has("upgrade fault")) << log.text;
}

TEST(Server, ABodyMustKeepArriving) {
  Served s;
  s.router.Root().Post("/in", [](Request& req, Response& res) {
    WriteJSON(res, 200, "{\"n\":" + std::to_string(req.body.size()) + "}");
  });
  ServerOptions o;
  o.read_body_timeout = 300ms;
  s.Start(o);
  const std::string head = "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";

  Client silent(s.port());
  ASSERT_TRUE(silent.Send(head));
  // The head is complete and announces 100 bytes, so what runs out here is the body time-out and
  // not the one for headers.
  EXPECT_TRUE(silent.ServerClosed(3000));

  // A byte now and then is progress, but far below the minimum rate.
  Client trickle(s.port());
  ASSERT_TRUE(trickle.Send(head));
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // At most 60 of the 100 bytes are sent, so the body can never complete. ServerClosed(50) also
  // serves as the pause between bytes, and a failed Send counts as closed too.
  for (int i = 0; i < 60 && !closed; ++i) closed = !trickle.Send("a") || trickle.ServerClosed(50);
  EXPECT_TRUE(closed);
  // The gaps of about 50 ms are well inside the 300 ms time-out. A timer that simply restarted on
  // each byte would keep this connection open for the whole loop, about 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A body that keeps coming is read whole.
  Client steady(s.port());
  ASSERT_TRUE(steady.Send(head + std::string(50, 'a')));
  // A third of the time-out, so the pause alone must not end the request.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(steady.Send(std::string(50, 'b')));
  auto r = steady.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"n\":100}\n");
}

TEST(Server, OneAddressCannotTakeEveryConnection) {
  Served s;
  s.router.Root().Get("/api/health", [](Request&, Response& res) { WriteOK(res); });
  s.router.Root().Post("/in", [](Request&, Response& res) { WriteOK(res); });
  s.Start();  // the body time-out (10 s) outlasts the test

  // Connections that announce a body and send none, past the cap.
  std::vector<std::unique_ptr<Client>> slow;
  // Ten more than the cap. All of them stall in the body, so none gives its place back during the
  // checks.
  for (int i = 0; i < kMaxConnsPerClient + 10; ++i) {
    slow.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(slow.back()->Send("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
  }
  // Connections are counted in the order they open, so the last ten are the ones refused.
  for (int i = kMaxConnsPerClient; i < kMaxConnsPerClient + 10; ++i) {
    EXPECT_TRUE(slow[i]->ServerClosed(2000)) << i;
  }
  // The first and the last connection within the cap stay open, which checks both ends of the
  // accepted range.
  EXPECT_FALSE(slow[0]->ServerClosed(100));
  EXPECT_FALSE(slow[kMaxConnsPerClient - 1]->ServerClosed(100));
  // Even a quick request gets no reply, as the connection is refused before any request is read.
  EXPECT_EQ(testhttp::Fetch(s.port(), "GET", "/api/health").status, 0);

  // Another address is served at once.
  Client other(s.port());
  other.BindFrom("127.0.0.2");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(other.Get("/api/health").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Once they go, the address is welcome again.
  slow.clear();
  int status = 0;
  // The server learns of the closed connections in its own time, so the request is repeated, with
  // 20 ms between tries, until a place is free.
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = testhttp::Fetch(s.port(), "GET", "/api/health").status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

// Listeners of one program share the per-address cap: an address at its
// cap on one is refused on the other too.
TEST(Server, OneAddressIsCountedAcrossListeners) {
  Served plain, secure;
  ServerOptions o;
  // Each listener will hold only two connections, half of this cap. The refusals below can
  // therefore come only from a count that covers both.
  o.max_conns_per_client = 4;
  // Both Start calls get a copy of o, and the copies point to the same share.
  o.share = NewEdgeShare();
  for (Served* s : {&plain, &secure}) {
    s->router.Root().Get("/x", [](Request&, Response& res) { WriteOK(res); });
    s->Start(o);
  }
  // Kept-alive connections, each answered before the next opens.
  std::vector<std::unique_ptr<Client>> kept;
  // Waiting for each answer means the connection has been accepted and counted before the next one
  // opens, so the total is exactly four after the loop.
  for (const Served* s : {&plain, &secure, &plain, &secure}) {
    kept.push_back(std::make_unique<Client>(s->port()));
    EXPECT_EQ(kept.back()->Get("/x").status, 200);
  }
  // A fifth connection is tried on each listener in turn.
  for (const Served* s : {&plain, &secure}) {
    Client over(s->port());
    ASSERT_TRUE(over.Send(""));  // connects
    EXPECT_TRUE(over.ServerClosed(2000)) << s->port();
  }
  // Refusing the newcomers must not disturb the connections already counted.
  for (auto& c : kept) EXPECT_EQ(c->Get("/x").status, 200);

  Client other(secure.port());
  other.BindFrom("127.0.0.2");
  EXPECT_EQ(other.Get("/x").status, 200);
}

// What the bodies of all connections hold in memory is bounded: past the
// bound a body goes to a file from its first byte (small bodies too), and
// every body still reaches its handler whole.
TEST(Server, BodiesInMemoryAreBoundedAcrossConnections) {
  testkit::TempDir dir;
  Served s;
  auto sum = [](Request& req, Response& res) {
    uint64_t total = 0;
    // The sum catches bytes that were lost, swapped or mixed up between bodies even if the length
    // is right. The cast keeps bytes above 127 from counting as negative where char is signed.
    for (char c : req.Body()) total += static_cast<unsigned char>(c);
    WriteJSON(res, 200, "{\"n\":" + std::to_string(req.Body().size()) + ",\"sum\":" + std::to_string(total) + "}");
  };
  // The two limits lie on either side of the 256 KiB memory_body_limit: a /large body may outgrow
  // it, a /small one cannot.
  s.router.Root().Post("/large", sum, {.body_limit = 4 << 20});
  s.router.Root().Post("/small", sum, {.body_limit = 128 << 10});
  ServerOptions o;
  // One body may hold up to 256 KiB in memory and all of them together 1 MiB, so four bodies at
  // the full share use up the total.
  o.memory_body_limit = 256 << 10;
  o.body_memory_total = 1 << 20;
  o.body_dir = dir.path();
  s.Start(o);
  auto files = [&] {
    size_t n = 0;
    // is_regular_file gives a bool, which adds 1 for a file and 0 for anything else.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) n += e.is_regular_file();
    return n;
  };
  uint64_t most = 0;
  // Polls for about 5 s until the wanted number of files exists, and samples the server's memory
  // count on the way so that most keeps the highest value seen. It returns the last count, which a
  // failed check then prints.
  auto wait_files = [&](size_t want) {
    for (int i = 0; i < 500 && files() != want; ++i) {
      most = std::max(most, s.server->BodyBytesInMemory());
      std::this_thread::sleep_for(10ms);
    }
    most = std::max(most, s.server->BodyBytesInMemory());
    return files();
  };

  // Stalled part-way: four large bodies fill the bound at their announced
  // size within the per-body limit, and the rest wait in files.
  struct Case {
    // files_after is a running total. Of 8 large bodies, 4 take 256 KiB each and fill the 1 MiB,
    // leaving 4 in files. The 4 small ones then find no memory left, which makes 8 files.
    const char* path;
    size_t length, sent, count, files_after;
  } cases[] = {
      {"/large", 1 << 20, 100 << 10, 8, 4},
      {"/small", 100 << 10, 50 << 10, 4, 8},
  };
  struct Held {
    std::unique_ptr<Client> client;
    std::string body;
    size_t sent;
  };
  std::vector<Held> held;
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.count; ++i) {
      // Each body is filled with its own letter, 'a' to 'l' for the twelve, so bytes that ended up
      // in the wrong request would change its sum.
      Held h{std::make_unique<Client>(s.port()), std::string(c.length, static_cast<char>('a' + held.size())), c.sent};
      ASSERT_TRUE(h.client->Send(std::string("POST ") + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 std::to_string(c.length) + "\r\n\r\n" + h.body.substr(0, c.sent)));
      held.push_back(std::move(h));
    }
    EXPECT_EQ(wait_files(c.files_after), c.files_after) << c.path;
  }
  // Equality shows that the bound was really reached, and not merely respected because little was
  // held.
  EXPECT_EQ(most, uint64_t{1} << 20);

  // All the remainders are sent before any reply is read, so the bodies finish while the others
  // are still in progress.
  for (Held& h : held) ASSERT_TRUE(h.client->Send(h.body.substr(h.sent)));
  for (Held& h : held) {
    auto r = h.client->Read();
    EXPECT_EQ(r.status, 200);
    // The expected sum is the length times the letter's code: for the first body 1048576 * 97 =
    // 101711872.
    EXPECT_EQ(r.body, "{\"n\":" + std::to_string(h.body.size()) +
                          ",\"sum\":" + std::to_string(h.body.size() * static_cast<unsigned char>(h.body[0])) + "}\n");
  }
  // A file may outlast its reply for a moment, so this waits. It also goes on sampling memory for
  // the last check on most.
  EXPECT_EQ(wait_files(0), 0u);
  // The count may likewise fall only after the client has its reply, so it is polled.
  for (int i = 0; i < 500 && s.server->BodyBytesInMemory() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server->BodyBytesInMemory(), 0u);
  // Checked again because most has been sampled since, while the bodies were being completed.
  EXPECT_LE(most, uint64_t{1} << 20);
}

size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  // With an error_code a folder that does not exist yet gives an empty range instead of an
  // exception, and so counts as 0 files.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) n += e.is_regular_file();
  return n;
}

// Gives the server about 5 s to create or remove files on its own threads. The result is a fresh
// count, so compare it with want: a time-out is not reported in any other way.
size_t WaitFiles(const std::string& dir, size_t want) {
  for (int i = 0; i < 500 && FilesIn(dir) != want; ++i) std::this_thread::sleep_for(10ms);
  return FilesIn(dir);
}

// Reads the body through Body(), so that a test can compare content without caring whether it was
// held in memory or in a file.
void SumBody(Request& req, Response& res) {
  uint64_t total = 0;
  for (char c : req.Body()) total += static_cast<unsigned char>(c);
  WriteJSON(res, 200, "{\"n\":" + std::to_string(req.Body().size()) + ",\"sum\":" + std::to_string(total) + "}");
}

// The reply SumBody gives for n copies of c. For 100 times 'k', whose code is 107, it is
// {"n":100,"sum":10700} and a newline.
std::string Summed(size_t n, char c) {
  return "{\"n\":" + std::to_string(n) + ",\"sum\":" + std::to_string(n * static_cast<unsigned char>(c)) + "}\n";
}

// The text is put in without escaping, so it must hold no quotes or backslashes.
std::string RefusalBody(const char* text) { return std::string("{\"error\":\"") + text + "\"}\n"; }

// Signed in, for these tests: the cookie s=good (any other value is a
// forged or ended session).
bool GoodCookie(Request& head) { return head.Cookie("s") == "good"; }

// Bodies that go to files (memory being full) count against their client
// and all clients, anonymous ones apart from signed-in staff's: anonymous
// clients at their bounds are refused with JSON before their bodies are
// read, while staff are still served, and a forged cookie earns nothing.
// A file's bytes count until the file is gone.
TEST(Server, SpilledBodiesAreBoundedAndStaffKeepTheirOwnRoom) {
  testkit::TempDir dir;
  Served s;
  // This limit is also what a body without a length is charged, so each body held below counts 64
  // KiB, announced or chunked.
  s.router.Root().Post("/in", SumBody, {.body_limit = 64 << 10});
  ServerOptions o;
  o.body_memory_total = 64 << 10;  // one body fills it
  // At 64 KiB each, two held bodies bring a client to its 128 KiB and four bring all clients to
  // 256 KiB.
  o.spill_bytes_per_client = 128 << 10;
  o.spill_bytes_total = 256 << 10;
  o.body_dir = dir.path();
  o.signed_in = GoodCookie;
  s.Start(o);
  std::vector<std::unique_ptr<Client>> held;
  // Sends the head and one byte and then stalls, which keeps the body in progress and its room
  // taken until the client is dropped from held.
  auto hold = [&](const std::string& from, const std::string& head) {
    held.push_back(std::make_unique<Client>(s.port()));
    held.back()->BindFrom(from);
    EXPECT_TRUE(held.back()->Send(head + "x"));
  };
  const std::string announced = "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n";
  // Ends with the size line of a one-byte chunk, so the "x" that hold adds is that chunk's data.
  const std::string chunked = "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n";
  hold("127.0.0.1", announced);  // in memory
  // The first body must have taken the memory before the next one starts, or it would be left to
  // chance which of them goes to a file.
  for (int i = 0; i < 500 && s.server->BodyBytesInMemory() == 0; ++i) std::this_thread::sleep_for(10ms);
  // The whole announced 64 KiB is counted although only one byte has arrived.
  EXPECT_EQ(s.server->BodyBytesInMemory(), 64u << 10);
  hold("127.0.0.2", announced);
  hold("127.0.0.2", announced);
  EXPECT_EQ(WaitFiles(dir.path(), 2), 2u);
  // Without a length a body counts its route's limit.
  hold("127.0.0.3", chunked);
  hold("127.0.0.3", chunked);
  EXPECT_EQ(WaitFiles(dir.path(), 4), 4u);

  auto post = [&](const std::string& from, const std::string& cookie, size_t n) {
    Client c(s.port());
    c.BindFrom(from);
    testhttp::HeaderList h;
    // No Cookie header at all is sent for an empty cookie, which is the plain anonymous case.
    if (!cookie.empty()) h.push_back({"Cookie", cookie});
    return c.Do("POST", "/in", h, std::string(n, 'k'), 5000);
  };
  // The anonymous requests carry only 100 bytes, so it is the room already taken that refuses
  // them. The second address has used nothing itself and meets the total. The last cookie has
  // another pair in front, so the session must be found by name.
  struct Case {
    const char* what;
    const char* from;
    const char* cookie;
    size_t n;
    bool served;
  } cases[] = {
      {"an address at its own bound", "127.0.0.2", "", 100, false},
      {"another address, all clients at the bound", "127.0.0.4", "", 100, false},
      {"a forged session", "127.0.0.4", "s=forged", 100, false},
      {"signed-in staff", "127.0.0.2", "s=good", 60 << 10, true},
      {"signed-in staff from another address", "127.0.0.4", "a=1; s=good", 100, true},
  };
  for (const Case& c : cases) {
    auto r = post(c.from, c.cookie, c.n);
    if (c.served) {
      EXPECT_EQ(r.status, 200) << c.what;
      EXPECT_EQ(r.body, Summed(c.n, 'k')) << c.what;
    } else {
      EXPECT_EQ(r.status, 503) << c.what;
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << c.what;
      EXPECT_EQ(r.Header("Retry-After"), "60") << c.what;
      // The refusal comes from the edge, before the route's handler could have run, yet it has the
      // JSON form that handlers use for errors.
      EXPECT_EQ(r.body, RefusalBody(kBusyText)) << c.what;
      EXPECT_TRUE(r.closed) << c.what;
    }
  }

  // The stalled clients go: their files are removed and their room freed.
  held.erase(held.begin() + 1, held.end());
  // The first client is kept on purpose: it still fills the memory, so the request below needs
  // room in a file and succeeds only if that room was given back.
  EXPECT_EQ(WaitFiles(dir.path(), 0), 0u);
  auto r = post("127.0.0.4", "", 100);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Summed(100, 'k'));
}

// Under the data disk's reserve anonymous bodies are not written to files,
// small or large, while signed-in staff's are; a disk that is truly full
// refuses even those, in words, and leaves no file behind.
TEST(Server, TheDiskReserveRefusesOnlyAnonymousBodies) {
  testkit::TempDir dir;
  testkit::SmallDisk disk(dir.Join("disk"));
  // 48 MiB free of 64 MiB, clearly above the 16 MiB reserve. It is atomic because server threads
  // read it through reader while the test changes it.
  std::atomic<uint64_t> fake_free{uint64_t{48} << 20};
  DiskReserve::Reader reader;
  // Without a small disk of its own the test feeds DiskReserve invented figures. With one, reader
  // stays empty and Fill changes the real free space.
  if (!disk.mounted()) {
    reader = [&](const std::string&) -> Result<DiskUsage> { return DiskUsage{fake_free.load(), uint64_t{64} << 20}; };
  }
  Served s;
  s.router.Root().Post("/small", SumBody, {.body_limit = 32 << 10});
  s.router.Root().Post("/large", SumBody, {.body_limit = 1 << 20});
  ServerOptions o;
  o.body_memory_total = 0;  // every body goes to a file
  // Lies between the two route limits of 32 KiB and 1 MiB, so small and large bodies are tried on
  // both sides of it.
  o.memory_body_limit = 64 << 10;
  o.body_dir = disk.path() + "/incoming";
  o.signed_in = GoodCookie;
  o.reserve = std::make_shared<DiskReserve>(disk.path(), uint64_t{16} << 20, reader);
  s.Start(o);
  struct Case {
    const char* path;
    const char* cookie;
    size_t n;
    bool staff;
  } cases[] = {
      {"/small", "", 20 << 10, false},
      {"/large", "s=forged", 512 << 10, false},
      {"/small", "s=good", 20 << 10, true},
      {"/large", "s=good", 512 << 10, true},
  };
  // Uses a new connection each time, so a refusal that closes one cannot affect the next case.
  auto post = [&](const Case& c) {
    testhttp::HeaderList h;
    if (*c.cookie) h.push_back({"Cookie", c.cookie});
    return testhttp::Fetch(s.port(), "POST", c.path, h, std::string(c.n, 'd'));
  };
  // The order matters: the disk is filled for the second state and not emptied again.
  for (const char* state : {"room", "under the reserve"}) {
    if (std::string(state) != "room") {
      // 4 MiB is under the reserve but still holds the staff bodies of 20 KiB and 512 KiB, so
      // their success depends on the rule and not on a lack of space.
      if (disk.mounted()) disk.Fill(uint64_t{4} << 20);
      fake_free = uint64_t{4} << 20;
    }
    const bool low = std::string(state) != "room";
    for (const Case& c : cases) {
      auto r = post(c);
      if (!low || c.staff) {
        EXPECT_EQ(r.status, 200) << state << " " << c.path << " " << c.cookie;
        EXPECT_EQ(r.body, Summed(c.n, 'd')) << state << " " << c.path;
      } else {
        EXPECT_EQ(r.status, 503) << state << " " << c.path;
        EXPECT_EQ(r.body, RefusalBody(kDiskFullText)) << state << " " << c.path;
      }
    }
  }
  // All the checks above have run by now, with invented figures. Those cannot make a real write
  // fail, which is what the rest needs.
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of the test's own: the full disk was not tried";
  disk.Fill(0);
  // The small staff body: being signed in passes the reserve, so the refusal here comes from the
  // write itself.
  auto r = post(cases[2]);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, RefusalBody(kDiskFullText));
  // The file begun for the failed body must have been removed as well.
  EXPECT_EQ(WaitFiles(o.body_dir, 0), 0u);
}

// The reserve is a tenth of the disk, held to 1 GiB: a small disk still
// takes anonymous bodies while most of it is free, and a large one is not
// made to keep tens of gigabytes back.
TEST(Server, TheDiskReserveFitsSmallAndLargeDisks) {
  testkit::TempDir dir;
  // Changed between requests by the test and read by server threads through the reader below.
  std::atomic<uint64_t> total{0}, free{0};
  Served s;
  s.router.Root().Post("/small", SumBody, {.body_limit = 32 << 10});
  ServerOptions o;
  o.body_memory_total = 0;  // every body goes to a file
  o.body_dir = dir.Join("incoming");
  o.reserve = std::make_shared<DiskReserve>(dir.path(), kDefaultReserveCap, [&](const std::string&) {
    return Result<DiskUsage>(DiskUsage{free.load(), total.load()});
  });
  s.Start(o);
  // Decimal units, as disks are sold in, while the cap is in binary ones. One case relies on the
  // difference: 1 GB is 1000000000 bytes, just under the 1073741824 of 1 GiB.
  constexpr uint64_t MB = uint64_t{1000} * 1000, GB = 1000 * MB;
  // The free amounts sit close to each threshold. A tenth of 300 MB is 30 MB, tried with 31 and
  // 29; a tenth of 8 GB is 800 MB, tried with 900 and 700; a tenth of 1 TB would be 100 GB, so
  // there the 1 GiB cap decides.
  struct Case {
    const char* what;
    uint64_t total, free;
    bool taken;
  } cases[] = {
      {"300 MB disk, 299 MB free", 300 * MB, 299 * MB, true},
      {"300 MB disk, 31 MB free", 300 * MB, 31 * MB, true},
      {"300 MB disk, 29 MB free", 300 * MB, 29 * MB, false},
      {"1 TB disk, 2 GB free", 1000 * GB, 2 * GB, true},
      {"1 TB disk, 1 GB free (under 1 GiB)", 1000 * GB, 1 * GB, false},
      {"8 GB disk, 900 MB free", 8 * GB, 900 * MB, true},
      {"8 GB disk, 700 MB free", 8 * GB, 700 * MB, false},
  };
  for (const Case& c : cases) {
    // Both figures are set before the request, which must be judged by them and not by those of
    // the previous case.
    total = c.total;
    free = c.free;
    auto r = testhttp::Fetch(s.port(), "POST", "/small", {}, std::string(20 << 10, 'd'));
    if (c.taken) {
      EXPECT_EQ(r.status, 200) << c.what;
      EXPECT_EQ(r.body, Summed(20 << 10, 'd')) << c.what;
    } else {
      EXPECT_EQ(r.status, 503) << c.what;
      EXPECT_EQ(r.body, RefusalBody(kDiskFullText)) << c.what;
    }
  }
}

// A multipart form whose plain field passes its limit is refused while it
// arrives: the handler answers in its own words before the rest is sent,
// and the rest is never kept. A form within its limits is read as before.
TEST(Server, AFormFieldPastItsLimitEndsTheRequestAsItArrives) {
  testkit::TempDir dir;
  Served s;
  s.router.Root().Post("/form", [](Request& req, Response& res) {
    auto form = ParseMultipartForm(req);
    // A field over its limit shows up here as a failed parse, so the handler picks the status and
    // the words.
    if (!form.ok()) return WriteError(res, 400, "That upload could not be read.");
    const FormFile* f = form->File("file");
    WriteJSON(res, 200, "{\"note\":" + std::to_string(form->Value("note").size()) +
                            ",\"file\":" + std::to_string(f ? f->content.size() : 0) + "}");
  }, {.body_limit = 64 << 20});
  ServerOptions o;
  o.memory_body_limit = 256 << 10;
  o.body_dir = dir.path();
  s.Start(o);
  const std::string type = "Content-Type: multipart/form-data; boundary=z\r\n";
  // No filename, which makes this a plain field; the file part further down has one.
  const std::string field = "--z\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n";

  Client big(s.port());
  // Announces 32 MiB, within the route's 64 MiB, but sends only 2 MiB of the field and then waits.
  // Any reply at all shows that the server did not wait for the rest, and the body's size cannot
  // be the reason for it.
  ASSERT_TRUE(big.Send("POST /form HTTP/1.1\r\nHost: x\r\n" + type + "Content-Length: 33554432\r\n\r\n" + field +
                       std::string(2 << 20, 'v')));
  auto r = big.Read(false, 5000);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"That upload could not be read.\"}\n");
  EXPECT_TRUE(r.closed);
  // Nothing of the refused form may stay behind in the body folder.
  EXPECT_EQ(WaitFiles(dir.path(), 0), 0u);

  // At 3 MiB this part is larger than the field refused above, yet it is accepted because it is a
  // file. It also takes the body past the 256 KiB memory limit.
  const std::string file = "--z\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
                           std::string(3 << 20, 'f') + "\r\n";
  const std::string body = field + "short\r\n" + file + "--z--\r\n";
  auto ok = testhttp::Fetch(s.port(), "POST", "/form", {{"Content-Type", "multipart/form-data; boundary=z"}}, body);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"note\":5,\"file\":" + std::to_string(3 << 20) + "}\n");
}

// While bodies flood in and go to files, another address's health check is
// answered at once: the files are written away from the network threads.
TEST(Server, HealthIsAnsweredWhileBodiesFlood) {
  testkit::TempDir dir;
  Served s;
  s.router.Root().Get("/api/health", [](Request&, Response& res) { WriteOK(res); });
  s.router.Root().Post("/in", [](Request& req, Response& res) {
    WriteJSON(res, 200, "{\"n\":" + std::to_string(req.Body().size()) + "}");
  }, {.body_limit = 1 << 20});
  ServerOptions o;
  o.body_memory_total = 1 << 20;
  o.spill_bytes_per_client = 0;
  // 1 GiB leaves ample room for the at most 12 bodies of 1 MiB under way at once, so the total
  // bound does not cut the flood short.
  o.spill_bytes_total = uint64_t{1} << 30;
  o.body_dir = dir.path();
  s.Start(o);
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<std::thread> flood;
  const std::string body(1 << 20, 'b');
  for (int t = 0; t < 8; ++t) {
    flood.emplace_back([&, t] {
      Client c(s.port());
      c.BindFrom("127.0.0." + std::to_string(10 + t));
      // Ends after 30 bodies or as soon as stop is set, which is checked only between requests.
      for (int i = 0; i < 30 && !stop; ++i) {
        if (c.Do("POST", "/in", {}, body, 5000).status == 200) ++served;
      }
    });
  }
  std::vector<std::unique_ptr<Client>> stalled;  // keep memory full
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<Client>(s.port()));
    // An address apart from those of the flood and of the health check, so these connections count
    // against neither.
    stalled.back()->BindFrom("127.0.0.9");
    ASSERT_TRUE(stalled.back()->Send("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\nx"));
  }
  // The slowest health check decides the test; an average could hide a single long stall.
  auto worst = std::chrono::steady_clock::duration::zero();
  Client health(s.port());
  health.BindFrom("127.0.0.2");
  const auto end = std::chrono::steady_clock::now() + 3s;
  int answered = 0;
  while (std::chrono::steady_clock::now() < end) {
    const auto start = std::chrono::steady_clock::now();
    answered += health.Get("/api/health").status == 200;
    // Times the request alone, before the 20 ms pause that follows.
    worst = std::max(worst, std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(20ms);
  }
  // Set before joining, so the threads finish their current request and do not run through all 30.
  stop = true;
  for (auto& t : flood) t.join();
  // Pauses of 20 ms allow at most 150 checks in 3 s. More than 20 leaves room for a slow machine
  // but not for a health route that mostly stalls.
  EXPECT_GT(answered, 20);
  // Makes sure bodies really were being taken in meanwhile; without a flood the timing would prove
  // nothing.
  EXPECT_GT(served.load(), 0);
  EXPECT_LT(worst, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
}

TEST(Server, ABrokenChunkedBodyIs400) {
  Served s;
  s.router.Root().Post("/in", [](Request&, Response& res) { WriteOK(res); });
  s.Start();
  const std::string head = "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The first body has a chunk size that is not hexadecimal. The second has a valid chunk of 3
  // bytes, but XY stands where the line end after it belongs.
  for (const char* body : {"zz\r\nabc\r\n0\r\n\r\n", "3\r\nabcXY0\r\n\r\n"}) {
    Client c(s.port());
    ASSERT_TRUE(c.Send(head + body));
    auto r = c.Read(false, 5000);
    EXPECT_EQ(r.status, 400) << body;
    // Plain text and not JSON: the edge answers this by itself, without the handler.
    EXPECT_EQ(r.body, "400 Bad Request") << body;
    EXPECT_TRUE(r.closed) << body;
  }
}

TEST(Server, ATooLargeBodyIsDrainedSoTheClientReadsThe413) {
  Served s;
  s.router.Root().Post(
      "/in",
      [](Request& req, Response& res) {
        // The handler still runs for a body over the limit and learns of it from this flag, so
        // each route can word its own refusal.
        if (req.body_too_large) return WriteError(res, 413, "That file is too large.");
        WriteOK(res);
      },
      {.body_limit = 64 << 10});
  s.Start();
  // 3 MiB over the limit: too much to be accepted, but little enough to be read and thrown away.
  const std::string body((64 << 10) + (3 << 20), 'x');

  // Sent whole before reading, as clients without Expect: 100-continue do,
  // through a small send buffer so that the body waits on the server.
  Client plain(s.port());
  // Closing a TCP connection with unread data can reset it, and the reset can destroy the 413
  // before the client reads it. The small buffer makes that likely to show if the body is not
  // drained.
  plain.SendBuffer(32 << 10);
  auto r = plain.Do("POST", "/in", {}, body);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"error\":\"That file is too large.\"}\n");
  EXPECT_TRUE(r.closed);

  std::string chunked = "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Cuts the body into 49 chunks of 64 KiB, each with the size line "10000" in hexadecimal.
  for (size_t at = 0; at < body.size(); at += 1 << 16) {
    std::string piece = body.substr(at, 1 << 16);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  Client ch(s.port());
  ch.SendBuffer(32 << 10);
  ASSERT_TRUE(ch.Send(chunked));
  r = ch.Read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"error\":\"That file is too large.\"}\n");

  // Asked to wait for 100 Continue, or announcing more than is ever
  // drained: answered at once, before any body is sent.
  for (const std::string& fields : {std::string("Content-Length: 100000\r\nExpect: 100-continue"),
                                    "Content-Length: " + std::to_string((64 << 10) + kDrainLimit + 1)}) {
    Client early(s.port());
    // Only the head is sent. The first length, 100000, is over the 65536 limit and asks before
    // sending; the second is one byte more than the limit and kDrainLimit together.
    ASSERT_TRUE(early.Send("POST /in HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n\r\n"));
    auto e = early.Read(false, 5000);
    EXPECT_EQ(e.status, 413) << fields;
    EXPECT_TRUE(e.closed) << fields;
  }
}

TEST(Server, KeepsTheConnectionAcrossRequestsAndAfterAPanic) {
  Served s;
  std::mutex mu;
  std::string lines;
  s.router.Use(Recover(std::make_shared<Logger>([&](std::string_view l) {
    // The logger is called on a server thread while the test reads lines.
    std::lock_guard<std::mutex> lock(mu);
    lines += std::string(l) + "\n";
  })));
  auto api = s.router.Mount("/api");
  api.Get("/ok",
          [](Request& req, Response& res) { WriteJSON(res, 200, "{\"peer\":\"" + req.remote_addr + "\"}"); });
  api.Get("/boom", [](Request&, Response& res) {
    // Set before the throw to check that headers already on the response survive into the 500.
    res.headers.Set("X-Set-Before", "yes");
    throw std::runtime_error("handler fault");
  });
  s.Start();

  Client c(s.port());
  auto r1 = c.Get("/api/ok");
  EXPECT_EQ(r1.status, 200);
  // The client's port differs from run to run, so only the address and the colon are checked.
  EXPECT_NE(r1.body.find("127.0.0.1:"), std::string::npos) << r1.body;
  ASSERT_TRUE(c.connected());

  ASSERT_TRUE(c.Send("GET /api/boom HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto boom = c.Read();
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "");
  EXPECT_EQ(boom.Header("X-Set-Before"), "yes");
  // The exception was caught above the edge, so the connection is still in step and can be kept.
  EXPECT_FALSE(boom.closed);
  ASSERT_TRUE(c.connected());
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_NE(lines.find("level=ERROR msg=\"panic serving a request\" method=GET path=/api/boom "
                         "error=\"handler fault\""),
              std::string::npos)
        << lines;
  }

  // The same connection goes on.
  ASSERT_TRUE(c.Send("GET /api/ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Read().status, 200);
}

TEST(Server, UpgradeRequestThatPanicsIsDroppedWithoutAReply) {
  Served s;
  s.router.Use(Recover(Logger::Discard()));
  s.router.Root().Get("/ws", [](Request&, Response&) { throw std::runtime_error("fault"); });
  s.Start();
  Client c(s.port());
  // The handler fails as in the test before, where the client got a 500. Here the upgrade fields
  // make the difference: the connection is dropped without a status.
  ASSERT_TRUE(c.Send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
  auto r = c.Read(false, 5000);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(c.ServerClosed(5000));
}

TEST(Server, GroupTimeoutAnswers504AndCancelsTheHandler) {
  Served s;
  std::promise<bool> saw_cancel;
  // Stands outside the group's Timeout, so its header must also be on the 504, which the handler
  // had no part in.
  s.router.Use([](Handler next) -> Handler {
    return [next](Request& req, Response& res) {
      res.headers.Set("X-Frame-Options", "DENY");
      next(req, res);
    };
  });
  auto slow = s.router.Mount("/api", {Timeout(300ms)});
  slow.Get("/slow", [&](Request& req, Response& res) {
    // True if the context ended and false if the full 10 s passed. Together with the Err check it
    // tells a cancelled handler from one that merely waited.
    bool done = req.ctx.WaitFor(10s);
    saw_cancel.set_value(done && req.ctx.Err().Is(ErrDeadlineExceeded));
    // Written after the 504 has gone out; the client must not see it, either now or as the reply
    // to its next request.
    WriteJSON(res, 200, "{\"late\":true}");
  });
  slow.Get("/quick", [](Request&, Response& res) { WriteOK(res); });
  s.Start();

  Client c(s.port());
  auto start = std::chrono::steady_clock::now();
  auto r = c.Get("/api/slow");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
  // Well below the handler's own 10 s wait, so the answer must have come from the time-out.
  EXPECT_LT(took, 5s);
  auto fut = saw_cancel.get_future();
  // The 504 can reach the client before the handler has woken, so its finding is awaited with a
  // limit.
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  // The late answer is dropped; the connection serves the next request.
  auto q = c.Get("/api/quick");
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.body, "{\"ok\":true}\n");
}

// A handler that must act only once its answer has reached the client
// sends it early (Exchange::Deliver): it goes out when the client still
// waits, and not after the time-out's answer or once the client has gone.
TEST(Server, DeliverSendsTheAnswerOnlyToAClientThatWaits) {
  Served s;
  std::promise<std::pair<bool, bool>> seen;  // Waiting before, Deliver
  auto api = s.router.Mount("/api", {Timeout(300ms)});
  auto deliver = [&](Request& req, Response& res) {
    const bool waiting = req.exchange->Waiting();
    WriteJSON(res, 200, "{\"early\":true}");
    const bool delivered = req.exchange->Deliver(res);
    seen.set_value({waiting, delivered});
    // Written after Deliver in every case, and no client may receive it: /now still expects the
    // 200, and the others have had a 504 or have left.
    WriteJSON(res, 500, "{\"late\":true}");
  };
  api.Get("/now", deliver);
  api.Get("/late", [&](Request& req, Response& res) {
    // Twice the group's time-out, so the 504 has been sent before Deliver is tried.
    std::this_thread::sleep_for(600ms);
    deliver(req, res);
  });
  api.Get("/gone", [&](Request& req, Response& res) {
    // Polls until the exchange no longer waits, for at most about 5 s, as the handler is not told
    // at once that the client has closed.
    for (int i = 0; i < 250 && req.exchange->Waiting(); ++i) std::this_thread::sleep_for(20ms);
    deliver(req, res);
  });
  api.Get("/quick", [](Request&, Response& res) { WriteOK(res); });
  s.Start();

  struct {
    const char* path;
    bool leaves;  // the client closes its connection once the request is sent
    int status;
    bool waiting, delivered;
  } cases[] = {
      {"/api/now", false, 200, true, true},
      {"/api/late", false, 504, false, false},
      {"/api/gone", true, 0, false, false},
  };
  for (const auto& k : cases) {
    // A promise can be set only once, so each case needs a new one. The wait at the end of the
    // loop keeps it from being replaced while a handler still uses it.
    seen = {};
    Client c(s.port());
    ASSERT_TRUE(c.Send(std::string("GET ") + k.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    if (k.leaves) {
      // Gives the request time to reach the handler, so that the client leaves during the work and
      // not before it.
      std::this_thread::sleep_for(100ms);
      c.Close();
    } else {
      auto r = c.Read(false, 5000);
      EXPECT_EQ(r.status, k.status) << k.path;
      if (k.status == 200) EXPECT_EQ(r.body, "{\"early\":true}\n");
      // The connection serves the next request.
      EXPECT_EQ(c.Get("/api/quick").status, 200) << k.path;
    }
    auto got = seen.get_future();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << k.path;
    const auto [waiting, delivered] = got.get();
    EXPECT_EQ(waiting, k.waiting) << k.path;
    EXPECT_EQ(delivered, k.delivered) << k.path;
  }
}

TEST(Server, BodyLimitPerRoute) {
  Served s;
  auto api = s.router.Mount("/api");
  auto echo = [](Request& req, Response& res) {
    if (req.body_too_large) return WriteError(res, 400, "That could not be read.");
    WriteJSON(res, 200, "{\"n\":" + std::to_string(req.body.size()) + "}");
  };
  // Given no limit of its own, so the default of 1 MiB applies.
  api.Post("/small", echo);
  api.Post("/big", echo, {.body_limit = 4 << 20});
  s.Start();

  // Exactly the default limit, which must still be accepted; one byte more is refused below.
  const std::string exact(1 << 20, 'x');
  auto r = testhttp::Fetch(s.port(), "POST", "/api/small", {}, exact);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"n\":1048576}\n");

  Client c(s.port());
  auto over = c.Do("POST", "/api/small", {}, exact + "x");
  EXPECT_EQ(over.status, 400);
  EXPECT_TRUE(over.closed);

  // Chunked bodies are held to the same limit.
  Client ch(s.port());
  std::string chunked = "POST /api/small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  // A single chunk of 1048577 bytes, "100001" in hexadecimal. There is no Content-Length to judge
  // by, so the bytes themselves have to be counted.
  std::snprintf(size, sizeof size, "%zx\r\n", exact.size() + 1);
  chunked += size + exact + "x\r\n0\r\n\r\n";
  ASSERT_TRUE(ch.Send(chunked));
  EXPECT_EQ(ch.Read().status, 400);

  // 3 MiB is over the default but under this route's 4 MiB, so it passes only if the route's own
  // limit is used.
  auto big = testhttp::Fetch(s.port(), "POST", "/api/big", {}, std::string(3 << 20, 'y'));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, "{\"n\":3145728}\n");
}

TEST(Server, HeadRepliesCarryNoBodyAndBadRequestsAre400) {
  Served s;
  s.router.NotFound([](Request&, Response& res) {
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
    res.body = "<html>page</html>";
  });
  s.Start();
  Client c(s.port());
  auto h = c.Do("HEAD", "/desk");
  EXPECT_EQ(h.status, 200);
  // The length of the page a GET would return, 17 bytes. If those bytes were sent as well, the
  // client would take them for the start of the next reply.
  EXPECT_EQ(h.Header("Content-Length"), "17");
  EXPECT_EQ(h.body, "");
  // The connection is still in step: the next reply is whole.
  auto g = c.Get("/desk");
  EXPECT_EQ(g.body, "<html>page</html>");

  Client bad(s.port());
  // "%zz" is not a valid percent escape, so the target cannot be decoded and the catch-all page is
  // not served for it.
  ASSERT_TRUE(bad.Send("GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = bad.Read();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.closed);
}

TEST(Server, HeaderTimeoutAndIdleTimeoutCloseTheConnection) {
  Served s;
  s.router.Root().Get("/x", [](Request&, Response& res) { WriteOK(res); });
  ServerOptions o;
  // Shorter than the idle time-out; each of the two clients below runs into a different one.
  o.read_header_timeout = 300ms;
  o.idle_timeout = 600ms;
  s.Start(o);

  Client partial(s.port());
  // The head breaks off inside a field, so the server is still waiting for headers.
  ASSERT_TRUE(partial.Send("GET /x HTTP/1.1\r\nHost:"));
  EXPECT_TRUE(partial.ServerClosed(5000));

  Client idle(s.port());
  // After a complete reply nothing is pending, so only the idle time-out can close this
  // connection.
  EXPECT_EQ(idle.Get("/x").status, 200);
  EXPECT_TRUE(idle.ServerClosed(5000));
}

TEST(Server, ShutdownLetsARequestInProgressFinish) {
  Served s;
  std::promise<void> entered;
  s.router.Root().Get("/work", [&](Request&, Response& res) {
    // Tells the test that the handler is running; a Shutdown before that might find no request to
    // wait for.
    entered.set_value();
    std::this_thread::sleep_for(300ms);
    WriteOK(res);
  });
  s.Start();
  Client idle(s.port());
  ASSERT_TRUE(idle.Send("GET /wor"));  // a request not yet whole: closed
  // Fetch blocks until the reply arrives, so it runs on another thread while this one shuts the
  // server down.
  auto reply = std::async(std::launch::async, [&] { return testhttp::Fetch(s.port(), "GET", "/work"); });
  entered.get_future().wait();
  Error err = s.server->Shutdown(Ctx::Clock::now() + 5s);
  EXPECT_TRUE(err.ok()) << err.message();
  auto r = reply.get();
  EXPECT_EQ(r.status, 200);
  // The connection is not kept after this reply, since the server is going away.
  EXPECT_TRUE(r.closed);
  // Joined here and not left to the destructor, because serve_result may be read only once the
  // serving thread has ended.
  s.thread.join();
  EXPECT_TRUE(s.serve_result.ok());
  EXPECT_TRUE(idle.ServerClosed(2000));
  // Nothing is accepted any more.
  EXPECT_EQ(testhttp::Fetch(s.port(), "GET", "/work").status, 0);
}

TEST(Server, ShutdownGivesUpAtTheDeadlineAndCancelsTheRequest) {
  Served s;
  std::promise<void> entered;
  std::atomic<bool> cancelled{false};
  s.router.Root().Get("/stuck", [&](Request& req, Response& res) {
    entered.set_value();
    // Waits far longer than the 300 ms given to Shutdown, and turns true only if the context is
    // ended from outside.
    cancelled = req.ctx.WaitFor(20s);
    WriteOK(res);
  });
  s.Start();
  auto reply = std::async(std::launch::async, [&] { return testhttp::Fetch(s.port(), "GET", "/stuck"); });
  entered.get_future().wait();
  Error err = s.server->Shutdown(Ctx::Clock::now() + 300ms);
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded)) << err.message();
  // The client gets no reply, as its connection is cut when the deadline passes.
  EXPECT_EQ(reply.get().status, 0);
  // Must come before the check and while entered and cancelled still exist: the handler writes to
  // them by reference, and as locals declared after s they are destroyed before it.
  s.server.reset();  // joins the worker, whose context was cancelled
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace corv::http
