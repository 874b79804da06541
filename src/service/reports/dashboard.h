// The owner's dashboard: one period against the period of equal length just
// before it, with a day-by-day series, best sellers and a weekday-by-hour
// grid of collections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/common/period.h"
#include "service/reports/revenue.h"

namespace corv::json {
class Writer;
}

namespace corv::service {

// A figure against the previous period's. percent is null when previous is
// 0; better is value >= previous unless lower_is_better.
struct PeriodChange {
  double value = 0;
  double previous = 0;
  std::optional<double> percent;
  double points = 0;
  bool better = false;

  static PeriodChange Of(double value, double previous, bool lower_is_better = false);
  void WriteJSON(json::Writer& w) const;
};

// One local day of collections.
struct DayPoint {
  std::string date;   // YYYY-MM-DD
  std::string label;  // "2 Jan"
  int64_t collected_paise = 0;
  int64_t patients = 0;
  int64_t bills = 0;
  int64_t average_paise = 0;  // collected / bills, fraction dropped
  double pharmacy_margin_percent = 0;

  void WriteJSON(json::Writer& w) const;
};

// Collections in one local hour of one weekday (0 Monday .. 6 Sunday).
struct HourCell {
  int weekday = 0;
  int hour = 0;
  int64_t collected_paise = 0;

  void WriteJSON(json::Writer& w) const;
};

struct Dashboard {
  Period period;
  Period previous_period;
  int64_t collected_paise = 0;  // kept: collected - refunded
  PeriodChange collected_change;
  int64_t refunded_paise = 0;
  int64_t outstanding_paise = 0;
  int64_t outstanding_count = 0;
  PeriodChange patients;
  PeriodChange average_bill;
  PeriodChange pharmacy_margin;
  PeriodChange discount_share;
  std::vector<DayPoint> series;           // one per day of the period
  std::vector<DayPoint> previous_series;  // one per day of the previous period
  std::vector<SourceRow> sources;
  std::vector<NamedAmount> by_doctor;
  std::vector<ItemRow> best_sellers;  // at most five; no cost or margin
  std::vector<HourCell> hours;        // by weekday, then hour

  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::service
