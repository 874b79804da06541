/*
 * Checks parsing and formatting of moments and calendar dates, and the name of the local zone.
 * Moments are stored in UTC and shown in local time, so the expected local values hold only at
 * +05:30. The zone name test changes TZ for the whole process and has to put it back.
 */
#include "base/timeutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace corv {
namespace {

using namespace timeutil;

// Dereferences the result unchecked, so pass only literals that parse.
Time At(const char* stored) { return *ParseStored(stored); }

TEST(Time, StoredAndRFC3339) {
  // Tests run with TZ=Asia/Kolkata.
  Time t = At("2026-03-05 08:37:09");
  EXPECT_EQ(Stored(t), "2026-03-05 08:37:09");
  EXPECT_EQ(RFC3339UTC(t), "2026-03-05T08:37:09Z");
  EXPECT_EQ(RFC3339Local(t), "2026-03-05T14:07:09+05:30");
  EXPECT_EQ(*ParseRFC3339("2026-03-05T14:07:09+05:30"), t);
  EXPECT_EQ(*ParseStored("2026-03-05T08:37:09Z"), t);
  EXPECT_EQ(*ParseStored("2026-03-05 08:37:09.250+00"), t + std::chrono::milliseconds(250));
  EXPECT_FALSE(ParseRFC3339("2026-03-05T08:37:09").ok());  // no zone
  EXPECT_FALSE(ParseStored("2026-02-30 00:00:00").ok());
}

TEST(Time, DisplayLayouts) {
  Time t = At("2026-03-05 08:37:00");  // 2:07 PM in Kolkata
  // Layouts show how the reference moment, Monday 2 January 2006 at 15:04, would be written.
  struct Case {
    const char* layout;
    const char* want;
  } cases[] = {
      {"2 Jan 2006", "5 Mar 2026"},
      {"3:04 PM", "2:07 PM"},
      {"2 January 2006, 3:04 PM", "5 March 2026, 2:07 PM"},
      {"Mon 02/01/2006 15:04", "Thu 05/03/2026 14:07"},
      {"Monday", "Thursday"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(t, c.layout), c.want) << c.layout;
  // 18:30 UTC plus 5:30 is local midnight, which a 12-hour clock shows as 12 and not 0.
  EXPECT_EQ(Format(At("2026-03-04 18:30:00"), "3:04 PM"), "12:00 AM");
}

TEST(Date, ParseStrictAndAdd) {
  EXPECT_TRUE(ParseDate("2024-02-29").ok());
  for (const char* bad : {"2024-02-30", "2023-02-29", "2024-2-01", "2024-13-01", "24-01-01", "2024-01-01x", ""}) {
    EXPECT_FALSE(ParseDate(bad).ok()) << bad;
  }
  // Add takes years, months and days. A day the target month lacks runs on into the next: 31 May
  // plus one month is 31 June, hence 1 July.
  Date may31 = *ParseDate("2025-05-31");
  EXPECT_EQ(may31.Add(0, 9, 0).String(), "2026-03-03");  // 31 Feb rolls over
  EXPECT_EQ(may31.Add(0, 1, 0).String(), "2025-07-01");
  EXPECT_EQ(may31.Add(0, -3, 0).String(), "2025-03-03");
  EXPECT_EQ(may31.Add(1, 0, 1).String(), "2026-06-01");
  EXPECT_EQ(ParseDate("2026-03-05")->Weekday(), 4);  // Thursday
  // 19:00 UTC is already 00:30 on the 5th locally; the next check goes the other way, from the
  // local date to its midnight in UTC.
  EXPECT_EQ(LocalDate(At("2026-03-04 19:00:00")).String(), "2026-03-05");
  EXPECT_EQ(Stored(LocalMidnight(*ParseDate("2026-03-05"))), "2026-03-04 18:30:00");
}

// The zone the health reply names for the client: only a name the zone
// database holds, never a POSIX rule or a path that climbs out of it.
TEST(Time, LocalZoneName) {
  const char* was = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv, and nullopt keeps
  // an unset TZ apart from an empty one.
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"Asia/Kolkata", "Asia/Kolkata"},
      {":America/New_York", "America/New_York"},
      {":/usr/share/zoneinfo/Europe/London", "Europe/London"},
      {"/usr/share/zoneinfo/posix/Asia/Dubai", "Asia/Dubai"},
      {"UTC", "UTC"},
      {"IST-5:30", ""},
      {"Nowhere/Atlantis", ""},
      {"../zoneinfo/Asia/Kolkata", ""},
      {"Asia/../../../etc/passwd", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(LocalZoneName(), c.want) << c.tz;
  }
  if (saved) setenv("TZ", saved->c_str(), 1);
  else unsetenv("TZ");
  // Changing the variable alone does not refresh the zone the C library holds, so later tests
  // could otherwise see a stale one.
  tzset();
}

}  // namespace
}  // namespace corv
