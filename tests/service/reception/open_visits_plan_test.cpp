// How SQLite reaches the day's work. Its conditions name the unfinished
// statuses exactly as the partial index of unfinished visits does; should
// the two drift apart, SQLite silently walks every visit the clinic ever
// had again, and the lists grow with the years. The visits of earlier days
// closed since the day began are reached by their closing time, the
// prescribed lines by their visit and whether one was handed over by the
// line. The results are the open-visit route tests'; this holds the shape
// of the plans.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/common/open_visits.h"
#include "service/fixture.h"
#include "service/pharmacy/pharmacy.h"

namespace corv::service {
namespace {

using servicetest::Engine;
using servicetest::TestDB;

TEST(OpenVisitsPlanTest, EarlierDaysAreReachedThroughTheUnfinishedVisitsAlone) {
  TestDB t(Engine::kSQLite);
  const std::string day = "2026-03-11";
  struct Case {
    const char* list;
    std::string filter;
    store::Args extra;
  };
  const Case cases[] = {
      {"desk", "", {}},
      {"doctor", " AND v.doctor_id = ?", {int64_t{7}}},
      {"nurse", " AND (v.token_date = ? OR v.doctor_id IS NOT NULL)", {day}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Clause work = DaysWork(*ParseDate(day));
    store::Args args = work.args;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto rows = t.db->Query(
        t.ctx, "EXPLAIN QUERY PLAN SELECT v.id FROM visits v WHERE " + work.sql + " AND v.status <> 'cancelled'" + c.filter,
        args);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> visits;  // how each step reads visits
    std::string plan;
    for (const store::Row& r : *rows) {
      const std::string step = r.Text(3);
      plan += step + "\n";
      if (step.find(" v ") != std::string::npos || step.ends_with(" v")) visits.push_back(step);
    }
    ASSERT_FALSE(visits.empty()) << plan;
    bool unfinished = false;
    bool closed_since = false;
    for (const std::string& step : visits) {
      // Today by its day alone; the earlier days only through the index of
      // the unfinished visits, or of the visits closed since the day began.
      const bool today = step.find("(token_date=?") != std::string::npos;
      const bool open = step.find("idx_visits_unfinished") != std::string::npos;
      const bool closed = step.find("idx_visits_closed (closed_at>?") != std::string::npos;
      EXPECT_TRUE(today || open || closed) << plan;
      unfinished = unfinished || open;
      closed_since = closed_since || closed;
    }
    EXPECT_TRUE(unfinished) << plan;
    EXPECT_TRUE(closed_since) << plan;
    // Whether a registered visit's bills are paid, from the index alone.
    EXPECT_NE(plan.find("COVERING INDEX idx_invoices_visit"), std::string::npos) << plan;
  }
}

// Each step of a plan that reads one of the tables by its alias.
std::vector<std::string> StepsOn(const std::string& plan, const std::vector<std::string>& aliases) {
  std::vector<std::string> steps;
  size_t at = 0;
  while (at < plan.size()) {
    const size_t end = plan.find('\n', at);
    const std::string step = plan.substr(at, end - at);
    at = end == std::string::npos ? plan.size() : end + 1;
    for (const std::string& a : aliases) {
      if (step.find(" " + a + " ") != std::string::npos || step.ends_with(" " + a)) {
        steps.push_back(step);
        break;
      }
    }
  }
  return steps;
}

std::string PlanOf(TestDB& t, const Clause& q) {
  auto rows = t.db->Query(t.ctx, "EXPLAIN QUERY PLAN " + q.sql, q.args);
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  std::string plan;
  if (rows.ok()) {
    for (const store::Row& r : *rows) plan += r.Text(3) + "\n";
  }
  return plan;
}

// A doctor's count of the visits seen today once walked every visit the
// doctor ever had, for the earlier days' visits seen today.
TEST(OpenVisitsPlanTest, TheDoctorsSeenCountSearchesEachPartByAnIndex) {
  TestDB t(Engine::kSQLite);
  const std::string plan = PlanOf(t, SeenCount(*ParseDate("2026-03-11"), 7));
  const std::vector<std::string> visits = StepsOn(plan, {"v"});
  EXPECT_EQ(visits.size(), 3u) << plan;
  for (const std::string& step : visits) EXPECT_TRUE(step.starts_with("SEARCH")) << plan;
  EXPECT_NE(plan.find("idx_visits_unfinished"), std::string::npos) << plan;
  EXPECT_NE(plan.find("idx_visits_closed"), std::string::npos) << plan;
}

// The pharmacy's queue once read every prescription the clinic ever wrote,
// and every dispense ever made for each line it listed; and each line it
// lists is matched to the catalogue by its name.
TEST(OpenVisitsPlanTest, ThePharmacyQueueSearchesEveryTableByAnIndex) {
  TestDB t(Engine::kSQLite);
  const std::string plan = PlanOf(t, PrescriptionQueueQuery(*ParseDate("2026-03-11")));
  const std::vector<std::string> steps = StepsOn(plan, {"v", "p", "d", "h", "pi", "ui", "nm"});
  ASSERT_FALSE(steps.empty()) << plan;
  for (const std::string& step : steps) {
    EXPECT_TRUE(step.starts_with("SEARCH")) << plan;
    EXPECT_TRUE(step.find("INDEX") != std::string::npos || step.find("PRIMARY KEY") != std::string::npos) << plan;
  }
  for (const char* index : {"idx_visits_unfinished", "idx_visits_closed", "idx_prescriptions_visit",
                            "idx_dispenses_prescription", "idx_dispense_holds_prescription",
                            "idx_medicines_lower_name"}) {
    EXPECT_NE(plan.find(index), std::string::npos) << index << "\n" << plan;
  }
}

// On PostgreSQL, over a year of closed visits of many patients, each with
// a paid bill and a line handed over, and a few open ones, and a catalogue
// of a few thousand medicines, with the planner's statistics gathered: no
// table of the clinic's history is read whole (a sequential scan, or an
// index scan bounded by the clinic alone) nor hashed whole (as an EXISTS
// inside an OR once read every paid bill), and no line reads the whole
// catalogue to find its medicine.
TEST(OpenVisitsPlanTest, ThePharmacyQueueReachesAnIndexOnPostgres) {
  if (!TestDB::Available(Engine::kPostgres)) GTEST_SKIP() << "PostgreSQL not configured";
  TestDB t(Engine::kPostgres);
  const int64_t doctor = t.AddStaff("Dr Rao", "doctor");
  t.Exec("INSERT INTO medicines (name, mrp_paise) SELECT 'Medicine ' || g, 100 FROM generate_series(1, 3000) g");
  const int64_t med = t.AddMedicine("Paracetamol", 100, 0);
  t.Exec("INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty) VALUES (?, 'B1', '2099-01', 10)", {med});
  t.Exec("INSERT INTO patients (code, name) SELECT 'H-' || g, 'Patient ' || g FROM generate_series(1, 3000) g");
  t.Exec(
      "INSERT INTO visits (patient_id, token_date, kind, status, doctor_id, arrived_at, closed_at) "
      "SELECT (SELECT MIN(id) FROM patients) + (g * 30 + k) % 3000, to_char(DATE '2025-03-01' + g, 'YYYY-MM-DD'), "
      "'op', CASE WHEN g > 370 AND k < 3 THEN 'waiting' ELSE 'closed' END, ?, "
      "TIMESTAMP '2025-03-01 04:00' + g * INTERVAL '1 day', "
      "CASE WHEN g > 370 AND k < 3 THEN NULL ELSE TIMESTAMP '2025-03-01 05:00' + g * INTERVAL '1 day' END "
      "FROM generate_series(0, 374) g, generate_series(1, 30) k",
      {doctor});
  t.Exec("INSERT INTO prescriptions (visit_id, drug, dose, frequency) SELECT id, 'Paracetamol', '1 tab', '1-0-1' "
         "FROM visits");
  t.Exec(
      "INSERT INTO invoices (number, patient_id, visit_id, till, status, subtotal_paise, total_paise, paid_at) "
      "SELECT 'R-' || id, patient_id, id, 'pharmacy', 'paid', 100, 100, arrived_at FROM visits");
  t.Exec(
      "INSERT INTO invoice_items (invoice_id, medicine_id, description, category, qty, unit_price_paise, "
      "amount_paise) SELECT id, ?, 'Paracetamol', 'medicine', 1, 100, 100 FROM invoices",
      {med});
  t.Exec(
      "INSERT INTO dispenses (invoice_item_id, prescription_id, medicine_id, batch_id, qty) "
      "SELECT ii.id, p.id, ?, (SELECT MIN(id) FROM medicine_batches), 1 FROM invoice_items ii "
      "JOIN invoices i ON i.id = ii.invoice_id JOIN prescriptions p ON p.visit_id = i.visit_id",
      {med});
  t.Exec(
      "INSERT INTO dispense_holds (invoice_item_id, prescription_id, medicine_id, batch_id, qty) "
      "SELECT invoice_item_id, prescription_id, medicine_id, batch_id, qty FROM dispenses");
  t.Exec(
      "INSERT INTO consultations (visit_id, doctor_id, created_at) SELECT id, doctor_id, arrived_at FROM visits "
      "WHERE status = 'closed'",
      {});
  t.Analyze();
  const Clause q = PrescriptionQueueQuery(*ParseDate("2026-03-11"));
  auto rows = t.db->Query(t.ctx, "EXPLAIN " + q.sql, q.args);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  std::string plan, scan;
  for (const store::Row& r : *rows) {
    const std::string line = r.Text(0);
    plan += line + "\n";
    if (line.find("Scan") != std::string::npos) scan = line;
    // An index read by the clinic alone: only the staff's and the bills
    // still unpaid (work outstanding, not history) are small enough.
    if (line.find("Index Cond: (clinic_id =") != std::string::npos && line.find(" AND ") == std::string::npos) {
      EXPECT_TRUE(scan.find("staff") != std::string::npos || scan.find("idx_invoices_pending") != std::string::npos)
          << scan << "\n" << plan;
    }
  }
  for (const char* table : {"visits", "prescriptions", "dispenses", "dispense_holds", "invoices", "patients",
                            "consultations", "medicines"}) {
    EXPECT_EQ(plan.find(std::string("Seq Scan on ") + table + " "), std::string::npos) << table << "\n" << plan;
  }
  EXPECT_EQ(plan.find("hashed SubPlan"), std::string::npos) << plan;
  EXPECT_NE(plan.find("idx_medicines_lower_name"), std::string::npos) << plan;
}

}  // namespace
}  // namespace corv::service
