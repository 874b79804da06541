// Dispensing at the pharmacy counter through the HTTP API: 16 counters,
// each on its own keep-alive connection, post five-line dispenses settled
// in cash to POST /api/pharmacy/dispense as fast as they are answered. The
// catalogue holds 5,000 medicines of three batches each; every dispense
// lets the system choose the batches. The server is the real router and
// edge on 127.0.0.1; the counters run in this process on their own threads.
//
//   dispense_bench [sqlite|postgres] [dispenses=4000] [counters=16] [medicines=5000]
//
// PostgreSQL takes its addresses from CORV_TEST_PG_* (scripts/pg-test-cluster
// start) and runs as the hosted edition, each request bound to its clinic.
// Prints dispenses per second and the p50, p95 and p99 latency.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_load.h"
#include "service/fixture.h"
#include "service/pharmacy/pharmacy.h"

using namespace corv;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The catalogue: medicines with three batches each, stocked deep enough
// that no dispense runs short.
void Stock(servicetest::TestDB& t, int64_t medicines) {
  auto started = SteadyClock::now();
  bench::Must(
      t.db->InTx(
          t.ctx,
          [&](store::Tx& tx) -> Error {
            auto r = tx.Exec(
                "INSERT INTO medicines (name, mrp_paise, gst_rate_bp, reorder_level) "
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                "SELECT 'Medicine ' || i, 100 + i, 1200, 10 FROM n",
                {medicines});
            if (!r.ok()) return r.error();
            r = tx.Exec(
                "INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty, cost_paise, mrp_paise) "
                "WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 3) "
                "SELECT m.id, 'B' || k.j, '2099-0' || k.j, 1000000, 50, 100 + m.id FROM medicines m, k");
            if (!r.ok()) return r.error();
            return {};
          }),
      "stocking the shelf");
  std::printf("stocked %lld medicines in %.1f s\n", static_cast<long long>(medicines),
              std::chrono::duration<double>(SteadyClock::now() - started).count());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string engine_name = argc > 1 ? argv[1] : "sqlite";
  const int dispenses = argc > 2 ? std::atoi(argv[2]) : 4000;
  const int counters = argc > 3 ? std::atoi(argv[3]) : 16;
  const int64_t medicines = argc > 4 ? std::atoll(argv[4]) : 5000;
  bench::BenchClinic clinic(engine_name, "Pia", "pharmacist", 2000);
  servicetest::TestDB& t = *clinic.t;
  const int64_t first_patient = clinic.first_patient;
  const int patients = clinic.patients;
  t.SetGSTRegistered(true);
  Stock(t, medicines);
  const int64_t first_medicine = t.Int("SELECT MIN(id) FROM medicines");

  http::Deps d = clinic.Deps();
  d.pharmacy = std::make_shared<service::Pharmacy>(t.db, d.hub, d.billing);
  bench::ServedAPI server(std::move(d));
  const std::string& cookie = clinic.cookie;

  // Five different medicines a dispense, spread over the catalogue.
  auto body_for = [&](int n) {
    std::string lines;
    for (int k = 0; k < 5; ++k) {
      const int64_t medicine = first_medicine + (int64_t(n) * 7919 + k * 1009) % medicines;
      if (k) lines += ",";
      lines += "{\"medicineId\":" + std::to_string(medicine) + ",\"qty\":" + std::to_string(1 + k) + "}";
    }
    return "{\"patientId\":" + std::to_string(first_patient + n % patients) +
           ",\"settle\":true,\"payment\":{\"mode\":\"cash\"},\"lines\":[" + lines + "]}";
  };

  const bench::LoadReport load =
      bench::PostLoad(server.port(), dispenses, counters, "/api/pharmacy/dispense", cookie, body_for);
  std::printf("engine=%s counters=%d dispenses=%d failed=%d medicines=%lld\n", engine_name.c_str(), counters,
              dispenses, load.failed, static_cast<long long>(medicines));
  load.Print("dispenses");
  std::printf("dispense rows: %lld\n", static_cast<long long>(t.Int("SELECT COUNT(*) FROM dispenses")));

  return load.failed == 0 ? 0 : 1;
}
