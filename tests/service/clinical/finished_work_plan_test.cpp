// How SQLite reaches finished work: a bench's work done and a doctor's own
// orders for the desk. Each statement names its index's terms word for
// word (a result's time as an expression over the order alone); should the
// two drift apart, SQLite sorts every result the clinic has filed again to
// show a handful, and the lists grow with the years. The rows themselves
// are the work routes' tests'; this holds the shape of the plans.
#include <gtest/gtest.h>

#include <string>

#include "service/clinical/finished_work.h"
#include "service/fixture.h"

namespace corv::service {
namespace {

using servicetest::Engine;
using servicetest::TestDB;

TEST(FinishedWorkPlanTest, EachReadFindsItsRowsByAnIndexInTheirOrder) {
  TestDB t(Engine::kSQLite);
  struct Case {
    const char* what;
    std::string_view sql;
    store::Args args;
    const char* search;  // the step that must read the rows listed
    bool ordered;        // the index gives the order: no sorting
  } cases[] = {
      {"a bench's work done",
       kWorkDoneSQL,
       {"lab", int64_t{50}},
       "SEARCH o USING INDEX idx_orders_queue (kind=? AND status=?)",
       true},
      {"lab results",
       kRecentLabResultsSQL,
       {int64_t{7}, int64_t{6}},
       "SEARCH o USING INDEX idx_orders_by_doctor (ordered_by=? AND status=? AND kind=?)",
       true},
      {"reports",
       kRecentStudiesSQL,
       {int64_t{7}, int64_t{6}},
       "SEARCH rs USING INDEX idx_radiology_studies_by_doctor (ordered_by=?)",
       true},
      // A doctor's tests still out are few: sorted once found.
      {"tests out",
       kTestsOutSQL,
       {int64_t{7}},
       "SEARCH o USING INDEX idx_orders_by_doctor (ordered_by=? AND status=?)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rows = t.db->Query(t.ctx, "EXPLAIN QUERY PLAN " + std::string(c.sql), c.args);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    std::string plan;
    for (const store::Row& r : *rows) plan += r.Text(3) + "\n";
    EXPECT_NE(plan.find(c.search), std::string::npos) << plan;
    if (c.ordered) EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace corv::service
