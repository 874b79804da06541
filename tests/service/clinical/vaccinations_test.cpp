// The vaccination card as a pure function of the date of birth, the doses
// had and today: the schedule's days, the four statuses and the next group.
#include "service/clinical/vaccinations.h"

#include <gtest/gtest.h>

namespace corv::service {
namespace {

Date D(int y, int m, int d) { return Date{y, m, d}; }

GivenDoses Had(std::initializer_list<const char*> codes) {
  GivenDoses g;
  for (const char* c : codes) g[c] = GivenDose{"2025-06-01", "", true, "PHC", ""};
  return g;
}

TEST(VaccinationCardTest, TheScheduleIsNineGroupsOfTwentySevenDoses) {
  const auto& s = VaccineSchedule();
  ASSERT_EQ(s.size(), 9u);
  int doses = 0, optional = 0;
  for (const auto& g : s) {
    for (const Dose& d : g.doses) {
      ++doses;
      optional += d.optional;
    }
  }
  EXPECT_EQ(doses, 27);
  EXPECT_EQ(optional, 2);
  EXPECT_EQ(s[4].label, "9\u201312 months");
}

TEST(VaccinationCardTest, DaysAndStatuses) {
  const Date born = D(2025, 5, 31);
  struct Case {
    Date born, today;
    GivenDoses given;
    size_t group;
    std::string due_on, until, status;
  } cases[] = {
      // 31 May + 9 months runs over to 3 March (2 March when February has 29 days).
      {born, D(2026, 3, 3), {}, 4, "2026-03-03", "2026-05-31", "due"},
      {D(2027, 5, 31), D(2027, 6, 1), {}, 4, "2028-03-02", "2028-05-31", "upcoming"},
      {born, D(2026, 3, 2), {}, 4, "2026-03-03", "2026-05-31", "upcoming"},
      {born, D(2026, 5, 31), {}, 4, "2026-03-03", "2026-05-31", "due"},
      {born, D(2026, 6, 1), {}, 4, "2026-03-03", "2026-05-31", "overdue"},
      // Done before its day; the optional JE-1 is not needed.
      {born, D(2025, 6, 1), Had({"MR-1", "FIPV-3", "PCV-BOOST"}), 4, "2026-03-03", "2026-05-31", "done"},
      {born, D(2026, 4, 1), Had({"MR-1", "FIPV-3"}), 4, "2026-03-03", "2026-05-31", "due"},
      // Born today: the birth group is due, the rest upcoming.
      {born, born, {}, 0, "2025-05-31", "2025-06-14", "due"},
      {born, born, {}, 1, "2025-07-12", "2025-08-08", "upcoming"},
      {D(2024, 2, 29), D(2025, 3, 1), {}, 6, "2029-03-01", "2030-03-01", "upcoming"},
      {D(2024, 2, 29), D(2030, 3, 1), {}, 6, "2029-03-01", "2030-03-01", "due"},
  };
  for (const Case& c : cases) {
    auto card = Card(c.born, c.given, c.today);
    ASSERT_EQ(card.size(), 9u);
    const CardGroup& g = card[c.group];
    SCOPED_TRACE(c.born.String() + " on " + c.today.String() + " group " + std::to_string(c.group));
    EXPECT_EQ(g.due_on, c.due_on);
    EXPECT_EQ(g.until, c.until);
    EXPECT_EQ(g.status, c.status);
  }
}

TEST(VaccinationCardTest, NextDueIsTheFirstGroupNotDoneOverdueIncluded) {
  const Date born = D(2025, 5, 31);
  auto next = NextDue(born, Had({"BCG", "OPV-0", "HEPB-0"}), D(2025, 9, 1));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->index, 1);
  EXPECT_EQ(next->group.status, "overdue");

  GivenDoses all;
  for (const auto& g : VaccineSchedule()) {
    for (const Dose& d : g.doses) {
      if (!d.optional) all[std::string(d.code)] = GivenDose{"2025-06-01"};
    }
  }
  EXPECT_FALSE(NextDue(born, all, D(2040, 1, 1)));
  // A code not on the schedule changes nothing.
  all["XYZ"] = GivenDose{"2025-06-01"};
  EXPECT_FALSE(NextDue(born, all, D(2040, 1, 1)));
}

}  // namespace
}  // namespace corv::service
