// The first start of this release over a year of lab work as the release
// before left it: the migrations the start applies, timed, beside a start
// with nothing left to migrate.
//
//   upgrade_bench [sqlite|postgres] [values=500000] [script=FILE]
//
// The clinic, at the migration level of the release before (the lab
// bounds put in order, 0054 / PostgreSQL 0039, not yet applied): 40,000
// patients, one visit and one lab order per result, results of five values
// each (`values` in all) against five tests with ranges and panic limits;
// half of them filed from verified runs of an analyser (its runs and values
// kept), a second analyser coding potassium with a wider limit; about one
// value in five thousand a potassium called in to the doctor (flagged, with
// its call), one run value in two thousand sent with its range the wrong way
// round (its filed value without range or flag, as the release before filed
// it), one value in ten thousand stored with its range the wrong way round. PostgreSQL:
// the hosted edition's schema with the clinic in one of 20 clinics, the
// others empty.
//
// Timed: store::Migrate as the start runs it (PostgreSQL: under the
// advisory lock, as the migration role), from the release before to this
// release; then again, with nothing left to apply. With `script`, that SQL
// file is run instead of the upgrade, in one transaction as a migration
// runs (for the earlier form of an upgrade, taken from an older tree).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/embed.h"
#include "store/migrate.h"
#include "store/postgres.h"
#include "store/sqlite.h"
#include "testkit/testkit.h"

namespace corv {
namespace {

using Steady = std::chrono::steady_clock;

double Ms(Steady::time_point since) {
  return std::chrono::duration<double, std::milli>(Steady::now() - since).count();
}

void Must(const Error& e, const char* what) {
  if (!e) return;
  std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  std::exit(1);
}

// Numbers 1..n; one argument, n.
constexpr const char* kSeries =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < CAST(? AS BIGINT)) ";

Error Run(store::Tx& tx, const std::string& sql, const store::Args& args = {}) {
  auto r = tx.Exec(sql, args);
  if (!r.ok()) return Error::Wrap(r.error(), sql.substr(0, 100));
  return Error();
}

// The year's lab work (see the file comment); `results` results of five
// values each.
Error Seed(store::Tx& tx, int64_t results) {
  CORV_RETURN_IF_ERROR(Run(tx, "INSERT INTO staff (name, role, pin_hash) VALUES ('Lata', 'lab', 'x')"));
  CORV_ASSIGN_OR_RETURN(auto staff, tx.QueryRow("SELECT MAX(id) FROM staff"));
  const std::string lab = std::to_string(staff.Int(0));
  CORV_RETURN_IF_ERROR(
      Run(tx,
          std::string(kSeries) +
              "INSERT INTO patients (code, name) SELECT 'P-' || CAST(i AS TEXT), 'Patient ' || "
              "CAST(i AS TEXT) FROM n",
          {40000}));
  CORV_ASSIGN_OR_RETURN(auto first, tx.QueryRow("SELECT MIN(id) FROM patients"));
  const std::string p0 = std::to_string(first.Int(0));
  // Five tests: code, analyte, range, panic limits.
  struct Test {
    const char *code, *analyte;
    double low, high, panic_low, panic_high;
  };
  const Test tests[] = {{"GLU", "Glucose", 70, 110, 40, 400},
                        {"K", "Potassium", 3.5, 5.1, 2.5, 6.5},
                        {"NA", "Sodium", 135, 145, 120, 160},
                        {"HGB", "Haemoglobin", 12, 16, 7, 20},
                        {"CRE", "Creatinine", 0.6, 1.2, 0.2, 10}};
  CORV_RETURN_IF_ERROR(
      Run(tx, "INSERT INTO analysers (name, protocol, port) VALUES ('Old chemistry', 'hl7', 0)"));
  CORV_RETURN_IF_ERROR(
      Run(tx, "INSERT INTO analysers (name, protocol, port) VALUES ('Chemistry', 'hl7', 0)"));
  CORV_ASSIGN_OR_RETURN(auto a, tx.QueryRow("SELECT MIN(id), MAX(id) FROM analysers"));
  const int64_t old_chemistry = a.Int(0), chemistry = a.Int(1);
  for (int k = 0; k < 5; ++k) {
    const Test& t = tests[k];
    CORV_ASSIGN_OR_RETURN(
        int64_t item,
        tx.InsertID(
            "INSERT INTO rate_items (code, name, category, routes_to, result_type, ref_low, ref_high) "
            "VALUES (?, ?, 'lab', 'lab', 'number', ?, ?)",
            {std::string(t.code), std::string(t.analyte), t.low, t.high}));
    CORV_RETURN_IF_ERROR(Run(tx,
                             "INSERT INTO analyser_codes (analyser_id, code, rate_item_id, analyte, ref_low, "
                             "ref_high, panic_low, panic_high) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                             {chemistry, std::string(t.code), item, std::string(t.analyte), t.low, t.high,
                              t.panic_low, t.panic_high}));
    if (k == 1) {
      CORV_RETURN_IF_ERROR(Run(tx,
                               "INSERT INTO analyser_codes (analyser_id, code, rate_item_id, analyte, "
                               "panic_low, panic_high) VALUES (?, 'K', ?, 'Potassium', 2.5, 8)",
                               {old_chemistry, item}));
    }
  }
  CORV_ASSIGN_OR_RETURN(auto items, tx.QueryRow("SELECT MIN(id) FROM rate_items WHERE code = 'GLU'"));
  const std::string i0 = std::to_string(items.Int(0));
  // One visit, sample and order per result, over the year; the result's
  // test is i % 5.
  CORV_RETURN_IF_ERROR(Run(tx,
                           std::string(kSeries) +
                               "INSERT INTO visits (patient_id, token_date, kind, status) SELECT " + p0 +
                               " + i % 40000, '2026-01-01', 'op', 'closed' FROM n",
                           {results}));
  CORV_ASSIGN_OR_RETURN(auto v, tx.QueryRow("SELECT MIN(id) FROM visits"));
  const std::string v0 = std::to_string(v.Int(0));
  CORV_RETURN_IF_ERROR(Run(tx,
                           "INSERT INTO lab_samples (number, visit_id, patient_id) SELECT 'S' || CAST(id AS "
                           "TEXT), id, patient_id FROM visits"));
  CORV_RETURN_IF_ERROR(
      Run(tx,
          "INSERT INTO orders (visit_id, kind, description, rate_item_id, sample_id, status, "
          "released_at, completed_at) SELECT s.visit_id, 'lab', 'Test', " +
              i0 + " + (s.visit_id - " + v0 +
              ") % 5, s.id, 'completed', '2026-01-01 04:00:00', '2026-01-01 05:00:00' FROM "
              "lab_samples s"));
  CORV_RETURN_IF_ERROR(
      Run(tx,
          "INSERT INTO lab_results (order_id, number, entered_by, completed_at, verified_at) "
          "SELECT id, 'LB-' || CAST(id AS TEXT), " +
              lab + ", completed_at, completed_at FROM orders"));
  // Five values a result: the test's analyte first, then four others, each
  // against its range; the value's number walks through and beyond it.
  std::string analyte = "CASE k.k", low = "CASE k.k", high = "CASE k.k";
  for (int k = 0; k < 5; ++k) {
    analyte += " WHEN " + std::to_string(k) + " THEN '" + tests[k].analyte + "'";
    low += " WHEN " + std::to_string(k) + " THEN " + std::to_string(tests[k].low);
    high += " WHEN " + std::to_string(k) + " THEN " + std::to_string(tests[k].high);
  }
  analyte += " END";
  low += " END";
  high += " END";
  const std::string num =
      "(" + low + ") + ((" + high + ") - (" + low + ")) * ((lr.id * 7 + k.k * 3) % 13) / 10.0";
  CORV_RETURN_IF_ERROR(
      Run(tx,
          "INSERT INTO lab_result_values (lab_result_id, analyte, value_num, value_text, unit, ref_low, "
          "ref_high, "
          "flag, sort_order) SELECT lr.id, " +
              analyte + ", " + num + ", CAST(" + num + " AS TEXT), '', " + low + ", " + high +
              ", CASE WHEN " + num + " < " + low + " THEN 'low' WHEN " + num + " > " + high +
              " THEN 'high' ELSE 'normal' END, k.k FROM lab_results lr CROSS JOIN (SELECT 0 AS k UNION ALL "
              "SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4) k"));
  // Half the results came from verified runs of Chemistry, its values kept.
  CORV_RETURN_IF_ERROR(Run(tx,
                           "INSERT INTO analyser_runs (analyser_id, sample_number, sample_id, status, "
                           "verified_by) SELECT " +
                               std::to_string(chemistry) + ", s.number, s.id, 'verified', " + lab +
                               " FROM lab_samples s WHERE s.id % 2 = 0"));
  CORV_RETURN_IF_ERROR(
      Run(tx,
          "INSERT INTO analyser_values (run_id, code, value_num, value_text, ref_low, ref_high, "
          "sort_order) SELECT r.id, c.code, v.value_num, v.value_text, v.ref_low, v.ref_high, "
          "v.sort_order FROM analyser_runs r JOIN orders o ON o.sample_id = r.sample_id JOIN "
          "lab_results lr ON lr.order_id = o.id JOIN lab_result_values v ON v.lab_result_id = "
          "lr.id JOIN analyser_codes c ON c.analyser_id = r.analyser_id AND c.analyte = "
          "v.analyte"));
  // One value in two thousand from a run that sent its range the wrong way
  // round: filed without a range or flag.
  CORV_RETURN_IF_ERROR(
      Run(tx,
          "UPDATE analyser_values SET ref_low = ref_high, ref_high = ref_low WHERE id % 2000 = "
          "0"));
  CORV_RETURN_IF_ERROR(
      Run(tx,
          "UPDATE lab_result_values SET ref_low = NULL, ref_high = NULL, flag = '' WHERE id IN "
          "(SELECT v.id FROM analyser_values av JOIN analyser_runs r ON r.id = av.run_id JOIN "
          "orders o ON o.sample_id = r.sample_id JOIN lab_results lr ON lr.order_id = o.id "
          "JOIN lab_result_values v ON v.lab_result_id = lr.id AND v.value_text = "
          "av.value_text WHERE av.id % 2000 = 0)"));
  // One in ten thousand stored with its range the wrong way round.
  CORV_RETURN_IF_ERROR(Run(tx,
                           "UPDATE lab_result_values SET ref_low = ref_high, ref_high = ref_low WHERE id % "
                           "10000 = 1 AND ref_low IS NOT NULL"));
  // About one in five thousand a critical potassium, called in and flagged
  // high.
  CORV_RETURN_IF_ERROR(
      Run(tx,
          "UPDATE lab_result_values SET value_num = 7.4, value_text = '7.4', unit = 'mmol/L', "
          "flag = 'high' WHERE id % 1000 = 2 AND analyte = 'Potassium'"));
  return Run(
      tx,
      "INSERT INTO critical_calls (order_id, analyte, value, told_whom, told_by) SELECT lr.order_id, "
      "v.analyte, '7.4 mmol/L', 'Dr Rao', " +
          lab +
          " FROM lab_result_values v JOIN lab_results lr ON lr.id = v.lab_result_id WHERE v.id % 1000 = "
          "2 AND v.analyte = 'Potassium'");
}

int Main(int argc, char** argv) {
  const bool postgres = argc > 1 && std::string(argv[1]) == "postgres";
  int64_t values = 500000;
  std::string script_file;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("values=", 0) == 0) values = std::atoll(a.c_str() + 7);
    if (a.rfind("script=", 0) == 0) script_file = a.substr(7);
  }
  const std::string engine = postgres ? "postgres" : "sqlite";
  const std::string first_new = postgres ? "postgres/0039" : "sqlite/0054";
  Ctx bg;

  testkit::TempDir dir;
  std::shared_ptr<store::DB> admin, db;
  const std::string name = "corv_upgrade_bench_" + std::to_string(getpid());
  if (postgres) {
    if (testkit::PostgresAdminURL().empty()) {
      std::fprintf(stderr, "PostgreSQL is not configured (scripts/pg-test-cluster start)\n");
      return 1;
    }
    auto a = store::postgres::OpenForMigration(bg, testkit::PostgresAdminURL());
    Must(a.error(), "admin connection");
    admin = *a;
    Must(admin->Exec(bg, "CREATE DATABASE " + name).error(), "creating the database");
    const std::string migrator = store::postgres::RoleOf(testkit::PostgresMigrationURL());
    if (!migrator.empty())
      Must(admin->Exec(bg, "ALTER DATABASE " + name + " OWNER TO " + migrator).error(), "owner");
    auto m =
        store::postgres::OpenForMigration(bg, testkit::WithDatabase(testkit::PostgresMigrationURL(), name));
    Must(m.error(), "migration connection");
    db = *m;
  } else {
    auto s = store::sqlite::Open(bg, dir.Join("corvantile.db"));
    Must(s.error(), "opening the file");
    db = *s;
  }

  // The release before.
  std::vector<EmbeddedFile> before;
  for (const EmbeddedFile& f : embedded::store_migrations()) {
    if (f.path.starts_with(engine + "/") && f.path < first_new) before.push_back(f);
  }
  Must(store::Migrate(bg, *db, EmbeddedSet{before.data(), before.size()}, engine).error(),
       "the release before");

  const auto seeding = Steady::now();
  Must(db->InTx(bg,
                [&](store::Tx& tx) -> Error {
                  int64_t clinic = 0;
                  if (postgres) {
                    for (int c = 0; c < 20; ++c) {
                      CORV_ASSIGN_OR_RETURN(clinic, tx.InsertID("INSERT INTO clinics (name) VALUES (?)",
                                                                {"Clinic " + std::to_string(c)}));
                    }
                    auto b = tx.Query("SELECT set_config('corvantile.clinic_id', ?, true)",
                                      {std::to_string(clinic)});
                    if (!b.ok()) return b.error();
                  }
                  return Seed(tx, values / 5);
                }),
       "seeding");
  if (postgres) {
    Must(db->Exec(bg, "VACUUM ANALYZE").error(), "vacuuming");
  } else {
    Must(db->QueryRow(bg, "PRAGMA wal_checkpoint(TRUNCATE)").error(), "checkpointing");
    if (const char* keep = std::getenv("CORV_BENCH_KEEP")) Must(db->Exec(bg, "VACUUM INTO ?", {std::string(keep)}).error(), "keeping");
  }
  std::printf("%s: %lld values seeded at the release before in %.1f s\n", engine.c_str(),
              static_cast<long long>(values), Ms(seeding) / 1000);

  auto migrate = [&]() -> Result<std::vector<std::string>> {
    return postgres ? store::postgres::Migrate(bg, *db)
                    : store::Migrate(bg, *db, embedded::store_migrations(), engine);
  };
  if (!script_file.empty()) {
    std::ifstream in(script_file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string sql = text.str();
    const auto t = Steady::now();
    Must(db->InTx(bg, [&](store::Tx& tx) { return tx.ExecScript(sql); }), "running the script");
    std::printf("%s: %s on the year: %.0f ms\n", engine.c_str(), script_file.c_str(), Ms(t));
  } else {
    // Each migration timed by itself: the set grows by one script a call.
    std::vector<EmbeddedFile> all, upto;
    for (const EmbeddedFile& f : embedded::store_migrations()) {
      if (f.path.starts_with(engine + "/")) all.push_back(f);
    }
    std::sort(all.begin(), all.end(),
              [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; });
    double took = 0;
    for (const EmbeddedFile& f : all) {
      upto.push_back(f);
      if (f.path < first_new) continue;
      const auto t = Steady::now();
      auto applied = store::Migrate(bg, *db, EmbeddedSet{upto.data(), upto.size()}, engine);
      Must(applied.error(), "the upgrade");
      const double ms = Ms(t);
      took += ms;
      if (!applied->empty()) std::printf("%s:   %s: %.0f ms\n", engine.c_str(), applied->front().c_str(), ms);
    }
    std::printf("%s: first start's upgrade, in all: %.0f ms\n", engine.c_str(), took);
    for (int i = 0; i < 3; ++i) {
      const auto n = Steady::now();
      auto again = migrate();
      Must(again.error(), "the start after");
      std::printf("%s: a start with nothing to migrate: %.1f ms\n", engine.c_str(), Ms(n));
    }
  }
  db->Close();
  if (admin && std::getenv("CORV_BENCH_KEEP")) {
    std::printf("kept the database %s\n", name.c_str());
    admin->Close();
  } else if (admin) {
    (void)admin->Exec(bg, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    admin->Close();
  }
  return 0;
}

}  // namespace
}  // namespace corv

int main(int argc, char** argv) { return corv::Main(argc, argv); }
