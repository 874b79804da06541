// Printing bills through the HTTP API: 16 clients, each on its own
// keep-alive connection, fetch GET /api/print/invoice/{id}.pdf as fast as
// they are answered, first the 80 mm slip and then the A4 bill
// (?paper=a4), over 500 paid bills of four lines each (one of them a taxed
// medicine, so the A4 bill is a tax invoice). Every print is recorded as a
// copy of its bill, as in use. The server is the real router and edge on
// 127.0.0.1; the clients run in this process on their own threads.
//
//   print_bench [sqlite|postgres] [prints=4000] [clients=16]
//
// PostgreSQL takes its addresses from CORV_TEST_PG_* (scripts/pg-test-cluster
// start) and runs as the hosted edition. Prints PDFs per second and the p50,
// p95 and p99 latency of each paper. Goal: slip p95 at most 5 ms.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_load.h"
#include "service/billing/printing.h"
#include "service/billing/reads.h"

using namespace corv;

int main(int argc, char** argv) {
  const std::string engine_name = argc > 1 ? argv[1] : "sqlite";
  const int prints = argc > 2 ? std::atoi(argv[2]) : 4000;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 16;
  constexpr int kBills = 500;
  bench::BenchClinic clinic(engine_name, "Rita", "receptionist", kBills);
  servicetest::TestDB& t = *clinic.t;
  t.SetGSTRegistered(true);
  t.Exec("UPDATE clinic SET gstin = '27ABCDE1234F1Z5' WHERE id = 1");
  const int64_t medicine = t.AddMedicine("Paracetamol 500", 250, 1200);

  // One paid bill per patient: a consultation, a lab test, ten tablets and
  // a dressing, paid in cash at the reception.
  bench::Must(
      t.db->InTx(
          t.ctx,
          [&](store::Tx& tx) -> Error {
            for (int i = 0; i < kBills; ++i) {
              CORV_ASSIGN_OR_RETURN(
                  int64_t bill,
                  tx.InsertID("INSERT INTO invoices (number, patient_id, status, till, subtotal_paise, "
                              "discount_paise, total_paise, tax_paise, paid_at) VALUES (?, ?, 'paid', "
                              "'reception', 89500, 0, 89500, 268, CURRENT_TIMESTAMP)",
                              {"IN-BENCH" + std::to_string(i), clinic.first_patient + i}));
              for (const auto& [what, category, qty, unit, gst_bp, gst] :
                   {std::tuple{"Consultation", "consultation", 1, 30000, 0, 0},
                    std::tuple{"CBC", "lab", 1, 35000, 0, 0},
                    std::tuple{"Paracetamol 500", "medicine", 10, 250, 1200, 268},
                    std::tuple{"Dressing kit", "consumable", 1, 22000, 0, 0}}) {
                auto line = tx.Exec(
                    "INSERT INTO invoice_items (invoice_id, medicine_id, description, category, qty, "
                    "unit_price_paise, amount_paise, gst_rate_bp, gst_paise) VALUES (?, ?, ?, ?, ?, ?, "
                    "?, ?, ?)",
                    {bill, std::string(category) == "medicine" ? store::Value(medicine) : store::Value(),
                     what, category, qty, unit, qty * unit, gst_bp, gst});
                if (!line.ok()) return line.error();
              }
              auto pay = tx.Exec(
                  "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by) VALUES (?, "
                  "'cash', 89500, ?)",
                  {bill, clinic.staff});
              if (!pay.ok()) return pay.error();
            }
            return {};
          }),
      "adding the bills");
  const int64_t first_bill = t.Int("SELECT MIN(id) FROM invoices");

  http::Deps d = clinic.Deps();
  d.reads = std::make_shared<service::Reads>(t.db);
  d.printing = std::make_shared<service::Printing>(t.db, d.billing, d.reads);
  bench::ServedAPI server(std::move(d));

  int failed = 0;
  for (const std::string paper : {"", "?paper=a4"}) {
    const bench::LoadReport load = bench::GetLoad(
        server.port(), prints, clients,
        [&](int n) {
          return "/api/print/invoice/" + std::to_string(first_bill + n % kBills) + ".pdf" + paper;
        },
        clinic.cookie);
    const std::string what = paper.empty() ? "80 mm slips" : "A4 bills";
    std::printf("engine=%s clients=%d %s=%d failed=%d\n", engine_name.c_str(), clients, what.c_str(), prints,
                load.failed);
    load.Print(what);
    failed += load.failed;
  }
  std::printf("copies recorded: %lld\n",
              static_cast<long long>(t.Int("SELECT COUNT(*) FROM invoice_prints")));
  return failed == 0 ? 0 : 1;
}
