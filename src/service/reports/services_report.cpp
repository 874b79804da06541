// The services' performance report.
#include "service/reports/services_report.h"

#include <map>
#include <optional>

#include "base/json.h"
#include "service/reports/performance.h"
#include "service/reports/report_json.h"
#include "service/reports/report_math.h"

namespace corv::service {

namespace {

// The service name views a string literal, and Services copies it into each Turnaround, so no
// report depends on this table.
struct Target {
  std::string_view service;
  int64_t minutes;
};

// The services in the order the report lists them, with their targets.
constexpr std::array<Target, 4> kTargets{{
    {"Lab · routine", 240},
    {"Lab · home collection", 480},
    {"X-ray", 60},
    {"Ultrasound", 60},
}};
// Indexes into both kTargets and the spans array in Services. The order must follow the table
// above, or durations would be reported under another service's name and target.
enum { kLabRoutine, kLabHome, kXray, kUltrasound };

// Minutes from start to end, with fraction; none unless both read and the
// end is after the start.
std::optional<double> Span(const std::optional<Time>& start, const std::optional<Time>& end) {
  // Equal times also give none, so a zero-length span never enters a median. Ninety seconds gives
  // 1.5, as the fraction is kept.
  if (!start || !end || *end <= *start) return std::nullopt;
  return std::chrono::duration<double>(*end - *start).count() / 60;
}

// The bills paid in the period that carry a package line: two arguments.
constexpr std::string_view kPackageLines =
    "SELECT ii.id FROM invoice_items ii JOIN invoices i ON i.id = ii.invoice_id WHERE ii.package_id IS NOT "
    "NULL "
    "AND i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ?";

// Joins two reads in memory by invoice line id: the package lines sold, then the lab and radiology
// work hanging from them. The second read picks its lines through kPackageLines, so that filter
// and the one in the first query must stay the same; a line found only by the first would look as
// if it had no work.
Result<std::vector<PackageStat>> Packages(store::DirectRunner& on, const std::string& from,
                                          const std::string& to) {
  // Ordering by description settles the order of the result, because a package gets its place in
  // stats when its first line is met.
  auto lines = on.Query(
      "SELECT ii.id, ii.description, i.paid_at FROM invoice_items ii JOIN invoices i ON i.id = ii.invoice_id "
      "WHERE ii.package_id IS NOT NULL AND i.status = 'paid' AND i.paid_at >= ? AND i.paid_at < ? "
      "ORDER BY ii.description, ii.id",
      {from, to});
  if (!lines.ok()) return lines.error();
  // Every line's pieces of work in one read.
  auto pieces = on.Query(
      "SELECT w.line_id, w.description, w.done, w.finish FROM ("
      "SELECT o.invoice_item_id AS line_id, o.description AS description, "
      "CASE WHEN o.status = 'completed' THEN 1 ELSE 0 END AS done, o.completed_at AS finish "
      "FROM orders o WHERE o.status <> 'cancelled' AND o.invoice_item_id IS NOT NULL "
      "UNION ALL SELECT r.invoice_item_id, r.description, "
      "CASE WHEN r.status IN ('done', 'reported') THEN 1 ELSE 0 END, COALESCE(r.reported_at, r.taken_at) "
      "FROM radiology_studies r WHERE r.status <> 'cancelled' AND r.invoice_item_id IS NOT NULL) w "
      "WHERE w.line_id IN (" +
          std::string(kPackageLines) + ")",
      {from, to});
  if (!pieces.ok()) return pieces.error();
  struct Piece {
    std::string description;
    bool done;
    std::optional<Time> finish;
  };
  // Work grouped by invoice line id, so the loop below needs no further query for each line.
  std::map<int64_t, std::vector<Piece>> by_line;
  for (const store::Row& r : *pieces)
    by_line[r.Int(0)].push_back(Piece{r.Text(1), r.Int(2) == 1, r.Instant(3)});

  struct Stat {
    PackageStat row;
    std::vector<double> times;
    std::map<std::string, int64_t> waiting;
  };
  std::vector<Stat> stats;
  // Holds positions in stats rather than pointers, since growing the vector may move its elements.
  std::map<std::string, size_t> index;
  for (const store::Row& r : *lines) {
    const std::string name = r.Text(1);
    // The size before the push is the position a new package is about to take. For a name already
    // seen, try_emplace leaves the stored position alone.
    auto [it, fresh] = index.try_emplace(name, stats.size());
    if (fresh) stats.push_back(Stat{PackageStat{name}, {}, {}});
    // Taken only after the possible push_back, which could leave an earlier reference dangling.
    Stat& s = stats[it->second];
    ++s.row.sold;
    // One piece still waiting makes the whole line unfinished. A line with no work at all stays
    // finished but has no last time, so it adds to the count and not to the median.
    bool finished = true;
    std::optional<Time> last;
    for (const Piece& p : by_line[r.Int(0)]) {
      if (!p.done) {
        ++s.waiting[p.description];
        finished = false;
      } else if (p.finish && (!last || *p.finish > *last)) {
        // The package ends with its latest piece: paid at 10:00 with pieces finished at 10:40 and
        // 11:30, it took 90 minutes. A done piece without a finish time leaves the maximum as it
        // was.
        last = p.finish;
      }
    }
    if (!finished) continue;
    ++s.row.finished;
    if (auto took = Span(r.Instant(2), last)) s.times.push_back(*took);
  }
  std::vector<PackageStat> out;
  for (Stat& s : stats) {
    s.row.took_minutes = MedianMinutes(s.times);
    // With 10 sold and 7 finished, the text starts "3 unfinished". The second number counts
    // waiting pieces of one description, not lines, so a line holding that piece twice adds two.
    if (int64_t left = s.row.sold - s.row.finished; left > 0) {
      const std::pair<const std::string, int64_t>* most = nullptr;
      // The map runs in name order and the comparison is strict, so a tie goes to the description
      // that sorts first.
      for (const auto& w : s.waiting) {
        if (!most || w.second > most->second) most = &w;
      }
      s.row.unfinished = std::to_string(left) + " unfinished: " + std::to_string(most ? most->second : 0) +
                         " waiting for the " + (most ? most->first : "");
    }
    out.push_back(std::move(s.row));
  }
  return out;
}

// Takes no period: it covers every account month on paid invoices and ages what is still owed as
// of now.
Result<std::vector<Aging>> Owed(store::DirectRunner& on, Time now) {
  // Receipts are summed in a subquery of their own. Joining them to the invoices would repeat each
  // invoice once per receipt and inflate the billed sum.
  auto rows = on.Query(
      "SELECT py.id, py.name, i.account_month, SUM(i.total_paise), COALESCE((SELECT SUM(ar.amount_paise + "
      "ar.tds_paise) FROM account_receipts ar WHERE ar.payer_id = py.id AND ar.month = i.account_month), 0) "
      "FROM invoices i JOIN payers py ON py.id = i.payer_id WHERE i.status = 'paid' AND i.account_month <> "
      "'' "
      "GROUP BY py.id, py.name, i.account_month ORDER BY py.name, i.account_month");
  if (!rows.ok()) return rows.error();
  std::map<std::string, Aging> by_name;
  for (const store::Row& r : *rows) {
    // Receipts count together with the tax deducted from them: 100000 paise billed, 60000 received
    // and 10000 deducted leave 30000.
    const int64_t owed = r.Int(3) - r.Int(4);
    const std::string month = r.Text(2);
    auto first = ParseDate(month + "-01");
    // A month paid in full or overpaid is dropped here, so its surplus doesn't reduce another
    // month's debt. The date result is read only after this check has passed.
    if (owed <= 0 || month.size() != 7 || !first.ok()) continue;
    // Age runs from local midnight on the first of the account month, in whole days rounded down.
    const auto age =
        std::chrono::duration_cast<std::chrono::hours>(now - timeutil::LocalMidnight(*first)).count() / 24;
    // Upper bounds are inclusive. For an account month of March, 31 March is day 30 and falls in
    // the first band, while 1 April is day 31 and falls in the second.
    const size_t band = age <= 30 ? 0 : age <= 60 ? 1 : age <= 90 ? 2 : 3;
    Aging& a = by_name[r.Text(1)];
    a.payer = r.Text(1);
    a.bands_paise[band] += owed;
    a.total_paise += owed;
  }
  std::vector<Aging> out;
  for (auto& [name, a] : by_name) out.push_back(std::move(a));
  return out;
}

}  // namespace

void Turnaround::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("service", service)
      .Field("done", done)
      .Field("medianMinutes", median_minutes)
      .Field("ninetyMinutes", ninety_minutes)
      .Field("targetMinutes", target_minutes)
      .EndObject();
}

void PackageStat::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("name", name)
      .Field("sold", sold)
      .Field("finished", finished)
      .Field("tookMinutes", took_minutes)
      .OptString("unfinished", unfinished)
      .EndObject();
}

void Aging::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("payer", payer).Key("bandsPaise").BeginArray();
  for (int64_t b : bands_paise) w.Int(b);
  w.EndArray().Field("totalPaise", total_paise).EndObject();
}

void ServicesReport::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("period", period);
  if (turnaround.empty()) {
    w.Key("turnaround").Null();
  } else {
    WriteList(w, "turnaround", turnaround);
  }
  w.Field("rejectedPercent", rejected_percent)
      .Field("samples", samples)
      .Field("criticalCalls", critical_calls)
      .Field("criticalWithin", critical_within);
  WriteList(w, "packages", packages);
  w.Key("modes").BeginObject();
  for (const auto& [mode, percent] : modes) w.Field(mode, percent);
  w.EndObject();
  WriteList(w, "owed", owed);
  w.Field("new", new_patients).Key("sources").BeginObject();
  for (const auto& [kind, count] : sources) w.Field(kind, count);
  w.EndObject().Field("cameBack", came_back).Field("cohort", cohort).EndObject();
}

// Fills the report one section at a time through a single runner. The first read that fails ends
// the whole call, so a caller never gets a partly filled report. The period's start is included
// and its end is not, so an event on the boundary of two adjoining periods counts once.
Result<ServicesReport> Performance::Services(const Ctx& ctx, const Period& period) {
  ServicesReport report;
  report.period = period.label;
  const auto [from, to] = period.Args();
  auto on = db_->On(ctx);

  // One list of durations per row of kTargets, filled by the two reads below.
  std::array<std::vector<double>, kTargets.size()> spans;
  {
    auto rows = on.Query(
        "SELECT o.released_at, o.completed_at, CASE WHEN EXISTS (SELECT 1 FROM home_collections h "
        "WHERE h.visit_id = o.visit_id AND h.status <> 'cancelled') THEN 1 ELSE 0 END FROM orders o "
        "WHERE o.kind = 'lab' AND o.status = 'completed' AND o.released_at IS NOT NULL "
        "AND o.completed_at >= ? AND o.completed_at < ?",
        {from, to});
    if (!rows.ok()) return Error::Wrap(rows.error(), "reading lab turnaround");
    for (const store::Row& r : *rows) {
      // An order counts as home collection when its visit has a home collection that isn't
      // cancelled. Orders whose times give no span are left out of the done count as well.
      if (auto m = Span(r.Instant(0), r.Instant(1)))
        spans[r.Int(2) == 1 ? kLabHome : kLabRoutine].push_back(*m);
    }
  }
  {
    auto rows = on.Query(
        "SELECT modality, released_at, done_at FROM radiology_studies "
        "WHERE status IN ('done', 'reported') AND released_at IS NOT NULL "
        "AND done_at >= ? AND done_at < ?",
        {from, to});
    if (!rows.ok()) return Error::Wrap(rows.error(), "reading radiology turnaround");
    for (const store::Row& r : *rows) {
      if (auto m = Span(r.Instant(1), r.Instant(2)))
        spans[r.Text(0) == "usg" ? kUltrasound : kXray].push_back(*m);
    }
  }
  for (size_t i = 0; i < kTargets.size(); ++i) {
    // A service with nothing measured gets no row, so the list may be shorter than kTargets and
    // readers must go by name, not position.
    if (spans[i].empty()) continue;
    report.turnaround.push_back(Turnaround{std::string(kTargets[i].service),
                                           static_cast<int64_t>(spans[i].size()), MedianMinutes(spans[i]),
                                           NinetiethMinutes(spans[i]), kTargets[i].minutes});
  }

  {
    // SUM over no rows is NULL in SQL, hence the COALESCE; COUNT already gives 0.
    auto r = on.QueryRow(
        "SELECT COUNT(*), COALESCE(SUM(CASE WHEN status = 'rejected' THEN 1 ELSE 0 END), 0) FROM lab_samples "
        "WHERE collected_at >= ? AND collected_at < ?",
        {from, to});
    if (!r.ok()) return r.error();
    report.samples = r->Int(0);
    report.rejected_percent = Percent(r->Int(1), report.samples);
  }
  {
    // Pairs each call with the latest analyser run for its order's sample received no later than
    // the call, so a rerun after the call can't make the wait negative.
    auto rows = on.Query(
        "SELECT c.told_at, (SELECT MAX(ar.received_at) FROM analyser_runs ar JOIN orders o ON o.sample_id = "
        "ar.sample_id WHERE o.id = c.order_id AND ar.received_at <= c.told_at) FROM critical_calls c "
        "WHERE c.told_at >= ? AND c.told_at < ?",
        {from, to});
    if (!rows.ok()) return rows.error();
    for (const store::Row& r : *rows) {
      ++report.critical_calls;
      auto told = r.Instant(0);
      auto result = r.Instant(1);
      // The call has already been counted, so critical_calls may exceed the number of calls that
      // were timed.
      if (!told || !result) continue;
      const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(*told - *result).count();
      // The starting value of -1 loses to any measured wait, even one of 0 minutes.
      report.critical_within = std::max(report.critical_within, minutes);
    }
  }
  CORV_ASSIGN_OR_RETURN(report.packages, Packages(on, from, to));
  {
    auto rows = on.Query(
        "SELECT mode, SUM(amount_paise) FROM payments WHERE created_at >= ? AND created_at < ? GROUP BY mode",
        {from, to});
    if (!rows.ok()) return rows.error();
    int64_t total = 0;
    // The shares need the full total first, so the rows are walked twice.
    for (const store::Row& r : *rows) total += r.Int(1);
    for (const store::Row& r : *rows) report.modes[r.Text(0)] = Percent(r.Int(1), total);
  }
  CORV_ASSIGN_OR_RETURN(report.owed, Owed(on, clock_.Now()));

  CORV_ASSIGN_OR_RETURN(ReferralReport referrals, analytics_->Referrals(ctx, period));
  report.new_patients = referrals.new_patients;
  // Adds rather than assigns, so sources sharing a kind are summed.
  for (const ReferralSource& s : referrals.sources) report.sources[s.kind] += s.new_patients;

  // Shifts by calendar days and then takes local midnight, so the bounds stay on day boundaries
  // even across a clock change. In a common year, a period from 1 April up to 1 May becomes 1
  // January up to 31 January.
  const Date first = timeutil::LocalDate(period.from).Add(0, 0, -90);
  const Date end = timeutil::LocalDate(period.to).Add(0, 0, -90);
  Period cohort{period.name, timeutil::LocalMidnight(first), timeutil::LocalMidnight(end), ""};
  // The end is exclusive, so the label names the day before it: the cohort in that example reads
  // "1 Jan to 30 Jan".
  cohort.label = timeutil::Format(cohort.from, "2 Jan") + " to " +
                 timeutil::Format(timeutil::LocalMidnight(end.Add(0, 0, -1)), "2 Jan");
  CORV_ASSIGN_OR_RETURN(ReferralReport earlier, analytics_->Referrals(ctx, cohort));
  int64_t back = 0;
  for (const ReferralSource& s : earlier.sources) back += s.came_back;
  // The base is the earlier cohort's new patients, not those of the reported period.
  report.came_back = Percent(back, earlier.new_patients);
  report.cohort = cohort.label;
  return report;
}

}  // namespace corv::service
