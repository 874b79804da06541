// Local days, hours and weekdays worked out by the database, on a SQLite
// file and on PostgreSQL, in a zone with daylight saving: the offset changes
// inside the span, and each engine must follow the process's zone, not its
// own.
#include "service/reports/local_time_sql.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "service/fixture.h"

namespace corv::service {
namespace {

using servicetest::Engine;
using servicetest::TestDB;

class LocalTimeSQLTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? tz : "";
    setenv("TZ", "Europe/London", 1);
    tzset();
  }
  void TearDown() override {
    setenv("TZ", saved_tz_.c_str(), 1);
    tzset();
  }
  std::string saved_tz_;
};

TEST_P(LocalTimeSQLTest, FollowsTheLocalOffsetAcrossItsChanges) {
  TestDB t(GetParam());
  int64_t patient = t.AddPatient("Asha");
  // Around the spring and autumn changes of 2026 (29 March, 25 October at
  // 01:00 UTC), and a winter and a summer time.
  const char* stored[] = {"2026-01-15 12:00:00", "2026-03-28 23:30:00", "2026-03-29 00:59:59",
                          "2026-03-29 01:00:00", "2026-03-29 23:30:00", "2026-07-04 23:10:00",
                          "2026-10-24 23:30:00", "2026-10-25 00:59:59", "2026-10-25 01:00:00",
                          "2026-12-31 23:59:59"};
  for (const char* at : stored) {
    t.Exec(
        "INSERT INTO invoices (number, patient_id, status, subtotal_paise, total_paise, paid_at) VALUES "
        "(?, ?, 'paid', 0, 0, ?)",
        {std::string("IN-") + at, patient, std::string(at)});
  }
  const LocalTimeSQL local(t.db->dialect(), "paid_at", *timeutil::ParseStored("2026-01-01 00:00:00"),
                           *timeutil::ParseStored("2027-01-01 00:00:00"));
  auto rows = t.db->Query(t.ctx, "SELECT paid_at, " + local.Day() + ", " + local.Hour() + ", " +
                                     local.Weekday() + " FROM invoices ORDER BY paid_at");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), std::size(stored));
  for (const store::Row& r : *rows) {
    const Time at = *r.Instant(0);
    const Date day = timeutil::LocalDate(at);
    EXPECT_EQ(r.Text(1), day.String()) << r.Text(0);
    EXPECT_EQ(r.Int(2), timeutil::LocalSecondsOfDay(at) / 3600) << r.Text(0);
    EXPECT_EQ(r.Int(3), (day.Weekday() + 6) % 7) << r.Text(0);
  }
  // 00:30 UTC on 29 March is still winter time; 23:30 UTC that evening is
  // 00:30 on the 30th in summer time.
  EXPECT_EQ((*rows)[2].Int(2), 0);
  EXPECT_EQ((*rows)[4].Text(1), "2026-03-30");
}

INSTANTIATE_TEST_SUITE_P(Engines, LocalTimeSQLTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::service
