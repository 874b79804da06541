// The vaccination card and dose routes through the real router on
// 127.0.0.1, on a SQLite file and on PostgreSQL: the card as recorded, the
// dose refusals in their order, and the date of birth the card needs.
#include <gtest/gtest.h>

#include "base/json.h"
#include "http/route_fixture.h"
#include "service/clinical/vaccinations.h"
#include "service/fixture.h"
#include "service/reception/reception.h"

namespace corv::http {
namespace {

using routetest::ErrorOf;
using routetest::Parse;
using routetest::Q;
using routetest::TextAt;
using servicetest::Engine;
using servicetest::TestDB;

// Serves the routes over a new database with a reception and a vaccinations service that are given
// the same fixed clock, so that "in the future", "due" and "overdue" come out alike on whatever
// day the tests run. The nurse reads the card and records doses, and the desk sets the date of
// birth.
class VaccinationRoutesTest : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  void SetUp() override {
    // A skip inside SetUp also keeps the test body from running, so nothing touches the database
    // pointer that was never set.
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    d.clock = &clock;
    // The hub and the billing service are taken from the deps, so this has to come before they are
    // moved into Serve.
    d.reception = std::make_shared<service::Reception>(t->db, d.hub, d.billing, clock);
    d.vaccinations = std::make_shared<service::Vaccinations>(t->db, clock);
    // A fatal failure inside Serve returns from Serve alone. The wrapper ends SetUp as well, so no
    // test runs without a server.
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
    nurse_id = t->AddStaff("Nina", "nurse");
    nurse = routetest::SessionCookie(*t, nurse_id);
    desk = routetest::SessionCookie(*t, t->AddStaff("Rita", "receptionist"));
    // Added without a date of birth, which the first checks of the test rely on.
    child = t->AddPatient("Meera");
  }

  std::string Path(int64_t id, const std::string& what = "vaccinations") {
    return "/api/patients/" + std::to_string(id) + "/" + what;
  }
  // Posts a dose for the child as the nurse. The batch is padded with a space on each side, so
  // that the stored row shows whether it was trimmed.
  testhttp::Reply Dose(const std::string& code, const std::string& on, bool elsewhere = false,
                       const std::string& place = "") {
    return Post(nurse, Path(child),
                "{\"vaccine\":" + Q(code) + ",\"givenOn\":" + Q(on) + ",\"elsewhere\":" +
                    (elsewhere ? "true" : "false") + ",\"place\":" + Q(place) + ",\"batch\":\" B-17 \"}");
  }

  // 10:00 on 3 March 2026, the day group 4 of a child born 31 May 2025 falls due.
  FixedClock clock{timeutil::LocalMidnight(Date{2026, 3, 3}) + std::chrono::hours(10)};
  std::unique_ptr<TestDB> t;
  std::string nurse, desk;
  int64_t nurse_id = 0, child = 0;
};

TEST_P(VaccinationRoutesTest, DosesAreCheckedInOrderAndShowOnTheCard) {
  // Without a date of birth: the card and the dose both say so, after the
  // schedule check.
  EXPECT_EQ(ErrorOf(Get(nurse, Path(child))), "a child's vaccinations need their date of birth");
  // Codes are matched by case: "bcg" is not on the schedule while "BCG" is. With both things
  // wrong, the schedule error is the one reported.
  EXPECT_EQ(ErrorOf(Dose("bcg", "2025-05-31")), "that vaccine is not on the schedule");
  EXPECT_EQ(ErrorOf(Dose("BCG", "2025-05-31")), "a child's vaccinations need their date of birth");
  // A date stored day first cannot be used as a date of birth, and gets the same answer as none at
  // all.
  t->Exec("UPDATE patients SET date_of_birth = '31-05-2025' WHERE id = ?", {child});
  EXPECT_EQ(ErrorOf(Get(nurse, Path(child))), "a child's vaccinations need their date of birth");

  auto born = Post(desk, Path(child, "date-of-birth"), "{\"dateOfBirth\":\"2025-05-31\"}");
  ASSERT_EQ(born.status, 200) << born.body;
  // The clock stands at 3 March 2026, so 4 March is one day too late. The refusal leaves the
  // stored date alone: the card further down still shows 31 May 2025.
  EXPECT_EQ(ErrorOf(Post(desk, Path(child, "date-of-birth"), "{\"dateOfBirth\":\"2026-03-04\"}")),
            "a date of birth is a day in the past");
  EXPECT_EQ(ErrorOf(Post(desk, Path(child, "date-of-birth"), "[")), "That date could not be read.");

  // The order of the rows matters: the second BCG is refused because the one before it was saved.
  // Both ends of the allowed span are included, with BCG accepted on the day of birth, 31 May, and
  // MR-1 on the clock's own day, 3 March, while 30 May and 4 March are refused. A month without
  // its leading zero gets the same message as a day out of range.
  struct Case {
    std::string code, on;
    bool elsewhere;
    std::string place;
    int status;
    std::string error;
  } cases[] = {
      {"BCG", "2025-05-30", false, "", 400,
       "a dose is given on or after the day of birth, and not in the future"},
      {"BCG", "2026-03-04", false, "", 400,
       "a dose is given on or after the day of birth, and not in the future"},
      {"BCG", "2025-5-31", false, "", 400,
       "a dose is given on or after the day of birth, and not in the future"},
      {"BCG", "2025-05-31", true, "   ", 400, "a dose given elsewhere needs where"},
      {"BCG", "2025-05-31", false, "", 200, ""},
      {"BCG", "2025-06-02", false, "", 400, "that dose is already on the card"},
      {"MR-1", "2026-03-03", true, " City PHC ", 200, ""},
  };
  for (const Case& c : cases) {
    auto r = Dose(c.code, c.on, c.elsewhere, c.place);
    EXPECT_EQ(r.status, c.status) << c.code << " " << c.on << " " << r.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.code << " " << c.on;
  }
  // A dose given here is put down to the nurse who entered it. One given elsewhere has no giver,
  // but still names who recorded it.
  EXPECT_EQ(t->Int("SELECT given_by FROM immunisations WHERE vaccine = 'BCG'"), nurse_id);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM immunisations WHERE vaccine = 'MR-1' AND given_by IS NULL AND "
                   "place = 'City PHC' AND batch = 'B-17' AND recorded_by = ?",
                   {nurse_id}),
            1);

  auto r = Get(nurse, Path(child));
  ASSERT_EQ(r.status, 200) << r.body;
  auto card = Parse(r.body);
  EXPECT_EQ(TextAt(card, "dateOfBirth"), "2025-05-31");
  const auto& groups = card.Find("groups")->items();
  // The size is asserted first because groups 0, 4 and 5 are indexed below.
  ASSERT_EQ(groups.size(), 9u);
  // One dose does not settle a group: BCG is on the card and the group is still overdue.
  EXPECT_EQ(TextAt(groups[0], "status"), "overdue");
  const json::Value& bcg = groups[0].Find("doses")->items()[0];
  EXPECT_EQ(TextAt(*bcg.Find("given"), "by"), "Nina");
  EXPECT_EQ(TextAt(groups[4], "label"), "9\u201312 months");
  // Nine months after 31 May 2025 would be 31 February 2026. That February has 28 days, so the
  // three left over carry the date to 3 March.
  EXPECT_EQ(TextAt(groups[4], "dueOn"), "2026-03-03");
  // Due on the very day it falls due, and still due with MR-1 already given.
  EXPECT_EQ(TextAt(groups[4], "status"), "due");
  const auto& doses = groups[4].Find("doses")->items();
  EXPECT_EQ(doses[0].Find("given")->Find("by"), nullptr);  // given elsewhere
  EXPECT_EQ(TextAt(*doses[0].Find("given"), "place"), "City PHC");
  // A dose that is not optional leaves the field out and does not send false.
  EXPECT_EQ(doses[0].Find("optional"), nullptr);
  EXPECT_TRUE(doses[3].Find("optional")->boolean());
  EXPECT_EQ(TextAt(groups[5], "status"), "upcoming");

  EXPECT_EQ(Get(nurse, Path(999999)).status, 404);
  EXPECT_EQ(ErrorOf(Get(nurse, "/api/patients/x/vaccinations")), "That patient could not be identified.");
  EXPECT_EQ(ErrorOf(Post(nurse, Path(child), "[")), "That dose could not be read.");
  // The desk may set the date of birth, as above, but may not open the card.
  EXPECT_EQ(Get(desk, Path(child)).status, 403);
}

INSTANTIATE_TEST_SUITE_P(Engines, VaccinationRoutesTest,
                         ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
