/*
 * Builds SQL expressions that turn a UTC column into a local day, hour or weekday. The constructor
 * scans the span and records each offset it finds with the instant it starts; Shifted turns that
 * list into one shift, and Day, Hour and Weekday wrap the shift in the functions of the chosen
 * database. The list is filled only in the constructor, so the expressions can be built in any
 * order.
 */
#include "service/reports/local_time_sql.h"

#include <chrono>
#include <ctime>

namespace corv::service {

namespace {

long OffsetAt(Time t) {
  std::time_t tt = static_cast<std::time_t>(timeutil::Unix(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

// The first second in (lo, hi] whose offset differs from lo's.
Time FirstChange(Time lo, Time hi) {
  // Bisection: lo keeps the old offset and hi a different one, so the caller must pass a hi whose
  // offset differs. A week of 604800 seconds takes about 20 halvings.
  const long before = OffsetAt(lo);
  while (hi - lo > std::chrono::seconds(1)) {
    Time mid = lo + std::chrono::duration_cast<std::chrono::seconds>((hi - lo) / 2);
    if (OffsetAt(mid) == before) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

}  // namespace

LocalTimeSQL::LocalTimeSQL(const store::Dialect& dialect, std::string column, Time from, Time to)
    : postgres_(dialect.Name() == "postgres"), column_(std::move(column)) {
  // Added before the scan, so the list has an entry even when the span is empty and back() can be
  // called.
  offsets_.emplace_back(from, OffsetAt(from));
  // Offsets change a few times a year at most: look a week at a time and
  // find the exact second where one changed.
  constexpr auto kStep = std::chrono::hours(24 * 7);
  for (Time at = from; at < to;) {
    Time next = std::min(at + kStep, to);
    if (OffsetAt(next) != offsets_.back().second) {
      Time change = FirstChange(at, next);
      offsets_.emplace_back(change, OffsetAt(change));
      // Goes on from the change, not from next, so the rest of that week is still scanned.
      at = change;
    } else {
      at = next;
    }
  }
}

std::string LocalTimeSQL::Shifted() const {
  auto one = [&](long seconds) {
    // The sign is always written: 19800 gives +19800 seconds, -18000 gives -18000 seconds.
    std::string n = (seconds < 0 ? "-" : "+") + std::to_string(seconds < 0 ? -seconds : seconds);
    return postgres_ ? "interval '" + n + " seconds'" : "'" + n + " seconds'";
  };
  std::string shift;
  if (offsets_.size() == 1) {
    shift = one(offsets_[0].second);
  } else {
    shift = "CASE";
    // Each entry's instant ends the offset before it. With 3600 and then 7200 from instant T, rows
    // before T get +3600 and the ELSE gives +7200. The tests run in time order, so the first match
    // is the right one.
    for (size_t i = 1; i < offsets_.size(); ++i) {
      shift += " WHEN " + column_ + " < '" + timeutil::Stored(offsets_[i].first) + "' THEN " +
               one(offsets_[i - 1].second);
    }
    shift += " ELSE " + one(offsets_.back().second) + " END";
  }
  return postgres_ ? "(" + column_ + " + " + shift + ")" : shift;
}

std::string LocalTimeSQL::Day() const {
  if (postgres_) return "to_char(" + Shifted() + ", 'YYYY-MM-DD')";
  return "date(" + column_ + ", " + Shifted() + ")";
}

std::string LocalTimeSQL::Hour() const {
  if (postgres_) return "CAST(EXTRACT(HOUR FROM " + Shifted() + ") AS INTEGER)";
  return "CAST(strftime('%H', " + column_ + ", " + Shifted() + ") AS INTEGER)";
}

std::string LocalTimeSQL::Weekday() const {
  // ISODOW runs from 1 for Monday to 7 for Sunday, so subtracting 1 is enough.
  if (postgres_) return "(CAST(EXTRACT(ISODOW FROM " + Shifted() + ") AS INTEGER) - 1)";
  // %w starts at 0 for Sunday: Sunday becomes (0 + 6) % 7 = 6 and Monday (1 + 6) % 7 = 0.
  return "((CAST(strftime('%w', " + column_ + ", " + Shifted() + ") AS INTEGER) + 6) % 7)";
}

}  // namespace corv::service
