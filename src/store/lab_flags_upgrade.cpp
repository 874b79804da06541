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
// range the wrong way round; a value with a call and no low or high flag;
// a value with no range whose verified run sent its range the wrong way
// round. Each part is driven by what it names (a scan of the values'
// bounds, the calls, a scan of the runs' bounds), never by every value
// joined to everything.
constexpr const char* kLabCandidates =
    "SELECT id FROM lab_result_values WHERE ref_low > ref_high "
    "UNION SELECT v.id FROM critical_calls cc JOIN lab_results lr ON lr.order_id = cc.order_id "
    "JOIN lab_result_values v ON v.lab_result_id = lr.id AND v.analyte = cc.analyte "
    "WHERE v.flag <> 'low' AND v.flag <> 'high' AND v.value_num IS NOT NULL "
    "UNION SELECT v.id FROM analyser_values av "
    "JOIN analyser_runs r ON r.id = av.run_id AND r.status = 'verified' "
    "JOIN orders o ON o.sample_id = r.sample_id JOIN lab_results lr ON lr.order_id = o.id "
    "JOIN lab_result_values v ON v.lab_result_id = lr.id AND v.value_text = av.value_text "
    "WHERE av.ref_low > av.ref_high AND v.ref_low IS NULL AND v.ref_high IS NULL";

// A filed value with what its own test says: the count of its result's
// values and the test's own panic limits (which a lone typed value takes).
constexpr const char* kLabValues =
    "SELECT v.id, v.value_num, v.unit, v.ref_low, v.ref_high, v.flag, lr.order_id, v.analyte, "
    "(SELECT COUNT(*) FROM lab_result_values w WHERE w.lab_result_id = v.lab_result_id), ri.panic_low, "
    "ri.panic_high FROM lab_result_values v JOIN lab_results lr ON lr.id = v.lab_result_id "
    "JOIN orders o ON o.id = lr.order_id LEFT JOIN rate_items ri ON ri.id = o.rate_item_id WHERE v.id IN ";

// The verified runs that hold a filed value: the range the run sent, and
// its analyser code's range and panic limits.
constexpr const char* kLabRuns =
    "SELECT v.id, r.id, av.ref_low, av.ref_high, c.panic_low, c.panic_high "
    "FROM lab_result_values v JOIN lab_results lr ON lr.id = v.lab_result_id "
    "JOIN orders o ON o.id = lr.order_id "
    "JOIN analyser_runs r ON r.sample_id = o.sample_id AND r.status = 'verified' "
    "JOIN analyser_codes c ON c.analyser_id = r.analyser_id AND c.rate_item_id = o.rate_item_id "
    "JOIN analyser_values av ON av.run_id = r.id AND UPPER(av.code) = UPPER(c.code) "
    "AND av.value_text = v.value_text "
    "WHERE (CASE WHEN c.analyte <> '' THEN c.analyte ELSE av.code END) = v.analyte AND v.id IN ";

constexpr size_t kLabChunk = 500;

struct LabRun {
  int64_t id = 0;
  domain::ResultBounds bounds;  // the range it sent, its code's panic limits
};

bool SameBound(Num a, Num b) {
  if (a && std::isnan(*a)) a.reset();
  if (b && std::isnan(*b)) b.reset();
  return a == b;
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

      std::map<int64_t, LabRun> runs;  // the newest verified run of each value
      auto run_rows = tx.Query(std::string(kLabRuns) + in, chunk);
      if (!run_rows.ok()) return Error::Wrap(run_rows.error(), "reading the lab values' runs");
      for (const Row& r : *run_rows) {
        LabRun& run = runs[r.Int(0)];
        if (r.Int(1) < run.id) continue;
        run.id = r.Int(1);
        run.bounds = {r.OptDouble(2), r.OptDouble(3), r.OptDouble(4), r.OptDouble(5)};
      }

      auto rows = tx.Query(std::string(kLabValues) + in, chunk);
      if (!rows.ok()) return Error::Wrap(rows.error(), "reading the lab values to judge again");
      for (const Row& r : *rows) {
        const int64_t id = r.Int(0);
        const Num value = r.OptDouble(1);
        const Num stored_low = r.OptDouble(3), stored_high = r.OptDouble(4);
        const std::string stored_flag = r.Text(5);
        const auto run = runs.find(id);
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
