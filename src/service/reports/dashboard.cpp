// The dashboard: two revenue reports, the daily series of both periods and
// the best sellers.
#include "service/reports/dashboard.h"

#include <map>

#include "base/json.h"
#include "service/reports/analytics.h"
#include "service/reports/bill_lines.h"
#include "service/reports/local_time_sql.h"
#include "service/reports/report_json.h"

namespace corv::service {

namespace {

// A zero divisor gives 0, so a period without patients or sales yields a plain figure rather than
// infinity or NaN.
double Ratio(double a, double b) { return b == 0 ? 0 : a / b; }

// Collections per local day of a period, and per weekday and hour.
struct DailySeries {
  std::vector<DayPoint> days;
  std::vector<HourCell> hours;
};

// The hour cells only when with_hours.
Result<DailySeries> SeriesOf(store::DirectRunner& on, const Period& period, bool with_hours) {
  const auto [from, to] = period.Args();
  // The SQL expressions refer to i.paid_at, so each query that uses them must alias invoices as i.
  const LocalTimeSQL local(on.dialect(), "i.paid_at", period.from, period.to);
  // Shared by the first two queries; the end is exclusive, so a bill paid exactly at period.to
  // belongs to the next period.
  const std::string paid = " FROM invoices i WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ?";

  struct Bucket {
    int64_t collected = 0, bills = 0, patients = 0, medicine = 0, cost = 0;
  };
  // Keyed by the local day as text. The key from the SQL must read exactly like Date::String(), or
  // the lookup in the day loop below misses and the day shows zeros.
  std::map<std::string, Bucket> buckets;
  DailySeries out;
  {
    auto rows =
        on.Query("SELECT " + local.Day() + ", SUM(i.total_paise), COUNT(*), " + CountPatients("i.patient_id") +
                     paid + " GROUP BY 1",
                 {from, to});
    if (!rows.ok()) return Error::Wrap(rows.error(), "reading collections per day");
    for (const store::Row& r : *rows) {
      Bucket& b = buckets[r.Text(0)];
      b.collected = r.Int(1);
      b.bills = r.Int(2);
      // Distinct within one day only: a patient who pays on two days counts in both, so these
      // figures do not add up to the period's patients.
      b.patients = r.Int(3);
    }
  }
  if (with_hours) {
    auto rows = on.Query("SELECT " + local.Weekday() + ", " + local.Hour() + ", SUM(i.total_paise)" + paid +
                             " GROUP BY 1, 2 ORDER BY 1, 2",
                         {from, to});
    if (!rows.ok()) return Error::Wrap(rows.error(), "reading collections per hour");
    for (const store::Row& r : *rows) {
      // Only weekday and hour pairs with a paid bill get a cell, and a longer period sums, say,
      // all its Mondays at 10 into one.
      out.hours.push_back(HourCell{static_cast<int>(r.Int(0)), static_cast<int>(r.Int(1)), r.Int(2)});
    }
  }
  {
    // Lines as stored: a package line is not opened into its parts here.
    auto rows = on.Query(
        "SELECT " + local.Day() +
            ", SUM(ii.amount_paise), SUM(COALESCE((SELECT SUM(d.qty * b.cost_paise) FROM dispenses d "
            "JOIN medicine_batches b ON b.id = d.batch_id WHERE d.invoice_item_id = ii.id), 0)) "
            "FROM invoice_items ii JOIN invoices i ON i.id = ii.invoice_id WHERE ii.category IN ('medicine', "
            "'consumable') AND i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ? GROUP BY 1",
        {from, to});
    if (!rows.ok()) return Error::Wrap(rows.error(), "reading pharmacy margin per day");
    for (const store::Row& r : *rows) {
      Bucket& b = buckets[r.Text(0)];
      b.medicine = r.Int(1);
      b.cost = r.Int(2);
    }
  }
  // Walks the calendar rather than the buckets, so a day without collections still gets a point,
  // with zeros, and the series has no gaps.
  for (Date d = timeutil::LocalDate(period.from); timeutil::LocalMidnight(d) < period.to;
       d = d.Add(0, 0, 1)) {
    DayPoint p;
    p.date = d.String();
    p.label = timeutil::Format(timeutil::LocalMidnight(d), "2 Jan");
    if (auto it = buckets.find(p.date); it != buckets.end()) {
      const Bucket& b = it->second;
      p.collected_paise = b.collected;
      p.patients = b.patients;
      p.bills = b.bills;
      p.average_paise = b.bills > 0 ? b.collected / b.bills : 0;
      // Medicine here includes consumables. Sales of 20000 with a dispensed cost of 15000 give 25
      // percent; a cost above the sales gives a negative margin. Without sales the margin stays 0.
      if (b.medicine > 0)
        p.pharmacy_margin_percent = static_cast<double>(b.medicine - b.cost) / b.medicine * 100;
    }
    out.days.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// From 100 to 120 gives percent 20 and points 20. For a figure that is itself a percentage, points
// is the change in percentage points: a margin going from 20 to 25 has points 5 and percent 25. An
// unchanged figure counts as better, except with lower_is_better, where only a real drop does.
PeriodChange PeriodChange::Of(double value, double previous, bool lower_is_better) {
  PeriodChange m;
  m.value = value;
  m.previous = previous;
  if (previous != 0) m.percent = (value - previous) / previous * 100;
  m.points = value - previous;
  m.better = lower_is_better ? value < previous : value >= previous;
  return m;
}

void PeriodChange::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("value", value)
      .Field("previous", previous)
      .NullableDouble("percent", percent)
      .Field("points", points)
      .Field("better", better)
      .EndObject();
}

void DayPoint::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("date", date)
      .Field("label", label)
      .Field("collectedPaise", collected_paise)
      .Field("patients", patients)
      .Field("bills", bills)
      .Field("averagePaise", average_paise)
      .Field("pharmacyMarginPercent", pharmacy_margin_percent)
      .EndObject();
}

void HourCell::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("weekday", weekday)
      .Field("hour", hour)
      .Field("collectedPaise", collected_paise)
      .EndObject();
}

void Dashboard::WriteJSON(json::Writer& w) const {
  // Writes the key and then the object, since PeriodChange writes only its own braces and fields.
  auto move = [&](std::string_view key, const PeriodChange& m) {
    w.Key(key);
    m.WriteJSON(w);
  };
  w.BeginObject().Key("period");
  period.WriteJSON(w);
  w.Key("previousPeriod");
  previous_period.WriteJSON(w);
  w.Field("collectedPaise", collected_paise);
  move("collectedChange", collected_change);
  w.Field("refundedPaise", refunded_paise)
      .Field("outstandingPaise", outstanding_paise)
      .Field("outstandingCount", outstanding_count);
  move("patients", patients);
  move("averageBill", average_bill);
  move("pharmacyMargin", pharmacy_margin);
  move("discountShare", discount_share);
  WriteList(w, "series", series);
  WriteList(w, "previousSeries", previous_series);
  WriteList(w, "sources", sources);
  WriteList(w, "byDoctor", by_doctor);
  WriteList(w, "bestSellers", best_sellers);
  WriteList(w, "hours", hours);
  w.EndObject();
}

Result<Dashboard> Analytics::DashboardFor(const Ctx& ctx, const Period& period) {
  Dashboard d;
  // The first period is the one shown, the second the one it is compared with. What follows uses
  // cur, not the period passed in, so that all figures cover the same span.
  auto [cur, prev] = DashPeriods(period);
  // The dashboard shows no payments list: the reports leave it out.
  CORV_ASSIGN_OR_RETURN(Revenue now, RevenueOf(ctx, cur, false));
  CORV_ASSIGN_OR_RETURN(Revenue before, RevenueOf(ctx, prev, false));
  d.period = cur;
  d.previous_period = prev;
  // The headline figure is net of refunds, while the average bill and the discount share below
  // divide by or into collected_paise, before refunds.
  d.collected_paise = now.kept_paise;
  d.refunded_paise = now.refunded_paise;
  d.outstanding_paise = now.outstanding_paise;
  d.outstanding_count = now.outstanding_count;
  // Moving the lists out is fine here because the figures below read only the numbers left in now.
  d.sources = std::move(now.sources);
  d.by_doctor = std::move(now.by_doctor);

  // Money per patient, not per bill: 90000 collected from 3 patients gives 30000, however many
  // bills they had.
  auto average = [](const Revenue& r) { return Ratio(static_cast<double>(r.collected_paise), r.patients); };
  auto margin = [](const Revenue& r) {
    return Ratio(static_cast<double>(r.pharmacy_margin_paise), r.pharmacy_revenue_paise) * 100;
  };
  // The base is the price before discount: 1000 off with 9000 collected is 1000 of 10000, so 10
  // percent.
  auto discount = [](const Revenue& r) {
    return Ratio(static_cast<double>(r.discounts_paise), r.collected_paise + r.discounts_paise) * 100;
  };
  d.collected_change = PeriodChange::Of(now.kept_paise, before.kept_paise);
  d.patients = PeriodChange::Of(now.patients, before.patients);
  d.average_bill = PeriodChange::Of(average(now), average(before));
  d.pharmacy_margin = PeriodChange::Of(margin(now), margin(before));
  // The one figure where a fall is the good direction, hence the true.
  d.discount_share = PeriodChange::Of(discount(now), discount(before), true);

  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(DailySeries series, SeriesOf(on, cur, true));
  // The grid is drawn for the current period only, so the hourly query is skipped for the previous
  // one.
  CORV_ASSIGN_OR_RETURN(DailySeries previous, SeriesOf(on, prev, false));
  d.series = std::move(series.days);
  d.hours = std::move(series.hours);
  d.previous_series = std::move(previous.days);

  const auto [from, to] = cur.Args();
  // Groups by the line's description, so items billed under the same text merge into one row.
  // Packages stay whole, as one line under their own description. The order is by amount after
  // discount, and equal amounts fall back to the description, so the list does not change between
  // loads.
  auto rows = on.Query(
      "SELECT ii.description, SUM(ii.qty), SUM(ii.qty * ii.unit_price_paise), SUM(ii.discount_paise), "
      "SUM(ii.amount_paise) FROM invoice_items ii JOIN invoices i ON i.id = ii.invoice_id "
      "WHERE i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ? GROUP BY ii.description ORDER BY 5 DESC, "
      "1 "
      "LIMIT ?",
      {from, to, 5});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading best sellers");
  for (const store::Row& r : *rows) {
    d.best_sellers.push_back(ItemRow{r.Text(0), r.Int(1), r.Int(2), r.Int(3), r.Int(4), 0, 0});
  }
  return d;
}

}  // namespace corv::service
