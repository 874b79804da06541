// The owner's dashboard over a year of a busy clinic, through the assembled
// server on 127.0.0.1: 100,000 paid bills from 1 January to today with
// three lines each (300,000 lines: medicines dispensed from a batch,
// consultations, lab tests, procedures, consumables), their visits with ten
// doctors, one payment each over four modes, a discount on every tenth bill
// and a refund on every hundredth.
//
//   reports_bench [sqlite|postgres] [bills=100000] [runs=30]
//
// sqlite: the clinic edition on a SQLite file; postgres: the hosted edition
// with one clinic on a fresh database of the test cluster (CORV_TEST_PG_*,
// scripts/pg-test-cluster start). Prints the seeding time, then p50 and p95
// of GET /api/dashboard for the last 30 days and for this year.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "benchkit.h"
#include "clinic_server.h"
#include "latency.h"
#include "store/provision.h"

namespace corv {
namespace {

using Steady = std::chrono::steady_clock;

// Numbers 1..n; one argument, n.
constexpr const char* kSeries =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < CAST(? AS BIGINT)) ";

// The clinic's year: staff, patients, visits, bills, lines, dispenses,
// payments, discounts and refunds, in one transaction on tx. Bill i is paid
// on day i % days of the year (counted from first_midnight, a stored UTC
// time) between 08:00 and 20:00 local.
Error SeedYear(store::Tx& tx, bool postgres, int bills, int days, const std::string& first_midnight,
               std::string* cookie) {
  CORV_ASSIGN_OR_RETURN(*cookie, bench::AddSignedIn(tx, "Owner", "owner"));
  int64_t desk = 0;
  CORV_RETURN_IF_ERROR(bench::AddSignedIn(tx, "Desk", "receptionist", &desk).error());
  std::vector<int64_t> doctors;
  for (int d = 0; d < 10; ++d) {
    CORV_ASSIGN_OR_RETURN(int64_t id,
                          tx.InsertID("INSERT INTO staff (name, role, pin_hash) VALUES (?, 'doctor', '')",
                                      {"Dr " + std::to_string(d)}));
    doctors.push_back(id);
  }
  CORV_ASSIGN_OR_RETURN(int64_t medicine,
                        tx.InsertID("INSERT INTO medicines (name, mrp_paise, gst_rate_bp, active) VALUES "
                                    "('Paracetamol', 500, 0, 1)"));
  CORV_ASSIGN_OR_RETURN(int64_t batch,
                        tx.InsertID("INSERT INTO medicine_batches (medicine_id, batch_no, expiry, "
                                    "qty, cost_paise) VALUES (?, 'B1', '2030-01-01', 0, 300)",
                                    {medicine}));
  const int patients = bills / 5;
  // The paid time of the bill (or visit) whose id is `id`: local 08:00 of
  // its day plus up to 12 hours; one argument, first_midnight.
  auto paid_at = [&](const std::string& id) {
    const std::string minutes =
        "((" + id + " % " + std::to_string(days) + ") * 1440 + 480 + (" + id + " * 37) % 720)";
    return postgres ? "CAST(CAST(? AS TEXT) AS TIMESTAMP) + " + minutes + " * interval '1 minute'"
                    : "datetime(?, '+' || " + minutes + " || ' minutes')";
  };
  const std::string d0 = std::to_string(doctors.front());
  const std::vector<std::pair<std::string, store::Args>> statements = {
      {std::string(kSeries) + "INSERT INTO patients (code, name, phone) SELECT 'P-' || CAST(i AS TEXT), "
                              "'Patient ' || CAST(i AS TEXT), "
                              "CAST(9000000000 + i AS TEXT) FROM n",
       {patients}},
      {std::string(kSeries) +
           "INSERT INTO visits (patient_id, token_date, doctor_id, status) SELECT "
           "(SELECT MIN(id) FROM patients) + i % " +
           std::to_string(patients) + ", '2026-01-01', " + d0 + " + i % 10, 'closed' FROM n",
       {bills}},
      {"INSERT INTO invoices (number, patient_id, visit_id, status, till, subtotal_paise, total_paise, "
       "paid_at, "
       "created_at) SELECT 'IN-' || CAST(v.id AS TEXT), v.patient_id, v.id, 'paid', CASE WHEN v.id % 3 = 0 "
       "THEN "
       "'pharmacy' ELSE 'reception' END, 0, 0, " +
           paid_at("v.id") + ", " + paid_at("v.id") + " FROM visits v",
       {first_midnight, first_midnight}},
      {"INSERT INTO invoice_items (invoice_id, description, category, qty, unit_price_paise, amount_paise) "
       "SELECT b.id, CASE (b.id + k.k) % 5 WHEN 0 THEN 'Paracetamol' WHEN 1 THEN 'Consultation' "
       "WHEN 2 THEN 'Test ' || CAST((b.id * 7 + k.k) % 40 AS TEXT) WHEN 3 THEN 'Dressing' ELSE 'Gauze' END, "
       "CASE (b.id + k.k) % 5 WHEN 0 THEN 'medicine' WHEN 1 THEN 'consultation' WHEN 2 THEN 'lab' "
       "WHEN 3 THEN 'procedure' ELSE 'consumable' END, 1 + b.id % 3, 1000 * (1 + (b.id + k.k) % 5), "
       "(1 + b.id % 3) * 1000 * (1 + (b.id + k.k) % 5) FROM invoices b "
       "CROSS JOIN (SELECT 1 AS k UNION ALL SELECT 2 UNION ALL SELECT 3) k",
       {}},
      {"UPDATE invoices SET subtotal_paise = (SELECT SUM(amount_paise) FROM invoice_items ii WHERE "
       "ii.invoice_id "
       "= invoices.id), total_paise = (SELECT SUM(amount_paise) FROM invoice_items ii WHERE ii.invoice_id = "
       "invoices.id)",
       {}},
      {"INSERT INTO dispenses (invoice_item_id, medicine_id, batch_id, qty) SELECT id, ?, ?, qty FROM "
       "invoice_items WHERE category = 'medicine'",
       {medicine, batch}},
      // Each payment names the till that took it; every ninth pharmacy
      // bill was paid at the reception.
      {"INSERT INTO payments (invoice_id, mode, amount_paise, collected_by, created_at, till) SELECT id, "
       "CASE id % 4 "
       "WHEN 0 THEN 'cash' WHEN 1 THEN 'upi' WHEN 2 THEN 'card' ELSE 'account' END, total_paise, ?, paid_at, "
       "CASE WHEN till = 'pharmacy' AND id % 9 = 0 THEN 'reception' ELSE till END "
       "FROM invoices",
       {desk}},
      {"INSERT INTO discounts (invoice_id, kind, value, amount_paise, reason, approved_by) SELECT id, "
       "'flat', "
       "100, 100, 'regular', ? FROM invoices WHERE id % 10 = 0",
       {desk}},
      {"INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, approved_by, "
       "created_at) SELECT 'CN-' || CAST(id AS TEXT), id, till, 'cash', 1000, 'mistake', ?, ?, paid_at "
       "FROM invoices WHERE id % 100 = 0",
       {desk, desk}},
      {"INSERT INTO refund_items (refund_id, invoice_item_id, amount_paise) SELECT r.id, (SELECT MIN(ii.id) "
       "FROM invoice_items ii WHERE ii.invoice_id = r.invoice_id), 1000 FROM refunds r",
       {}},
  };
  for (const auto& [sql, args] : statements) CORV_RETURN_IF_ERROR(tx.Exec(sql, args).error());
  return Error();
}

int Main(bool postgres, int bills, int runs) {
  if (!bench::ClinicServer::Available(postgres)) {
    std::fprintf(stderr, "postgres: set CORV_TEST_PG_* (bash scripts/pg-test-cluster start)\n");
    return 1;
  }
  bench::ClinicServer server(postgres);
  store::DB& db = server.db();
  Ctx bg;
  const Date today = timeutil::LocalDate(Clock::System().Now());
  const Date first{today.year, 1, 1};
  const int days = static_cast<int>(today.DaysSinceEpoch() - first.DaysSinceEpoch()) + 1;
  const std::string first_midnight = timeutil::Stored(timeutil::LocalMidnight(first));

  const auto t0 = Steady::now();
  std::string cookie;
  Ctx ctx = bg;
  std::function<void()> release = [] {};
  int64_t clinic_id = 0;
  if (postgres) {
    auto reg = store::postgres::Register(bg, db, "Clinic", "Owner", "owner@bench.example", "");
    bench::Must(reg.error(), "registering the clinic");
    clinic_id = reg->clinic_id;
    auto bound = db.Bind(bg, reg->clinic_id);
    bench::Must(bound.error(), "binding the clinic");
    ctx = bound->ctx;
    release = bound->release;
  }
  bench::Must(
      db.InTx(ctx,
              [&](store::Tx& tx) { return SeedYear(tx, postgres, bills, days, first_midnight, &cookie); }),
      "seeding");
  release();
  server.Analyze();
  std::printf("seeded %d bills with %d lines over %d days in %.1f s (%s)\n", bills, 3 * bills, days,
              std::chrono::duration<double>(Steady::now() - t0).count(), postgres ? "postgres" : "sqlite");

  server.Start();
  testhttp::Client c(server.port());
  const testhttp::HeaderList h = {{"Cookie", cookie}};
  auto dashboard = [&](const char* period, const std::string& label) {
    const std::string path = std::string("/api/dashboard?period=") + period;
    std::vector<double> ms;
    for (int i = 0; i < runs + 2; ++i) {
      const auto s = Steady::now();
      auto r = c.Do("GET", path, h, "");
      const double took = std::chrono::duration<double, std::milli>(Steady::now() - s).count();
      if (r.status != 200) {
        std::fprintf(stderr, "%s: %d %s\n", path.c_str(), r.status, r.body.substr(0, 300).c_str());
        std::exit(1);
      }
      if (i >= 2) ms.push_back(took);  // the first two warm the caches
    }
    bench::Print(label.c_str(), ms);
  };
  for (const char* period : {"30days", "year"}) dashboard(period, period);

  // The tills of the year: the read grouped on the bill's till, as before
  // payments named their till, and on the till that took each payment, as
  // now; each with the day index as the migrations leave it (carrying the
  // till) and as it was before (without it). Timed alone on one connection
  // of the served role, and the whole year's dashboard with each index.
  Ctx bound = bg;
  std::function<void()> unbind = [] {};
  if (postgres) {
    auto again = db.Bind(bg, clinic_id);
    bench::Must(again.error(), "binding the clinic");
    bound = again->ctx;
    unbind = again->release;
  }
  const std::string from = first_midnight;
  const std::string to = timeutil::Stored(timeutil::LocalMidnight(today.Add(0, 0, 1)));
  auto tills = [&](const std::string& label, const std::string& till) {
    const std::string sql =
        "SELECT s.id, s.name, " + till +
        ", SUM(p.amount_paise), COUNT(*) FROM payments p "
        "JOIN invoices i ON i.id = p.invoice_id LEFT JOIN staff s ON s.id = p.collected_by "
        "WHERE p.created_at >= ? AND p.created_at < ? AND p.mode <> 'account' "
        "GROUP BY s.id, s.name, " +
        till + " ORDER BY 4 DESC, 2, 3";
    std::vector<double> ms;
    for (int i = 0; i < runs + 2; ++i) {
      const auto s = Steady::now();
      auto rows = db.Query(bound, sql, {from, to});
      bench::Must(rows.error(), "reading the tills");
      if (i >= 2) ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - s).count());
    }
    bench::Print(label.c_str(), ms);
  };
  const std::string index_before =
      postgres ? "CREATE INDEX idx_payments_day ON payments (clinic_id, created_at) "
                 "INCLUDE (mode, amount_paise, invoice_id, collected_by)"
               : "CREATE INDEX idx_payments_day ON payments (created_at, id, mode, amount_paise, invoice_id, "
                 "collected_by)";
  std::printf("tills of the year, the day index carrying the till:\n");
  tills("  by the bill's till", "i.till");
  tills("  by the payment's till", "COALESCE(p.till, i.till)");
  dashboard("year", "  year's dashboard");
  unbind();
  server.AsOwner("DROP INDEX idx_payments_day");
  server.AsOwner(index_before);
  if (postgres) {
    auto again = db.Bind(bg, clinic_id);
    bench::Must(again.error(), "binding the clinic");
    bound = again->ctx;
    unbind = again->release;
  }
  std::printf("tills of the year, the day index without the till (as before it was kept):\n");
  tills("  by the bill's till", "i.till");
  tills("  by the payment's till", "COALESCE(p.till, i.till)");
  dashboard("year", "  year's dashboard");
  unbind();
  std::printf("  load %.1f, peak memory %.1f MB\n", bench::LoadAverage(), bench::PeakRSSMB());
  server.Stop();
  return 0;
}

}  // namespace
}  // namespace corv

int main(int argc, char** argv) {
  const std::string engine = argc > 1 ? argv[1] : "sqlite";
  if (engine != "sqlite" && engine != "postgres") {
    std::fprintf(stderr, "usage: reports_bench [sqlite|postgres] [bills] [runs]\n");
    return 2;
  }
  const int bills = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 30;
  return corv::Main(engine == "postgres", bills, runs);
}
