// Local calendar days, hours and weekdays of stored timestamps, worked out
// by the database without its own time zone.
//
// Timestamps are stored in UTC and the clinic reads them in the process's
// local zone (TZ). The database server's zone may be anything, so the
// expressions here shift the column by the local UTC offset themselves: the
// offsets in force over a span of time are looked up once (a zone with
// daylight saving has several) and written into the expression as a CASE
// over the instants where the offset changes. Every value written into the
// SQL is produced here from numbers and stored-time text, never taken from
// a request.
//
// An expression is valid for timestamps inside the span it was made for;
// outside it the nearest offset of the span is used. Thread-safe; a value
// object.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/timeutil.h"
#include "store/db.h"

namespace corv::service {

class LocalTimeSQL {
 public:
  // For `column` (a TIMESTAMP column or expression) with values in [from, to).
  LocalTimeSQL(const store::Dialect& dialect, std::string column, Time from, Time to);

  // The local date as "YYYY-MM-DD" text.
  std::string Day() const;
  // The local hour, an integer 0..23.
  std::string Hour() const;
  // The local weekday, an integer: 0 Monday .. 6 Sunday.
  std::string Weekday() const;

 private:
  // SQLite: the datetime modifier giving local time; PostgreSQL: the
  // column moved to local time.
  std::string Shifted() const;

  bool postgres_;
  std::string column_;
  // (first instant, offset in seconds) in time order; the first entry's
  // instant is not looked at.
  std::vector<std::pair<Time, long>> offsets_;
};

}  // namespace corv::service
