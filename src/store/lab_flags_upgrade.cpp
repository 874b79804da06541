#include "store/lab_flags_upgrade.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "domain/result_bounds.h"

namespace corv::store {

namespace {

using Num = std::optional<double>;

// The tables the step reads or writes; on PostgreSQL their forced row
// security is lifted for its transaction.
constexpr const char* kLabFlagTables[] = {"lab_result_values", "lab_results",   "orders",
                                          "rate_items",        "analyser_runs", "analyser_codes",
                                          "analyser_values",   "critical_calls"};

// The values whose stored form may have to change (see the header): a
// range the wrong way round (a scan of the values' bounds); a value with a
// call and no low or high flag (driven by the calls); a value with no range
// whose verified run sent its range the wrong way round (driven by a scan
// of the runs' values). The CROSS JOINs keep SQLite's planner to that
// order (PostgreSQL plans them as it likes); never every value joined to
// everything.
constexpr const char* kLabCandidates =
    "SELECT id FROM lab_result_values WHERE ref_low > ref_high "
    "UNION SELECT v.id FROM critical_calls cc CROSS JOIN lab_results lr CROSS JOIN lab_result_values v "
    "WHERE lr.order_id = cc.order_id AND v.lab_result_id = lr.id AND v.analyte = cc.analyte "
    "AND v.flag <> 'low' AND v.flag <> 'high' AND v.value_num IS NOT NULL "
    "UNION SELECT v.id FROM analyser_values av CROSS JOIN analyser_runs r CROSS JOIN orders o "
    "CROSS JOIN lab_results lr CROSS JOIN lab_result_values v "
    "WHERE av.ref_low > av.ref_high AND r.id = av.run_id AND r.status = 'verified' "
    "AND o.sample_id = r.sample_id AND lr.order_id = o.id AND v.lab_result_id = lr.id "
    "AND v.value_text = av.value_text AND v.ref_low IS NULL AND v.ref_high IS NULL";

// A filed value with what its own test says (the count of its result's
// values and the test's own panic limits, which a lone typed value takes)
// and what finds its run: its order's sample and test, its text as filed.
constexpr const char* kLabValues =
    "SELECT v.id, v.value_num, v.unit, v.ref_low, v.ref_high, v.flag, lr.order_id, v.analyte, "
    "(SELECT COUNT(*) FROM lab_result_values w WHERE w.lab_result_id = v.lab_result_id), ri.panic_low, "
    "ri.panic_high, o.sample_id, o.rate_item_id, v.value_text "
    "FROM lab_result_values v JOIN lab_results lr ON lr.id = v.lab_result_id "
    "JOIN orders o ON o.id = lr.order_id LEFT JOIN rate_items ri ON ri.id = o.rate_item_id WHERE v.id IN ";

// The verified runs of some samples, each value with what it was filed
// as (the test and analyte its analyser code maps it to, its text), the
// range the run sent and the code's panic limits. Runs have no index by
// sample: the verified ones are read once for the samples in hand.
constexpr const char* kLabRuns =
    "SELECT r.sample_id, r.id, c.rate_item_id, CASE WHEN c.analyte <> '' THEN c.analyte ELSE av.code END, "
    "av.value_text, av.ref_low, av.ref_high, c.panic_low, c.panic_high "
    "FROM analyser_runs r JOIN analyser_values av ON av.run_id = r.id "
    "JOIN analyser_codes c ON c.analyser_id = r.analyser_id AND UPPER(c.code) = UPPER(av.code) "
    "WHERE r.status = 'verified' AND r.sample_id IN ";

constexpr size_t kLabChunk = 500;

struct LabRun {
  int64_t id = 0;
  domain::ResultBounds bounds;  // the range it sent, its code's panic limits
};

bool SameBound(Num a, Num b) {
  const bool has_a = a && !std::isnan(*a), has_b = b && !std::isnan(*b);
  return has_a == has_b && (!has_a || *a == *b);
}

bool LowOrHigh(const std::string& flag) { return flag == "low" || flag == "high"; }

// The side a value that was called in lies nearer, on bounds in order that
// no longer find it past a limit: an open side is nearest; "" with no bound
// at all.
std::string SideCalledIn(const domain::ResultBounds& bounds, double value) {
  const domain::ResultBounds b = bounds.InOrder();
  Num low = b.ref_low, high = b.ref_high;
  if (b.panic_low && (!low || *b.panic_low > *low)) low = b.panic_low;
  if (b.panic_high && (!high || *b.panic_high < *high)) high = b.panic_high;
  if (!low && !high) return "";
  if (!high) return "high";
  if (!low) return "low";
  return value - *low < *high - value ? "low" : "high";
}

std::string InList(size_t n) {
  std::string s = "(";
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s + ")";
}

}  // namespace

Error KeepLabFlagsByTheirRun(Tx& tx) {
  const bool postgres = tx.dialect().Name() == "postgres";
  if (postgres) {
    for (const char* t : kLabFlagTables) {
      auto r = tx.Exec(std::string("ALTER TABLE ") + t + " NO FORCE ROW LEVEL SECURITY");
      if (!r.ok()) return Error::Wrap(r.error(), "reaching every clinic's lab values");
    }
  }

  auto found = tx.Query(kLabCandidates);
  if (!found.ok()) return Error::Wrap(found.error(), "finding the lab values to judge again");
  std::vector<int64_t> ids;
  for (const Row& r : *found) ids.push_back(r.Int(0));

  if (!ids.empty()) {
    // The calls as recorded: order, analyte, and the value's number and unit.
    std::set<std::tuple<int64_t, std::string, std::string>> calls;
    auto called = tx.Query("SELECT order_id, analyte, value FROM critical_calls");
    if (!called.ok()) return Error::Wrap(called.error(), "reading the critical calls");
    for (const Row& r : *called) calls.emplace(r.Int(0), r.Text(1), r.Text(2));

    for (size_t from = 0; from < ids.size(); from += kLabChunk) {
      const size_t n = std::min(kLabChunk, ids.size() - from);
      Args chunk(ids.begin() + from, ids.begin() + from + n);
      const std::string in = InList(n);

      auto rows = tx.Query(std::string(kLabValues) + in, chunk);
      if (!rows.ok()) return Error::Wrap(rows.error(), "reading the lab values to judge again");

      // The newest verified run that holds each value, by its sample, test,
      // analyte and text.
      using RunKey = std::tuple<int64_t, int64_t, std::string, std::string>;
      std::map<RunKey, LabRun> runs;
      std::set<int64_t> samples;
      for (const Row& r : *rows) {
        if (!r.IsNull(11)) samples.insert(r.Int(11));
      }
      if (!samples.empty()) {
        Args sample_args(samples.begin(), samples.end());
        auto run_rows = tx.Query(std::string(kLabRuns) + InList(sample_args.size()), sample_args);
        if (!run_rows.ok()) return Error::Wrap(run_rows.error(), "reading the lab values' runs");
        for (const Row& r : *run_rows) {
          LabRun& run = runs[RunKey{r.Int(0), r.Int(2), r.Text(3), r.Text(4)}];
          if (r.Int(1) < run.id) continue;
          run.id = r.Int(1);
          run.bounds = {r.OptDouble(5), r.OptDouble(6), r.OptDouble(7), r.OptDouble(8)};
        }
      }

      for (const Row& r : *rows) {
        const int64_t id = r.Int(0);
        const Num value = r.OptDouble(1);
        const Num stored_low = r.OptDouble(3), stored_high = r.OptDouble(4);
        const std::string stored_flag = r.Text(5);
        const auto run = r.IsNull(11) || r.IsNull(12)
                             ? runs.end()
                             : runs.find(RunKey{r.Int(11), r.Int(12), r.Text(7), r.Text(13)});
        const bool from_run = run != runs.end();

        // The range: the value's own, in order; with none, its run's.
        domain::ResultBounds range = domain::ResultBounds{stored_low, stored_high, {}, {}}.InOrder();
        const bool backwards =
            !SameBound(range.ref_low, stored_low) || !SameBound(range.ref_high, stored_high);
        if (!range.ref_low && !range.ref_high && from_run) {
          range =
              domain::ResultBounds{run->second.bounds.ref_low, run->second.bounds.ref_high, {}, {}}.InOrder();
        }

        const bool was_called =
            value && !std::isnan(*value) &&
            calls.count(std::make_tuple(r.Int(6), r.Text(7),
                                        text::TrimSpace(text::PlainDecimal(*value) + " " + r.Text(2))));
        std::string flag = stored_flag;
        if (was_called) {
          if (!LowOrHigh(stored_flag)) {
            // The limits of what produced it: its run's code, else, for a
            // lone typed value, its test's (held to the rule that saves them).
            domain::ResultBounds limits{};
            if (from_run) {
              limits = {{}, {}, run->second.bounds.panic_low, run->second.bounds.panic_high};
            } else if (r.Int(8) == 1) {
              limits = {{}, {}, r.OptDouble(9), r.OptDouble(10)};
            }
            if (!limits.LimitsFault("").empty()) limits = {};
            const domain::ResultBounds bounds{range.ref_low, range.ref_high, limits.panic_low,
                                              limits.panic_high};
            flag = bounds.FlagOf(value);
            if (!LowOrHigh(flag)) {
              const std::string side = SideCalledIn(bounds, *value);
              flag = side.empty() ? stored_flag : side;
            }
          }
        } else if (!LowOrHigh(stored_flag) || backwards) {
          flag = range.FlagOf(value);
        }

        if (flag == stored_flag && SameBound(range.ref_low, stored_low) &&
            SameBound(range.ref_high, stored_high))
          continue;
        auto up = tx.Exec("UPDATE lab_result_values SET ref_low = ?, ref_high = ?, flag = ? WHERE id = ?",
                          {range.ref_low, range.ref_high, flag, id});
        if (!up.ok()) return Error::Wrap(up.error(), "judging a lab value again");
      }
    }
  }

  if (postgres) {
    for (const char* t : kLabFlagTables) {
      auto r = tx.Exec(std::string("ALTER TABLE ") + t + " FORCE ROW LEVEL SECURITY");
      if (!r.ok()) return Error::Wrap(r.error(), "guarding every clinic's lab values again");
    }
  }
  return Error();
}

}  // namespace corv::store
