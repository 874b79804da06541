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
// and every dispense ever made for each line it listed.
TEST(OpenVisitsPlanTest, ThePharmacyQueueSearchesEveryTableByAnIndex) {
  TestDB t(Engine::kSQLite);
  const std::string plan = PlanOf(t, PrescriptionQueueQuery(*ParseDate("2026-03-11")));
  const std::vector<std::string> steps = StepsOn(plan, {"v", "p", "d", "h", "pi", "ui"});
  ASSERT_FALSE(steps.empty()) << plan;
  if (getenv("SHOW_PLAN")) std::cerr << plan;
  for (const std::string& step : steps) {
    EXPECT_TRUE(step.starts_with("SEARCH")) << plan;
    EXPECT_TRUE(step.find("INDEX") != std::string::npos || step.find("PRIMARY KEY") != std::string::npos) << plan;
  }
  for (const char* index : {"idx_visits_unfinished", "idx_visits_closed", "idx_prescriptions_visit",
                            "idx_dispenses_prescription", "idx_dispense_holds_prescription"}) {
    EXPECT_NE(plan.find(index), std::string::npos) << index << "\n" << plan;
  }
}

}  // namespace
}  // namespace corv::service
