// Reporting periods: a named span of local calendar days with a label for
// the screen, from its first local midnight (inclusive) to the first
// instant after it (exclusive).
//
// Resolving never fails: an unknown name (names match exactly, case
// included) is today, and an unreadable custom date falls back to today
// (start) or tomorrow (end); a custom date reads when it is YYYY-MM-DD of
// the years 1970 to 2099. Day steps are calendar steps, not 24 hours.
//
// Pure functions over the given "now" and the process's time zone; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/timeutil.h"

namespace corv::json {
class Writer;
}

namespace corv::service {

struct Period {
  // today, yesterday, week, month, custom, 7days, 30days, 3months, year, or
  // one of these followed by "-previous".
  std::string name;
  Time from{};  // a local midnight
  Time to{};
  std::string label;

  // The bounds in the stored timestamp form (UTC), for ">= from AND < to".
  std::pair<std::string, std::string> Args() const;
  // The bounds as local dates YYYY-MM-DD (from inclusive, to exclusive), for
  // columns holding dates as text.
  std::pair<std::string, std::string> Dates() const;

  // {"name", "from", "to", "label"}; the times in RFC 3339 with the local
  // offset.
  void WriteJSON(json::Writer& w) const;
};

// A day a custom period can start or end on: YYYY-MM-DD of the years 1970
// to 2099.
Result<Date> CustomDate(std::string_view s);

// today (also for any unknown name), yesterday, week (from Monday), month,
// custom (from and to as YYYY-MM-DD, to inclusive).
Period ResolvePeriod(std::string_view name, std::string_view from, std::string_view to, Time now);
// The presets 7days, 30days, 3months (91 days) and year; anything else as
// ResolvePeriod.
Period ResolveDashboardPeriod(std::string_view name, std::string_view from, std::string_view to, Time now);
// The period and the one of equal length that ends where it starts.
std::pair<Period, Period> DashPeriods(const Period& p);

// a when it is not empty, else b.
inline std::string OrElse(std::string_view a, std::string_view b) { return std::string(a.empty() ? b : a); }

}  // namespace corv::service
