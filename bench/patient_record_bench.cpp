// Opening patient records through the HTTP API: clients, each on its own
// keep-alive connection, fetch GET /api/patients/{id} as fast as they are
// answered, then GET /api/visits/{id} (a visit of the same patients), over
// patients with five years of history each: 200 visits, every one with a
// consultation, two prescription lines, vitals, a completed lab test of
// three values and a paid bill, and every tenth with a reported X-ray.
// Each record opened writes its access-log line, as in use. The tables are
// analysed once filled, as autovacuum would have them after five years;
// the last argument "fresh" leaves them without statistics. The server is
// the real router and edge on 127.0.0.1; the clients run in this process on
// their own threads.
//
//   patient_record_bench [sqlite|postgres] [requests=2000] [clients=4] [patients=20] [fresh]
//
// PostgreSQL takes its addresses from CORV_TEST_PG_* (scripts/pg-test-cluster
// start) and runs as the hosted edition. Prints records per second and the
// p50, p95 and p99 latency. Goal: record p95 at most 20 ms.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_load.h"
#include "service/billing/reads.h"
#include "service/system/access.h"

using namespace corv;

namespace {

constexpr int kVisits = 200;
constexpr const char* kDiagnoses[] = {"Type 2 diabetes", "Hypertension",     "Viral fever", "Acid peptic disease",
                                      "Migraine",        "Allergic rhinitis", "Low back ache", "Anaemia"};

// One patient's five years: a visit every nine days or so, oldest first.
Error AddHistory(store::Tx& tx, int64_t patient, int64_t doctor, int64_t hb, int number_base) {
  const Date today = timeutil::LocalDate(Clock::System().Now());
  for (int i = 0; i < kVisits; ++i) {
    const std::string day = today.Add(0, 0, -9 * (kVisits - i)).String();
    CORV_ASSIGN_OR_RETURN(int64_t visit,
                          tx.InsertID("INSERT INTO visits (patient_id, token_date, status, doctor_id) "
                                      "VALUES (?, ?, 'closed', ?)",
                                      {patient, day, doctor}));
    auto run = [&](const std::string& sql, const store::Args& args) -> Error { return tx.Exec(sql, args).error(); };
    CORV_RETURN_IF_ERROR(run("INSERT INTO consultations (visit_id, doctor_id, complaint, diagnosis) VALUES (?, ?, "
                             "'Follow-up', ?)",
                             {visit, doctor, kDiagnoses[i % 8]}));
    for (int k = 0; k < 2; ++k) {
      CORV_RETURN_IF_ERROR(run("INSERT INTO prescriptions (visit_id, drug, dose, frequency, days, prescribed_by, "
                               "sort_order) VALUES (?, ?, '1 tab', 'twice a day', 5, ?, ?)",
                               {visit, "Drug " + std::to_string((i * 2 + k) % 30), doctor, k}));
    }
    CORV_RETURN_IF_ERROR(
        run("INSERT INTO vitals (visit_id, bp_systolic, bp_diastolic, pulse) VALUES (?, 128, 84, 76)", {visit}));
    CORV_ASSIGN_OR_RETURN(
        int64_t order,
        tx.InsertID("INSERT INTO orders (visit_id, rate_item_id, kind, description, status, ordered_by, "
                    "released_at, completed_at, completed_by) VALUES (?, ?, 'lab', 'CBC', 'completed', ?, "
                    "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, ?)",
                    {visit, hb, doctor, doctor}));
    CORV_ASSIGN_OR_RETURN(int64_t result,
                          tx.InsertID("INSERT INTO lab_results (order_id, entered_by, completed_at) "
                                      "VALUES (?, ?, CURRENT_TIMESTAMP)",
                                      {order, doctor}));
    int sort = 0;
    for (const auto& [analyte, value, low, high] :
         {std::tuple{"Hb", 11.0 + (i % 5), 12.0, 16.0}, std::tuple{"WBC", 6500.0 + i, 4000.0, 11000.0},
          std::tuple{"Platelets", 250000.0, 150000.0, 450000.0}}) {
      CORV_RETURN_IF_ERROR(run("INSERT INTO lab_result_values (lab_result_id, analyte, value_num, ref_low, ref_high, "
                               "flag, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?)",
                               {result, analyte, value, low, high, value < low ? "low" : "normal", ++sort}));
    }
    CORV_RETURN_IF_ERROR(run("INSERT INTO invoices (number, patient_id, visit_id, status, subtotal_paise, "
                             "total_paise, paid_at) VALUES (?, ?, ?, 'paid', 80000, 80000, CURRENT_TIMESTAMP)",
                             {"IN-R" + std::to_string(number_base + i), patient, visit}));
    if (i % 10 == 0) {
      CORV_RETURN_IF_ERROR(run("INSERT INTO radiology_studies (visit_id, patient_id, modality, description, "
                               "status, impression) VALUES (?, ?, 'xray', 'X-ray chest', 'reported', 'Clear')",
                               {visit, patient}));
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string engine_name = argc > 1 ? argv[1] : "sqlite";
  const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 4;
  const int with_history = argc > 4 ? std::atoi(argv[4]) : 20;
  // Other patients fill the tables around the ones opened.
  bench::BenchClinic clinic(engine_name, "Dr Rao", "doctor", with_history + 1000);
  servicetest::TestDB& t = *clinic.t;
  const int64_t hb = t.AddRateItem("T-CBC", "CBC", "lab", "lab", 35000);
  bench::Must(t.db->InTx(t.ctx,
                         [&](store::Tx& tx) -> Error {
                           for (int p = 0; p < with_history; ++p) {
                             CORV_RETURN_IF_ERROR(
                                 AddHistory(tx, clinic.first_patient + p, clinic.staff, hb, p * kVisits));
                           }
                           return {};
                         }),
              "adding the history");
  const bool fresh = argc > 5 && std::string(argv[5]) == "fresh";
  if (!fresh) t.Analyze();
  const int64_t first_visit = t.Int("SELECT MIN(id) FROM visits");

  http::Deps d = clinic.Deps();
  d.reads = std::make_shared<service::Reads>(t.db);
  d.access = std::make_shared<service::Access>(t.db);
  bench::ServedAPI server(std::move(d));

  int failed = 0;
  for (const std::string what : {"patient records", "visits"}) {
    const bench::LoadReport load = bench::GetLoad(
        server.port(), requests, clients,
        [&](int n) {
          return what == "visits"
                     ? "/api/visits/" + std::to_string(first_visit + (n * 37) % (with_history * kVisits))
                     : "/api/patients/" + std::to_string(clinic.first_patient + n % with_history);
        },
        clinic.cookie);
    std::printf("engine=%s clients=%d visits/patient=%d statistics=%s %s=%d failed=%d\n", engine_name.c_str(),
                clients, kVisits, fresh ? "none" : "analysed", what.c_str(), requests, load.failed);
    load.Print(what);
    failed += load.failed;
  }
  std::printf("access lines: %lld\n", static_cast<long long>(t.Int("SELECT COUNT(*) FROM record_access")));
  return failed == 0 ? 0 : 1;
}
