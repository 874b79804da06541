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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_load.h"
#include "service/fixture.h"

using namespace corv;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Bills already there: paid, two lines each, spread over the patients.
void Prefill(servicetest::TestDB& t, int64_t bills, int64_t first_patient, int64_t patients) {
  auto started = SteadyClock::now();
  bench::Must(
      t.db->InTx(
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
  bench::BenchClinic clinic(engine_name, "Rita", "receptionist", 2000, 10, true);
  servicetest::TestDB& t = *clinic.t;
  const int64_t first_patient = clinic.first_patient;
  const int patients = clinic.patients;
  const int64_t consult = t.AddRateItem("B-OPC", "Consultation", "consultation", "doctor", 30000);
  const int64_t lab = t.AddRateItem("B-CBC", "CBC", "lab", "lab", 35000);
  const int64_t nurse = t.AddRateItem("B-INJ", "Injection", "procedure", "nurse", 15000);
  const int64_t medicine = t.AddMedicine("Paracetamol 500", 250, 1200);
  t.SetGSTRegistered(true);
  Prefill(t, prefill, first_patient, patients);

  bench::ServedAPI server(clinic.Deps());
  const std::string& cookie = clinic.cookie;

  auto body_for = [&](int n) {
    const int64_t patient = first_patient + n % patients;
    return "{\"patientId\":" + std::to_string(patient) + ",\"till\":\"reception\",\"lines\":[" +
           "{\"rateItemId\":" + std::to_string(consult) + "}," + "{\"rateItemId\":" + std::to_string(lab) +
           "}," + "{\"rateItemId\":" + std::to_string(nurse) + ",\"qty\":2}," +
           "{\"medicineId\":" + std::to_string(medicine) + ",\"qty\":10}," +
           "{\"description\":\"Dressing kit\",\"unitPricePaise\":12000}]}";
  };

  const bench::LoadReport load =
      bench::PostLoad(server.port(), bills, clients, "/api/billing/invoices", cookie, body_for);
  std::printf("engine=%s clients=%d bills=%d failed=%d prefill=%lld\n", engine_name.c_str(), clients, bills,
              load.failed, static_cast<long long>(prefill));
  load.Print("bills");
  std::printf("bills in the database: %lld\n",
              static_cast<long long>(t.Int("SELECT COUNT(*) FROM invoices")));

  return load.failed == 0 ? 0 : 1;
}
