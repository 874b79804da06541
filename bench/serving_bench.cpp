// Requests per second and latency of GET /api/health through the whole
// frame (edge, root middleware, public group, database ping), with 64
// concurrent keep-alive connections over loopback.
//
//   serving_bench [seconds=5] [connections=64] [path=/api/health]
//
// (Another path, such as /desk for the web client's notice, compares the
// frame without the database; any complete reply counts then.)
//
// The assembled application serves a fresh clinic-edition data folder on
// 127.0.0.1 with the rate limits off (otherwise one address is refused
// after 60 requests). Every connection sends its next request as soon as
// the reply is in; the run stops by itself after the given time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"

namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads one whole reply; false when the connection
// failed or the status was not 200.
bool RoundTrip(int fd, const std::string& req, std::string& buf, bool want_ok) {
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  buf.clear();
  size_t head_end = std::string::npos, need = 0;
  char tmp[8192];
  while (true) {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    if (head_end == std::string::npos) {
      head_end = buf.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > head_end) return false;
      need = head_end + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
    }
    if (buf.size() >= need) return !want_ok || buf.compare(9, 3, "200") == 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int conns = argc > 2 ? std::atoi(argv[2]) : 64;
  const std::string path = argc > 3 ? argv[3] : "/api/health";
  const bool want_ok = path == "/api/health";

  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("corv-serving-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  corv::config::Config cfg;
  cfg.addr = "127.0.0.1:0";
  cfg.tls_addr = "off";
  cfg.data_dir = dir.string();
  cfg.rate_limit_off = true;
  std::string port_line;
  auto logger = std::make_shared<corv::Logger>([&](std::string_view line) {
    if (line.find("reachable from the clinic network") != std::string_view::npos) port_line = line;
  });
  auto app = corv::app::App::New(corv::Ctx(), logger, cfg, nullptr);
  if (!app.ok()) {
    std::fprintf(stderr, "building the application: %s\n", app.error().message().c_str());
    return 1;
  }
  auto [ctx, stop] = corv::Ctx().WithCancel();
  std::thread serving([&, c = ctx] { (void)(*app)->Serve(c); });
  int port = 0;
  for (int i = 0; i < 2000 && port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    size_t at = port_line.rfind(':');
    if (at != std::string::npos) port = std::atoi(port_line.c_str() + at + 1);
  }
  if (port == 0) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }

  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<bool> go{false};
  std::atomic<int64_t> failures{0};
  std::vector<std::vector<double>> lat(conns);
  std::vector<std::thread> clients;
  const auto deadline_of = [&] { return Clock::now() + std::chrono::seconds(seconds); };
  Clock::time_point start, end;
  for (int c = 0; c < conns; ++c) {
    clients.emplace_back([&, c] {
      int fd = Connect(port);
      std::string buf;
      while (!go) std::this_thread::yield();
      const auto until = end;
      while (fd >= 0 && Clock::now() < until) {
        auto t0 = Clock::now();
        if (!RoundTrip(fd, req, buf, want_ok)) {
          ++failures;
          close(fd);
          fd = Connect(port);
          continue;
        }
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      if (fd >= 0) close(fd);
    });
  }
  start = Clock::now();
  end = deadline_of();
  go = true;
  for (auto& t : clients) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))];
  };
  std::printf("GET %s, %d connections, %.1f s\n", path.c_str(), conns, elapsed);
  std::printf("requests: %zu  failures: %lld\n", all.size(), static_cast<long long>(failures.load()));
  std::printf("requests/s: %.0f\n", all.size() / elapsed);
  std::printf("latency us: p50 %.0f  p90 %.0f  p99 %.0f  max %.0f\n", pct(0.50), pct(0.90), pct(0.99),
              all.empty() ? 0.0 : all.back());

  stop();
  serving.join();
  (*app)->Close();
  fs::remove_all(dir);
  return 0;
}
