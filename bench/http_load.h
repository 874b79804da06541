// What the API benchmarks share: a clinic on a test database with a
// signed-in staff member and patients (BenchClinic), the real router and
// edge served on 127.0.0.1 (ServedAPI), and a load of POSTs or GETs at it:
// clients, each on its own keep-alive connection and thread, send requests numbered
// 0..requests-1 as fast as they are answered, and the report gives the rate
// and the latency percentiles. Set-up failures end the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "http/deps.h"
#include "http/router.h"
#include "http/server.h"
#include "latency.h"
#include "service/fixture.h"

namespace corv::bench {

// A test database of engine_name ("sqlite" or "postgres", the hosted
// edition), `patients` patients and one staff member with a session.
struct BenchClinic {
  BenchClinic(const std::string& engine_name, const std::string& staff_name, const std::string& role,
              int patients, int discount_cap = 0, bool can_approve = false);

  std::unique_ptr<servicetest::TestDB> t;
  int64_t staff = 0;
  int64_t first_patient = 0;
  int patients = 0;
  std::string cookie;  // the staff member's session

  // The edition of the engine, the sign-in and billing services on a hub.
  http::Deps Deps() const;
};

// The router built from d, served on 127.0.0.1 from a thread of its own
// until destroyed (5 s grace).
class ServedAPI {
 public:
  explicit ServedAPI(http::Deps d);
  ~ServedAPI();
  int port() const { return server_->Port(); }

 private:
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

struct LoadReport {
  int requests = 0;
  int failed = 0;  // answered other than 200
  double seconds = 0;
  std::vector<double> latency_ms;  // sorted

  // The latency at fraction p (0.95 for p95); 0 without requests.
  double Percentile(double p) const;
  // "<what> per second: N" and "latency ms: p50 … p95 … p99 … max …".
  void Print(const std::string& what) const;
};

// Posts body_for(n) as JSON to path with the session cookie; the first
// three failures are printed to stderr.
LoadReport PostLoad(int port, int requests, int clients, const std::string& path, const std::string& cookie,
                    const std::function<std::string(int)>& body_for);
// GETs path_for(n) with the session cookie, in the same way.
LoadReport GetLoad(int port, int requests, int clients, const std::function<std::string(int)>& path_for,
                   const std::string& cookie);

}  // namespace corv::bench
