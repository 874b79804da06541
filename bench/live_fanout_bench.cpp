// Live-update fan-out: 1,000 open WebSockets, one event published on a
// topic every one of them receives; how long from Publish until the last
// client has read it. The server side is the real edge and socket code;
// the clients run in this process on their own threads.
//
//   live_fanout_bench [clients=1000] [rounds=50]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>  // before Boost.Asio under C++20
#include <vector>

#include "http/live_socket.h"
#include "http/server.h"
#include "realtime/hub.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

// The tally shared by the reader threads and main. mu guards received and last; once received
// reaches the number of clients, last is when the final one got the event.
struct Fanout {
  std::mutex mu;
  std::condition_variable cv;
  int received = 0;
  Clock::time_point last;
};

// Held by shared_ptr, since a pending read needs the stream and buffer to stay in place until it
// completes.
struct Conn {
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
  explicit Conn(asio::io_context& ioc) : ws(ioc) {}
};

// Each finished read starts the next, so a client has one read outstanding. The handler keeps c
// alive but only refers to f, which must outlast the client threads. An error ends the loop for
// that client, and the next round then times out.
void ReadLoop(const std::shared_ptr<Conn>& c, Fanout& f) {
  c->ws.async_read(c->buf, [c, &f](const boost::system::error_code& ec, size_t) {
    if (ec) return;
    // Reads append to the buffer, so without this it would grow with every event.
    c->buf.consume(c->buf.size());
    {
      // Taking the time under the lock keeps last from being overwritten by an earlier reading.
      std::lock_guard<std::mutex> lock(f.mu);
      f.received++;
      f.last = Clock::now();
    }
    f.cv.notify_all();
    ReadLoop(c, f);
  });
}

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 50;

  // Both ends of each connection are in this process, so 1,000 clients need over 2,000
  // descriptors; the soft limit is raised to the hard one.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  auto hub = std::make_shared<corv::realtime::Hub>(corv::Logger::Discard());
  // Atomic, so handlers running at once still give each socket a different staff id.
  std::atomic<int64_t> next_staff{1};
  corv::http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.network_threads = 2;
  opts.handler = [&](corv::http::Request& req, corv::http::Response& res) {
    corv::http::LiveSocketOptions o;
    o.hub = hub;
    o.staff_id = next_staff++;
    o.role = "owner";
    o.ctx = req.ctx;
    res.upgrade = corv::http::AcceptLiveSocket(o);
  };
  auto server = corv::http::Server::Listen(opts);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  int port = (*server)->Port();
  std::thread serving([&] { (void)(*server)->Serve(); });

  // The clients: one io_context on two threads of their own.
  asio::io_context ioc;
  std::vector<std::shared_ptr<Conn>> conns;
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  // Connections are made one after another, so connect_ms is the total for all of them.
  auto t_connect = Clock::now();
  for (int i = 0; i < clients; i++) {
    auto c = std::make_shared<Conn>(ioc);
    beast::get_lowest_layer(c->ws).socket().connect(ep);
    c->ws.handshake("127.0.0.1:" + std::to_string(port), "/api/ws");
    conns.push_back(c);
  }
  // A client's handshake can finish before the hub has counted its socket; publishing earlier
  // could miss some.
  while (hub->Count() < static_cast<size_t>(clients))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - t_connect).count();

  Fanout f;
  // Queued before the client threads run, so every client is already due to read when the first
  // event goes out.
  for (auto& c : conns) ReadLoop(c, f);
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> client_threads;
  for (int i = 0; i < 2; i++) client_threads.emplace_back([&] { ioc.run(); });

  std::vector<double> ms;
  corv::Ctx ctx;
  // One round more than asked: 50 gives 51, and round 0 is not recorded.
  for (int r = 0; r < rounds + 1; r++) {
    {
      std::lock_guard<std::mutex> lock(f.mu);
      // Reset before Publish, or early arrivals would be wiped. The previous round ended with all
      // clients counted, so none of its reads are still due.
      f.received = 0;
    }
    corv::realtime::Event e;
    e.topic = "tokens";
    e.kind = "token_issued";
    e.payload = "{\"id\":" + std::to_string(r) + ",\"day\":\"2026-03-05\"}";
    auto t0 = Clock::now();
    hub->Publish(ctx, e);
    std::unique_lock<std::mutex> lock(f.mu);
    // The condition is tested before sleeping, so events read before this point still count.
    if (!f.cv.wait_for(lock, std::chrono::seconds(10), [&] { return f.received == clients; })) {
      std::fprintf(stderr, "round %d: only %d of %d clients received the event\n", r, f.received, clients);
      return 1;
    }
    if (r > 0)
      ms.push_back(std::chrono::duration<double, std::milli>(f.last - t0).count());  // first is warm-up
  }
  std::sort(ms.begin(), ms.end());
  // With 50 rounds, 0.5 picks index 25 and 0.9 index 45 of the sorted times.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("live fan-out: %d clients connected in %.0f ms\n", clients, connect_ms);
  std::printf("publish -> last client has the event, %d rounds: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
              rounds, at(0.5), at(0.9), ms.back());

  guard.reset();
  // The reads still pending would otherwise keep run() going and block the joins.
  ioc.stop();
  for (auto& t : client_threads) t.join();
  // Closed only after the joins, when no other thread uses the sockets.
  for (auto& c : conns) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(c->ws).socket().close(ignored);
  }
  (void)(*server)->Shutdown(Clock::now() + std::chrono::seconds(2));
  serving.join();
  return 0;
}
