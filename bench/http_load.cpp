/*
 * Sets up what an HTTP benchmark needs and drives requests at it. A BenchClinic fills a test
 * database and stores a session whose cookie the requests carry; its Deps go to a ServedAPI, which
 * answers from a background thread on the port the load is then sent to. PostLoad and GetLoad both
 * run through Load, where client threads draw request numbers from one counter and keep separate
 * latency lists. Load merges and sorts those lists after joining the threads, and the report's
 * percentiles depend on that order.
 */
#include "http_load.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "auth/service.h"
#include "base/log.h"
#include "http/client.h"
#include "http/routes.h"
#include "realtime/hub.h"
#include "service/billing/billing.h"

namespace corv::bench {

using SteadyClock = std::chrono::steady_clock;

BenchClinic::BenchClinic(const std::string& engine_name, const std::string& staff_name,
                         const std::string& role, int patient_count, int discount_cap, bool can_approve)
    : patients(patient_count) {
  // Anything other than "postgres" selects SQLite, a misspelt name included.
  const auto engine =
      engine_name == "postgres" ? servicetest::Engine::kPostgres : servicetest::Engine::kSQLite;
  if (!servicetest::TestDB::Available(engine)) {
    std::fprintf(stderr, "PostgreSQL is not configured (CORV_TEST_PG_*)\n");
    std::exit(1);
  }
  t = std::make_unique<servicetest::TestDB>(engine);
  staff = t->AddStaff(staff_name, role, discount_cap, can_approve);
  for (int i = 0; i < patients; ++i) {
    // Only the first id is kept: benchmarks reach the others as first_patient + i, which counts on
    // ids being handed out in sequence.
    const int64_t id = t->AddPatient("Patient " + std::to_string(i));
    if (i == 0) first_patient = id;
  }
  const std::string token = "bench-session";
  // The row holds the token's digest while the cookie carries the token itself. The session lasts
  // two hours, which bounds a signed-in run.
  t->Exec("INSERT INTO sessions (token, staff_id, expires_at) VALUES (?, ?, ?)",
          {auth::TokenDigest(token), staff, store::SQLTime(Clock::System().Now() + std::chrono::hours(2))});
  cookie = "corvantile_session=" + token;
}

http::Deps BenchClinic::Deps() const {
  auto hub = std::make_shared<realtime::Hub>(Logger::Discard(),
                                             [](const Ctx& c) { return store::ClinicFrom(c).value_or(0); });
  // Services left unset here, such as reads or printing, are for the benchmark to add before it
  // builds the server.
  http::Deps d;
  d.config.edition =
      t->engine() == servicetest::Engine::kPostgres ? config::Edition::Saas : config::Edition::Offline;
  d.db = t->db;
  d.auth = std::make_shared<auth::Service>(t->db, Logger::Discard());
  d.hub = hub;
  d.billing = std::make_shared<service::Billing>(t->db, hub);
  d.logger = Logger::Discard();
  return d;
}

ServedAPI::ServedAPI(http::Deps d) : router_(http::NewRouter(std::move(d))) {
  http::ServerOptions opts;
  // Port 0 lets the system pick a free port, which port() reports afterwards.
  opts.addr = "127.0.0.1:0";
  opts.handler = router_->Build();
  // The lambda holds its own reference to the router, so the limits stay readable for as long as
  // the server keeps the callback.
  opts.body_limit = [r = router_](std::string_view m, std::string_view p) { return r->BodyLimit(m, p); };
  auto listened = http::Server::Listen(std::move(opts));
  if (!listened.ok()) {
    std::fprintf(stderr, "listening: %s\n", listened.error().message().c_str());
    std::exit(1);
  }
  server_ = std::move(*listened);
  // Started last, because the thread reaches server_ through this.
  thread_ = std::thread([this] { (void)server_->Serve(); });
}

ServedAPI::~ServedAPI() {
  (void)server_->Shutdown(Ctx::Clock::now() + std::chrono::seconds(5));
  // Shutdown has to come first, as this waits for Serve to return.
  thread_.join();
}

double LoadReport::Percentile(double p) const {
  if (latency_ms.empty()) return 0.0;
  // With 200 samples p = 0.50 gives index 100, the 101st smallest; p = 1 would give 200, which min
  // holds to 199.
  return latency_ms[std::min(latency_ms.size() - 1, size_t(p * latency_ms.size()))];
}

void LoadReport::Print(const std::string& what) const {
  std::printf("%s per second: %.0f\n", what.c_str(), seconds > 0 ? requests / seconds : 0.0);
  std::printf("latency ms: p50 %.2f  p95 %.2f  p99 %.2f  max %.2f\n", Percentile(0.50), Percentile(0.95),
              Percentile(0.99), latency_ms.empty() ? 0.0 : latency_ms.back());
}

namespace {

// Sends method to path_for(n) (with body_for(n) as JSON when given) for n
// in 0..requests-1 from clients keep-alive connections.
LoadReport Load(int port, int requests, int clients, const std::string& method,
                const std::function<std::string(int)>& path_for, const std::string& cookie,
                const std::function<std::string(int)>& body_for) {
  // Each client stops at its first number past the end, so 10 requests from 4 clients leave the
  // counter at 14.
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  // One list per client, sized before the threads start, lets them record without a lock.
  std::vector<std::vector<double>> latencies(clients);
  auto started = SteadyClock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      testhttp::Client client(port);
      for (int n = next++; n < requests; n = next++) {
        // The time includes building the path and body. Both callbacks run on several client
        // threads at once, so they must allow that.
        auto t0 = SteadyClock::now();
        // GetLoad passes nullptr, which makes body_for false and sends neither a body nor a
        // content type.
        auto reply = body_for
                         ? client.Do(method, path_for(n),
                                     {{"Cookie", cookie}, {"Content-Type", "application/json"}}, body_for(n))
                         : client.Do(method, path_for(n), {{"Cookie", cookie}}, "");
        latencies[c].push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
        if (reply.status != 200) {
          if (failed++ < 3) std::fprintf(stderr, "request %d: %d %s\n", n, reply.status, reply.body.c_str());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  LoadReport out;
  out.requests = requests;
  out.failed = failed.load();
  // Taken after the joins, so it spans thread start, connection set-up and the slowest client.
  out.seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  for (auto& l : latencies) out.latency_ms.insert(out.latency_ms.end(), l.begin(), l.end());
  std::sort(out.latency_ms.begin(), out.latency_ms.end());
  return out;
}

}  // namespace

LoadReport PostLoad(int port, int requests, int clients, const std::string& path, const std::string& cookie,
                    const std::function<std::string(int)>& body_for) {
  return Load(
      port, requests, clients, "POST", [&](int) { return path; }, cookie, body_for);
}

LoadReport GetLoad(int port, int requests, int clients, const std::function<std::string(int)>& path_for,
                   const std::string& cookie) {
  return Load(port, requests, clients, "GET", path_for, cookie, nullptr);
}

}  // namespace corv::bench
