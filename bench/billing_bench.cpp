// Raising bills through the HTTP API: 16 clients, each on its own
// keep-alive connection, post bills of five lines (a consultation, a lab
// test, a nurse's procedure, a medicine and a custom charge) to
// POST /api/billing/invoices as fast as they are answered. The database
// already holds 100,000 bills. The server is the real router and edge on
// 127.0.0.1; the clients run in this process on their own threads.
//
//   billing_bench [sqlite|postgres] [bills=4000] [clients=16] [prefill=100000]
//
// PostgreSQL takes its addresses from CORV_TEST_PG_* (scripts/pg-test-cluster
// start) and runs as the hosted edition, each request bound to its clinic.
// Prints bills per second and the p50, p95 and p99 latency.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "auth/service.h"
#include "base/log.h"
#include "http/client.h"
#include "http/routes.h"
#include "http/server.h"
#include "realtime/hub.h"
#include "service/billing/billing.h"
#include "service/fixture.h"

using namespace corv;
using SteadyClock = std::chrono::steady_clock;

namespace {

void Must(const Error& e, const char* what) {
  if (e) {
    std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
    std::exit(1);
  }
}

// Bills already there: paid, two lines each, spread over the patients.
void Prefill(servicetest::TestDB& t, int64_t bills, int64_t first_patient, int64_t patients) {
  auto started = SteadyClock::now();
  Must(t.db->InTx(
           t.ctx,
           [&](store::Tx& tx) -> Error {
             auto r = tx.Exec(
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                 "INSERT INTO invoices (number, patient_id, status, till, subtotal_paise, discount_paise, "
                 "total_paise, tax_paise, paid_at) "
                 "SELECT 'IN-PRE' || i, ? + (i % ?), 'paid', 'reception', 45000, 0, 45000, 0, "
                 "CURRENT_TIMESTAMP FROM n",
                 {bills, first_patient, patients});
             if (!r.ok()) return r.error();
             for (const char* line :
                  {"SELECT id, 'Consultation', 'consultation', 1, 30000, 30000 FROM invoices",
                   "SELECT id, 'Injection', 'procedure', 1, 15000, 15000 FROM invoices"}) {
               r = tx.Exec(std::string("INSERT INTO invoice_items (invoice_id, description, category, qty, "
                                       "unit_price_paise, amount_paise) ") +
                           line);
               if (!r.ok()) return r.error();
             }
             return {};
           }),
       "prefilling bills");
  std::printf("prefilled %lld bills in %.1f s\n", static_cast<long long>(bills),
              std::chrono::duration<double>(SteadyClock::now() - started).count());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string engine_name = argc > 1 ? argv[1] : "sqlite";
  const int bills = argc > 2 ? std::atoi(argv[2]) : 4000;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 16;
  const int64_t prefill = argc > 4 ? std::atoll(argv[4]) : 100000;
  const auto engine =
      engine_name == "postgres" ? servicetest::Engine::kPostgres : servicetest::Engine::kSQLite;
  if (!servicetest::TestDB::Available(engine)) {
    std::fprintf(stderr, "PostgreSQL is not configured (CORV_TEST_PG_*)\n");
    return 1;
  }

  servicetest::TestDB t(engine);
  const int64_t staff = t.AddStaff("Rita", "receptionist", 10, true);
  const int patients = 2000;
  int64_t first_patient = 0;
  for (int i = 0; i < patients; ++i) {
    int64_t id = t.AddPatient("Patient " + std::to_string(i));
    if (i == 0) first_patient = id;
  }
  const int64_t consult = t.AddRateItem("B-OPC", "Consultation", "consultation", "doctor", 30000);
  const int64_t lab = t.AddRateItem("B-CBC", "CBC", "lab", "lab", 35000);
  const int64_t nurse = t.AddRateItem("B-INJ", "Injection", "procedure", "nurse", 15000);
  const int64_t medicine = t.AddMedicine("Paracetamol 500", 250, 1200);
  t.SetGSTRegistered(true);
  Prefill(t, prefill, first_patient, patients);

  const std::string token = "bench-session";
  t.Exec("INSERT INTO sessions (token, staff_id, expires_at) VALUES (?, ?, ?)",
         {auth::TokenDigest(token), staff, store::SQLTime(Clock::System().Now() + std::chrono::hours(2))});
  const std::string cookie = "corvantile_session=" + token;

  auto hub = std::make_shared<realtime::Hub>(Logger::Discard(),
                                             [](const Ctx& c) { return store::ClinicFrom(c).value_or(0); });
  http::Deps d;
  d.config.edition =
      engine == servicetest::Engine::kPostgres ? config::Edition::Saas : config::Edition::Offline;
  d.db = t.db;
  d.auth = std::make_shared<auth::Service>(t.db, Logger::Discard());
  d.hub = hub;
  d.billing = std::make_shared<service::Billing>(t.db, hub);
  d.logger = Logger::Discard();
  auto router = http::NewRouter(std::move(d));
  http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.handler = router->Build();
  opts.body_limit = [router](std::string_view m, std::string_view p) { return router->BodyLimit(m, p); };
  auto listened = http::Server::Listen(std::move(opts));
  Must(listened.error(), "listening");
  auto server = std::move(*listened);
  std::thread serving([&] { (void)server->Serve(); });

  auto body_for = [&](int n) {
    const int64_t patient = first_patient + n % patients;
    return "{\"patientId\":" + std::to_string(patient) + ",\"till\":\"reception\",\"lines\":[" +
           "{\"rateItemId\":" + std::to_string(consult) + "}," + "{\"rateItemId\":" + std::to_string(lab) +
           "}," + "{\"rateItemId\":" + std::to_string(nurse) + ",\"qty\":2}," +
           "{\"medicineId\":" + std::to_string(medicine) + ",\"qty\":10}," +
           "{\"description\":\"Dressing kit\",\"unitPricePaise\":12000}]}";
  };

  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::vector<double>> latencies(clients);
  auto started = SteadyClock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      testhttp::Client client(server->Port());
      for (int n = next++; n < bills; n = next++) {
        auto t0 = SteadyClock::now();
        auto reply = client.Do("POST", "/api/billing/invoices",
                               {{"Cookie", cookie}, {"Content-Type", "application/json"}}, body_for(n));
        latencies[c].push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
        if (reply.status != 200) {
          if (failed++ < 3) std::fprintf(stderr, "bill %d: %d %s\n", n, reply.status, reply.body.c_str());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))];
  };
  std::printf("engine=%s clients=%d bills=%d failed=%d prefill=%lld\n", engine_name.c_str(), clients, bills,
              failed.load(), static_cast<long long>(prefill));
  std::printf("bills per second: %.0f\n", bills / seconds);
  std::printf("latency ms: p50 %.2f  p95 %.2f  p99 %.2f  max %.2f\n", pct(0.50), pct(0.95), pct(0.99),
              all.empty() ? 0.0 : all.back());
  std::printf("bills in the database: %lld\n",
              static_cast<long long>(t.Int("SELECT COUNT(*) FROM invoices")));

  server->Shutdown(Ctx::Clock::now() + std::chrono::seconds(5));
  serving.join();
  return failed.load() == 0 ? 0 : 1;
}
