// The appointment book's calendar rules as pure functions: clinic hours,
// slots, the session of a time, weeks of the month, a doctor's day, leave,
// and the timetable's check.
#include "service/appointments/sessions.h"

#include <gtest/gtest.h>

#include <functional>

#include "service/appointments/timetable.h"

namespace corv::service {
namespace {

// Both results are dereferenced unchecked, so pass only times that ParseClock can read.
Session S(const char* from, const char* to) { return {*ParseClock(from), *ParseClock(to)}; }

// A text that does not parse is reported here and gives no sessions, since an ASSERT cannot be
// used in a function that returns a value.
std::vector<Session> Hours(const char* text) {
  auto h = ParseClinicHours(text);
  EXPECT_TRUE(h.ok()) << text;
  return h.ok() ? *h : std::vector<Session>{};
}

Date D(const char* s) { return *ParseDate(s); }

TEST(ClinicHours, ParsesOrRefusesWithOneSentence) {
  EXPECT_EQ(Hours("09:00-13:00, 17:00-20:00"),
            (std::vector<Session>{S("09:00", "13:00"), S("17:00", "20:00")}));
  // A missing leading zero, stray spaces and empty pieces between commas are forgiven: the result
  // equals the one above.
  EXPECT_EQ(Hours("9:00-13:00,, 17:00-20:00 ,"),
            (std::vector<Session>{S("09:00", "13:00"), S("17:00", "20:00")}));
  // Written evening first, kept in that order.
  EXPECT_EQ(Hours("17:00-20:00, 09:00-13:00"),
            (std::vector<Session>{S("17:00", "20:00"), S("09:00", "13:00")}));
  // These cover an end before or at the start, a missing end or missing minutes, no session at
  // all, an hour past 23, wrong separators and trailing text. One bad piece refuses the whole
  // list, even after a good one.
  for (const char* bad : {"13:00-09:00", "09:00-09:00", "09:00", "9-13", "", ",", "24:00-25:00", "9.00-13:00",
                          "09:00-13:00, 9:5-10:00", "09:00-13:00x"}) {
    auto h = ParseClinicHours(bad);
    ASSERT_FALSE(h.ok()) << bad;
    EXPECT_EQ(h.error().message(), "clinic hours look like \"09:00-13:00, 17:00-20:00\"") << bad;
  }
}

TEST(Slots, StepThroughEachSessionWhileAWholeSlotFits) {
  const auto hours = Hours("09:00-13:00, 17:00-20:00");
  auto fifteen = SlotsFor(hours, 15);
  // Four hours hold 16 slots of 15 minutes and three hours hold 12, together 28. Index 15 is
  // therefore the morning's last slot and 16 the evening's first.
  ASSERT_EQ(fifteen.size(), 28u);
  EXPECT_EQ(fifteen.front(), "09:00");
  EXPECT_EQ(fifteen[15], "12:45");
  EXPECT_EQ(fifteen[16], "17:00");
  EXPECT_EQ(fifteen.back(), "19:45");
  auto twenty_five = SlotsFor({S("09:00", "13:00")}, 25);
  // 240 minutes hold nine slots of 25. The ninth runs from 12:20 to 12:45; a tenth would end at
  // 13:10, after the session.
  ASSERT_EQ(twenty_five.size(), 9u);
  EXPECT_EQ(twenty_five.back(), "12:20");
  // 180 minutes hold four slots of 40. The last ends at 19:40, and the 20 minutes left over give
  // no slot.
  EXPECT_EQ(SlotsFor({S("17:00", "20:00")}, 40),
            (std::vector<std::string>{"17:00", "17:40", "18:20", "19:00"}));
}

// SessionOf places a readable time even when the clinic is shut, while InSessions and
// SessionHolding accept only a time from a session's start up to, but not including, its end.
TEST(Slots, SessionOfAndInSessions) {
  const auto hours = Hours("09:00-13:00, 17:00-20:00");
  // holding: the session the time lies inside, which a booking counts in.
  struct Case {
    const char* time;
    // The index from SessionOf. Here -1 marks a time that cannot be read; a time outside the hours
    // still gets a session.
    int session;
    bool inside;
    int holding;
  } cases[] = {
      {"08:40", 0, false, -1},  // before the day: the first session
      {"09:00", 0, true, 0},   {"12:59", 0, true, 0},
      {"13:00", 1, false, -1},  // a session's end belongs to the next
      {"13:30", 1, false, -1},  // in the gap: the next session
      {"17:00", 1, true, 1},   {"20:00", 1, false, -1},
      {"21:10", 1, false, -1},  // after the day: the last
      {"9:00", 0, true, 0},     // read as a clock time
      {"noon", -1, false, -1}, {"", -1, false, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SessionOf(hours, c.time), c.session) << c.time;
    EXPECT_EQ(InSessions(hours, c.time), c.inside) << c.time;
    EXPECT_EQ(SessionHolding(hours, c.time), c.holding) << c.time;
  }
  // Without sessions there is nothing to fall back on, so even a readable time gives -1.
  EXPECT_EQ(SessionOf({}, "10:00"), -1);
  EXPECT_EQ(SessionHolding({}, "10:00"), -1);
  // Evening first: 10:00 falls in the first session that ends after it, but
  // lies inside the second.
  EXPECT_EQ(SessionOf(Hours("17:00-20:00, 09:00-13:00"), "10:00"), 0);
  EXPECT_EQ(SessionHolding(Hours("17:00-20:00, 09:00-13:00"), "10:00"), 1);
  // After morning leave only the evening is left: a 09:00 booking is in no
  // session, though SessionOf would place it in the evening.
  const auto evening = ApplyLeave(hours, {"morning"});
  EXPECT_EQ(SessionOf(evening, "09:00"), 0);
  EXPECT_EQ(SessionHolding(evening, "09:00"), -1);
}

TEST(Weeks, ParseAndFormat) {
  EXPECT_EQ(ParseWeeks(""), std::vector<int>{});
  // Pieces that are not numbers are dropped without an error, so "x" and the empty last piece
  // leave 1 and 3.
  EXPECT_EQ(ParseWeeks("1, 3,x,"), (std::vector<int>{1, 3}));
  EXPECT_EQ(FormatWeeks({1, 3}), "1,3");
  EXPECT_EQ(FormatWeeks({}), "");
}

TEST(DoctorsDay, RowsRunOnTheirWeekdayAndWeeksOfTheMonth) {
  // March 2027: the 1st is a Monday.
  const TimetableSession first_and_third{1, "17:00", "20:00", {1, 3}};
  // The Mondays of this month are the 1st, 8th, 15th, 22nd and 29th, so weeks 1 and 3 mean the 1st
  // and the 15th.
  struct Case {
    const char* day;
    bool runs;
  } cases[] = {
      {"2027-03-01", true},  {"2027-03-08", false}, {"2027-03-15", true},
      {"2027-03-22", false}, {"2027-03-29", false}, {"2027-03-02", false},  // a Tuesday
  };
  for (const Case& c : cases) EXPECT_EQ(first_and_third.RunsOn(D(c.day)), c.runs) << c.day;
  const TimetableSession fifth{1, "17:00", "20:00", {5}};
  // The 29th is the fifth Monday, which the row for weeks 1 and 3 skipped above.
  EXPECT_TRUE(fifth.RunsOn(D("2027-03-29")));
  const TimetableSession every_monday{1, "17:00", "20:00", {}};
  // An empty list of weeks puts no limit on the week, so the fourth Monday counts too.
  EXPECT_TRUE(every_monday.RunsOn(D("2027-03-22")));

  const auto hours = Hours("09:00-13:00, 17:00-20:00");
  // No rows at all: the clinic hours every day, Sundays included.
  EXPECT_EQ(SessionsOn({}, hours, D("2027-03-07")), hours);
  // Monday rows only: none on a Tuesday; on Monday sorted by start.
  const std::vector<TimetableSession> monday = {{1, "17:00", "20:00", {}}, {1, "09:00", "11:00", {}}};
  // Once a doctor has rows, the clinic hours no longer fill in for a weekday without one: the
  // answer is empty, not hours.
  EXPECT_TRUE(SessionsOn(monday, hours, D("2027-03-02")).empty());
  EXPECT_EQ(SessionsOn(monday, hours, D("2027-03-01")),
            (std::vector<Session>{S("09:00", "11:00"), S("17:00", "20:00")}));
}

// Morning leave takes what lies before 14:00 and evening leave what lies after. 10:00-18:00 is cut
// to 14:00-18:00 or 10:00-14:00, while the split day has no session across 14:00 and loses whole
// ones. An unknown part such as "afternoon" takes nothing.
TEST(DoctorsDay, LeaveCutsSessionsAtTwoOClock) {
  const auto split = Hours("09:00-13:00, 17:00-20:00");
  const std::vector<Session> long_day = {S("10:00", "18:00")};
  struct Case {
    std::vector<Session> sessions;
    std::vector<std::string> parts;
    std::vector<Session> left;
  } cases[] = {
      {split, {}, split},
      {split, {"day"}, {}},
      {split, {"morning"}, {S("17:00", "20:00")}},
      {long_day, {"morning"}, {S("14:00", "18:00")}},
      {long_day, {"evening"}, {S("10:00", "14:00")}},
      {split, {"evening"}, {S("09:00", "13:00")}},
      {long_day, {"morning", "evening"}, {}},
      {split, {"afternoon"}, split},
  };
  for (const Case& c : cases) {
    // The label names just the first part, so the case with both parts is reported as "morning".
    EXPECT_EQ(ApplyLeave(c.sessions, c.parts), c.left) << (c.parts.empty() ? "none" : c.parts[0]);
  }
}

// A timetable whose other fields pass Check, so that the sessions given decide the outcome.
Timetable Week(std::vector<TimetableSession> sessions) {
  Timetable t;
  t.booking = "slots";
  t.slot_minutes = 15;
  t.sessions = std::move(sessions);
  return t;
}

TEST(TimetableCheck, NormalisesSessions) {
  Timetable t = Week({{1, " 9:00", "13:00 ", {3, 1, 3}}, {2, "09:00", "13:00", {5, 4, 3, 2, 1}}});
  // Check returns an error that reads as false when nothing is wrong, and it rewrites the sessions
  // in place; the lines below read the rewritten values.
  ASSERT_FALSE(t.Check());
  EXPECT_EQ(t.sessions[0].starts, "09:00");
  EXPECT_EQ(t.sessions[0].ends, "13:00");
  // The weeks come back sorted and without duplicates: 3, 1, 3 becomes 1, 3.
  EXPECT_EQ(t.sessions[0].weeks, (std::vector<int>{1, 3}));
  // All five weeks together are no restriction, so they are stored as the empty list, whatever
  // order they were given in.
  EXPECT_TRUE(t.sessions[1].weeks.empty());
}

TEST(TimetableCheck, RefusesWithTheFirstFailure) {
  // Starts from a fresh, valid timetable per call, so the change is the one thing that can make
  // Check fail and nothing carries over between cases.
  auto with = [](auto change) {
    Timetable t = Week({{1, "09:00", "13:00", {}}});
    change(t);
    return t.Check();
  };
  struct Case {
    const char* name;
    std::function<void(Timetable&)> change;
    // Points at the sentinel error that Is must recognise.
    const Error* want;
  } cases[] = {
      {"booking", [](Timetable& t) { t.booking = "walk-in"; }, &ErrBookingStyle},
      {"slot 4", [](Timetable& t) { t.slot_minutes = 4; }, &ErrSlotLength},
      {"slot 121", [](Timetable& t) { t.slot_minutes = 121; }, &ErrSlotLength},
      {"limit -1", [](Timetable& t) { t.session_limit = -1; }, &ErrSessionLimit},
      {"limit 501", [](Timetable& t) { t.session_limit = 501; }, &ErrSessionLimit},
      {"review 91", [](Timetable& t) { t.review_days = 91; }, &ErrReviewDays},
      {"review item, 0 days", [](Timetable& t) { t.review_item_id = 7; }, &ErrReviewDays},
      {"end before start", [](Timetable& t) { t.sessions[0].ends = "08:00"; }, &ErrSessionTimes},
      {"weekday 7", [](Timetable& t) { t.sessions[0].weekday = 7; }, &ErrSessionTimes},
      {"unreadable time", [](Timetable& t) { t.sessions[0].starts = "9"; }, &ErrSessionTimes},
      {"week 6", [](Timetable& t) { t.sessions[0].weeks = {6}; }, &ErrWeeks},
      {"week 0", [](Timetable& t) { t.sessions[0].weeks = {0}; }, &ErrWeeks},
  };
  for (const Case& c : cases) EXPECT_TRUE(with(c.change).Is(*c.want)) << c.name;
  // 500 and 90 pass where 501 and 91 were refused, so both upper limits are inclusive. The review
  // item that failed with 0 review days passes with 90.
  EXPECT_FALSE(with([](Timetable& t) {
    t.session_limit = 500;
    t.review_item_id = 7;
    t.review_days = 90;
  }));
}

// A clash needs the same weekday, a shared week and times that cross. An empty week list means
// every week, so it clashes with a row for week 1, while weeks 1 and 2 keep two rows apart. An end
// equal to the next start does not cross.
TEST(TimetableCheck, OverlapsOfNeighboursThatShareAWeek) {
  struct Case {
    std::vector<TimetableSession> sessions;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{1, "09:00", "13:00", {}}, {1, "12:00", "14:00", {}}},
       "two sessions on the same day overlap: Monday, 09:00–13:00 and 12:00–14:00"},
      // Given in the other order: named by start.
      {{{3, "12:00", "14:00", {}}, {3, "9:00", "13:00", {}}},
       "two sessions on the same day overlap: Wednesday, 09:00–13:00 and 12:00–14:00"},
      {{{1, "09:00", "13:00", {1}}, {1, "12:00", "14:00", {2}}}, ""},
      {{{1, "09:00", "13:00", {1, 2}}, {1, "12:00", "14:00", {2}}},
       "two sessions on the same day overlap: Monday, 09:00–13:00 and 12:00–14:00"},
      {{{1, "09:00", "13:00", {1}}, {1, "12:00", "14:00", {}}},
       "two sessions on the same day overlap: Monday, 09:00–13:00 and 12:00–14:00"},
      {{{1, "09:00", "13:00", {}}, {1, "13:00", "17:00", {}}}, ""},  // touching
      {{{1, "09:00", "13:00", {}}, {2, "12:00", "14:00", {}}}, ""},  // other weekdays
  };
  for (const Case& c : cases) {
    Timetable t = Week(c.sessions);
    Error err = t.Check();
    // The message of a passing check is empty, so one comparison serves accepted and refused
    // cases.
    EXPECT_EQ(err.message(), c.error);
    if (!c.error.empty()) {
      // The message names the day and both times, so callers that need the kind of failure use Is.
      EXPECT_TRUE(err.Is(ErrSessionsOverlap));
    }
  }
}

}  // namespace
}  // namespace corv::service
