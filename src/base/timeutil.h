// Time helpers.
//
// Time is a UTC instant (system_clock). The stored form in the database is
// "YYYY-MM-DD HH:MM:SS" in UTC; the API carries RFC 3339. Local time is the
// process's time zone (TZ), read through localtime_r/mktime; month and day
// names come from our own English tables, never from the locale.
//
// Format() takes Go-style layouts built from the reference time
// "Mon Jan 2 15:04:05 2006 -0700" ("2 Jan 2006", "3:04 PM",
// "2 January 2006, 3:04 PM", "2006-01-02"), so a layout reads as the text it
// produces.
//
// Clock: services ask an injected Clock for "now", so tests can fix it.
// All functions are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corv {

using Time = std::chrono::system_clock::time_point;

// A calendar date without a zone.
struct Date {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31

  bool operator==(const Date&) const = default;
  auto operator<=>(const Date&) const = default;

  // "YYYY-MM-DD".
  std::string String() const;
  // Go's AddDate: adds years, months and days, then normalises, so that
  // 31 May + 9 months is 3 March (31 February rolls over).
  Date Add(int years, int months, int days) const;
  // Days since 1970-01-01 (may be negative).
  int64_t DaysSinceEpoch() const;
  static Date FromDaysSinceEpoch(int64_t days);
  // 0 = Sunday .. 6 = Saturday.
  int Weekday() const;
};

// Strict YYYY-MM-DD: four-digit year, two-digit month and day, a real date
// (2024-02-30 is refused).
Result<Date> ParseDate(std::string_view s);

namespace timeutil {

extern const char* const kMonthNames[12];
extern const char* const kMonthShort[12];
extern const char* const kDayNames[7];
extern const char* const kDayShort[7];

// Seconds since the epoch, and back.
int64_t Unix(Time t);
Time FromUnix(int64_t seconds);
// Truncated to whole seconds.
Time TruncateSeconds(Time t);

// The stored form, UTC.
std::string Stored(Time t);
// Reads the stored form; also accepts RFC 3339 (what PostgreSQL gives back
// through the handle) and "YYYY-MM-DD HH:MM:SS.ffffff".
Result<Time> ParseStored(std::string_view s);

std::string RFC3339UTC(Time t);    // 2026-03-05T08:37:00Z
std::string RFC3339Local(Time t);  // 2026-03-05T14:07:00+05:30
Result<Time> ParseRFC3339(std::string_view s);

// Formats t by a Go-style layout, in local time (or UTC when utc is true).
std::string Format(Time t, std::string_view layout, bool utc = false);

// The local calendar date of t.
Date LocalDate(Time t);
// Local midnight at the start of d, as an instant.
Time LocalMidnight(const Date& d);
// UTC midnight at the start of d.
Time UTCMidnight(const Date& d);
// Local wall-clock time of day in seconds since midnight.
int LocalSecondsOfDay(Time t);
// The name of the process's time zone in the zone database
// ("Asia/Kolkata"): TZ when it names a zone file that exists, else the zone
// /etc/localtime links to. Empty when no name is known (a POSIX rule such as
// "IST-5:30", an unknown name, Windows); the offset is then all there is.
std::string LocalZoneName();

}  // namespace timeutil

// The source of "now". Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // The process-wide real clock.
  static const Clock& System();
};

// A clock that says what it was told; for tests.
class FixedClock : public Clock {
 public:
  explicit FixedClock(Time t) : ns_(t.time_since_epoch().count()) {}
  Time Now() const override { return Time(Time::duration(ns_.load())); }
  void Set(Time t) { ns_.store(t.time_since_epoch().count()); }
  void Advance(std::chrono::nanoseconds d) {
    ns_.fetch_add(std::chrono::duration_cast<Time::duration>(d).count());
  }

 private:
  std::atomic<Time::rep> ns_;
};

}  // namespace corv
