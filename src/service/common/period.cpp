/*
 * Turns a period's name and one given "now" into local calendar dates, then into a half-open span
 * between two midnights. ResolveDashboardPeriod tries its presets and the year first and hands
 * other names to ResolvePeriod, whose last branch is today, so both give a period for any name.
 * Apart from yesterday and custom, the resolved spans end at tomorrow's midnight, so today is
 * counted in them.
 */
#include "service/common/period.h"

#include <array>

#include "base/json.h"

namespace corv::service {

namespace {

struct Preset {
  std::string_view name;
  int days;
  std::string_view label;
};

constexpr std::array<Preset, 3> kPresets{{
    {"7days", 7, "Last 7 days"},
    {"30days", 30, "Last 30 days"},
    {"3months", 91, "Last 3 months"},
}};

// Takes the end date as exclusive: the span stops at the midnight that begins it, so callers pass
// the day after the last one wanted.
Period Make(std::string_view name, const Date& from, const Date& to, std::string label) {
  return Period{std::string(name), timeutil::LocalMidnight(from), timeutil::LocalMidnight(to),
                std::move(label)};
}

}  // namespace

// Far older or later dates are taken as not reading: a period of such days,
// and the period of equal length before it, would fall outside what a Time
// holds.
Result<Date> CustomDate(std::string_view s) {
  CORV_ASSIGN_OR_RETURN(Date d, ParseDate(s));
  if (d.year < 1970 || d.year > 2099) return Error::New("date " + std::string(s) + ": year out of range");
  return d;
}

std::pair<std::string, std::string> Period::Args() const {
  return {timeutil::Stored(from), timeutil::Stored(to)};
}

std::pair<std::string, std::string> Period::Dates() const {
  return {timeutil::LocalDate(from).String(), timeutil::LocalDate(to).String()};
}

void Period::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("name", name)
      .Field("from", timeutil::RFC3339Local(from))
      .Field("to", timeutil::RFC3339Local(to))
      .Field("label", label)
      .EndObject();
}

Period ResolvePeriod(std::string_view name, std::string_view from, std::string_view to, Time now) {
  const Date today = timeutil::LocalDate(now);
  const Date tomorrow = today.Add(0, 0, 1);
  if (name == "week") {
    // The weekday counts from Sunday as 0, so adding 6 modulo 7 gives the days since Monday:
    // Wednesday (3) steps back 2, Sunday (0) steps back 6.
    return Make("week", today.Add(0, 0, -((today.Weekday() + 6) % 7)), tomorrow, "This week");
  }
  if (name == "month") return Make("month", Date{today.year, today.month, 1}, tomorrow, "This month");
  if (name == "custom") {
    auto f = CustomDate(from);
    auto t = CustomDate(to);
    Date start = f.ok() ? *f : today;
    Date end = t.ok() ? t->Add(0, 0, 1) : tomorrow;
    Time start_at = timeutil::LocalMidnight(start);
    // The end is exclusive but the label names the last day included: a "to" of 5 March gives an
    // end of 6 March and a label ending in 5 March.
    Time last_day = timeutil::LocalMidnight(end.Add(0, 0, -1));
    std::string label =
        timeutil::Format(start_at, "2 Jan") + " to " + timeutil::Format(last_day, "2 Jan 2006");
    return Make("custom", start, end, std::move(label));
  }
  if (name == "yesterday") return Make("yesterday", today.Add(0, 0, -1), today, "Yesterday");
  return Make("today", today, tomorrow, "Today");
}

Period ResolveDashboardPeriod(std::string_view name, std::string_view from, std::string_view to, Time now) {
  const Date today = timeutil::LocalDate(now);
  const Date tomorrow = today.Add(0, 0, 1);
  for (const Preset& p : kPresets) {
    // Counting back from tomorrow includes today: on 10 June, 7days runs from 4 June up to 11
    // June, exclusive.
    if (name == p.name) return Make(p.name, tomorrow.Add(0, 0, -p.days), tomorrow, std::string(p.label));
  }
  if (name == "year") return Make("year", Date{today.year, 1, 1}, tomorrow, "This year");
  return ResolvePeriod(name, from, to, now);
}

std::pair<Period, Period> DashPeriods(const Period& p) {
  Period prev;
  prev.name = p.name + "-previous";
  prev.label = "Previous " + p.label;
  prev.to = p.from;
  // Sharing the boundary leaves neither gap nor overlap: 4 to 11 June is preceded by 28 May to 4
  // June.
  prev.from = p.from - (p.to - p.from);
  return {p, prev};
}

}  // namespace corv::service
