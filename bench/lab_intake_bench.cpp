// Analyser intake from socket to filed run: 8 analysers (4 speaking ASTM,
// 4 HL7) each send result messages of one sample with 20 values over their
// own TCP connection on 127.0.0.1, waiting for each acknowledgement as an
// analyser does; the real listeners hand every message to the Analysers
// service, which files it as a run with its values and looks for its
// sample. Measured from the first byte sent until every run is in the
// database.
//
//   lab_intake_bench [sqlite|postgres] [messages per analyser=500]
//
// PostgreSQL takes its addresses from CORV_TEST_PG_* (scripts/pg-test-cluster
// start). Prints runs (and values) filed per second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "analyser/testframes.h"
#include "base/log.h"
#include "service/fixture.h"
#include "service/lab/analysers.h"
#include "testkit/testkit.h"

using namespace corv;
using analyser::testframes::Frame;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kAnalysers = 8;
const char* const kCodes[] = {"WBC",  "RBC", "HGB",  "HCT", "MCV", "MCH", "MCHC", "PLT", "NEUT", "LYMPH",
                              "MONO", "EOS", "BASO", "RDW", "MPV", "PCT", "PDW",  "GLU", "UREA", "CREA"};

void Fail(const std::string& what) {
  std::fprintf(stderr, "lab_intake_bench: %s\n", what.c_str());
  std::exit(1);
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("cannot connect");
  // Each frame goes out at once, as an analyser's serial-to-network bridge
  // sends it, rather than waiting on the previous frame's TCP ack.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void Send(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) Fail("send failed");
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the byte that ends an acknowledgement.
void Await(int fd, char last) {
  char c = 0;
  do {
    if (::recv(fd, &c, 1, 0) != 1) Fail("the listener closed");
  } while (c != last);
}

std::string Sample(int analyser, int i) { return "S-BENCH-" + std::to_string(analyser * 100000 + i); }

void SendASTM(int port, int analyser, int messages) {
  const int fd = Connect(port);
  for (int i = 0; i < messages; ++i) {
    std::vector<std::string> frames = {"H|\\^&|||BENCH", "P|1", "O|1|" + Sample(analyser, i) + "^1"};
    int k = 0;
    for (const char* code : kCodes) {
      ++k;
      frames.push_back("R|" + std::to_string(k) + "|^^^" + code + "|" + std::to_string(10 + k) +
                       ".5|g/dL|4.0-20.0|N");
    }
    frames.push_back("L|1");
    Send(fd, "\x05");
    Await(fd, '\x06');
    for (size_t f = 0; f < frames.size(); ++f) {
      Send(fd, Frame(static_cast<int>(f + 1), frames[f]));
      Await(fd, '\x06');
    }
    Send(fd, "\x04");
  }
  ::close(fd);
}

void SendHL7(int port, int analyser, int messages) {
  const int fd = Connect(port);
  for (int i = 0; i < messages; ++i) {
    std::string m = "\x0bMSH|^~\\&|LIS|LAB|||||ORU^R01|M" + std::to_string(i) + "|P|2.3.1\rOBR|1||" +
                    Sample(analyser, i) + "\r";
    int k = 0;
    for (const char* code : kCodes) {
      ++k;
      m +=
          "OBX|" + std::to_string(k) + "|NM|" + code + "||" + std::to_string(10 + k) + ".5|g/dL|4.0-20.0|N\r";
    }
    Send(fd, m + "\x1c\r");
    Await(fd, '\r');  // the acknowledgement ends with FS CR
    Await(fd, '\r');
    Await(fd, '\r');
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string engine = argc > 1 ? argv[1] : "sqlite";
  const int messages = argc > 2 ? std::atoi(argv[2]) : 500;
  const servicetest::Engine e =
      engine == "postgres" ? servicetest::Engine::kPostgres : servicetest::Engine::kSQLite;
  if (!servicetest::TestDB::Available(e)) Fail("PostgreSQL is not configured");
  servicetest::TestDB t(e);

  analyser::ListenerOptions opts;
  opts.bind_host = "127.0.0.1";
  opts.delivery_threads = kAnalysers;
  auto log = Logger::Discard();
  service::Analysers analysers(t.db, nullptr, nullptr, std::make_shared<analyser::Listeners>(log, opts), log);
  std::vector<int> ports;
  for (int a = 0; a < kAnalysers; ++a) {
    service::Analyser in;
    in.name = "Analyser " + std::to_string(a);
    in.protocol = a % 2 ? "hl7" : "astm";
    in.port = testkit::FreePort();
    in.source_address = "127.0.0.1";  // its own address: no hourly bound on its runs
    auto saved = analysers.Save(t.ctx, in);
    if (!saved.ok()) Fail(saved.error().message());
    if (!saved->listening) Fail("analyser " + std::to_string(a) + " is not listening: " + saved->error);
    ports.push_back(in.port);
  }

  const int64_t total = int64_t{kAnalysers} * messages;
  const auto started = SteadyClock::now();
  std::vector<std::thread> senders;
  for (int a = 0; a < kAnalysers; ++a) {
    senders.emplace_back([&, a] { (a % 2 ? SendHL7 : SendASTM)(ports[a], a, messages); });
  }
  for (auto& s : senders) s.join();
  int64_t filed = 0;
  while ((filed = t.Int("SELECT COUNT(*) FROM analyser_runs")) < total) {
    if (SteadyClock::now() - started > std::chrono::minutes(5))
      Fail("runs were lost: " + std::to_string(filed));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double secs = std::chrono::duration<double>(SteadyClock::now() - started).count();
  std::printf("%s: %lld runs (%lld values) from %d analysers in %.2f s: %.0f runs/s, %.0f values/s\n",
              engine.c_str(), static_cast<long long>(total), static_cast<long long>(total * 20), kAnalysers,
              secs, total / secs, total * 20 / secs);
  return 0;
}
