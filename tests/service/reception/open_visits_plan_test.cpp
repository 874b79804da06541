// How SQLite reaches the queues' earlier days. The queues' condition names
// the unfinished statuses exactly as the partial index of unfinished visits
// does; should the two drift apart, SQLite silently walks every visit the
// clinic ever had again, and the lists grow with the years. The visits of
// earlier days closed since the day began are reached by their closing time. The results are
// the open-visit route tests'; this holds the shape of the plan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/common/open_visits.h"
#include "service/fixture.h"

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
    store::Args args = QueuedVisitsArgs(*ParseDate(day));
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto rows = t.db->Query(t.ctx,
                            "EXPLAIN QUERY PLAN SELECT v.id FROM visits v WHERE " +
                                std::string(kQueuedVisits) + " AND v.status <> 'cancelled'" + c.filter,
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

// A doctor's count of the visits seen today once walked every visit the
// doctor ever had, for the earlier days' visits seen today.
TEST(OpenVisitsPlanTest, TheDoctorsSeenCountSearchesEachPartByAnIndex) {
  TestDB t(Engine::kSQLite);
  auto rows = t.db->Query(t.ctx, "EXPLAIN QUERY PLAN " + SeenOnDaySQL(), SeenOnDayArgs(*ParseDate("2026-03-11"), 7));
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  std::string plan;
  int visit_steps = 0;
  for (const store::Row& r : *rows) {
    const std::string step = r.Text(3);
    plan += step + "\n";
    if (step.find(" v ") == std::string::npos && !step.ends_with(" v")) continue;
    ++visit_steps;
    EXPECT_TRUE(step.starts_with("SEARCH")) << plan;
  }
  EXPECT_EQ(visit_steps, 3) << plan;
  EXPECT_NE(plan.find("idx_visits_unfinished"), std::string::npos) << plan;
  EXPECT_NE(plan.find("idx_visits_closed"), std::string::npos) << plan;
}

}  // namespace
}  // namespace corv::service
