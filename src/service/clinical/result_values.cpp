/*
 * Turns the values of lab results into flags and short texts. Judging a single value is left to
 * domain::ResultBounds, which BoundsOf fills, and ResultFlag folds the flags of one result into
 * one. The two readers at the end share OrderValues, which fetches the values of many orders in
 * one query; they group its rows by order id and rely on its sorting to keep the values in the
 * result's order. An empty list of orders must be caught before OrderValues is called, and both
 * readers do so.
 */
#include "service/clinical/result_values.h"

#include "base/text.h"

namespace corv::service {

domain::ResultBounds BoundsOf(const ResultValue& v) {
  // Filled by position: range low, range high, panic low, panic high. Swapping two would still
  // compile.
  return {v.ref_low, v.ref_high, v.panic_low, v.panic_high};
}

std::string FlagOf(const ResultValue& v) { return BoundsOf(v).FlagOf(v.value); }

std::string ResultFlag(const std::vector<std::string>& flags) {
  for (const std::string& f : flags) {
    if (f == "low" || f == "high") return f;
  }
  // Reached only when nothing is low or high, so one uncompared value is enough to withhold
  // "normal": {"normal", ""} gives "", while {"normal", "", "high"} has already returned "high".
  for (const std::string& f : flags) {
    if (f != "normal") return "";
  }
  return flags.empty() ? "" : "normal";
}

bool PastPanicLimit(const ResultValue& v) { return BoundsOf(v).PastPanicLimit(v.value); }

std::string TimeText(const store::Row& row, size_t i) {
  auto t = row.Instant(i);
  return t ? timeutil::RFC3339UTC(*t) : std::string();
}

void AppendValue(std::string& summary, std::string_view analyte, std::optional<double> num, std::string_view text) {
  if (!summary.empty()) summary += ", ";
  summary += analyte;
  summary += ' ';
  // The number wins when both are present, and the text is then dropped.
  summary += num ? text::PlainDecimal(*num) : std::string(text);
}

void SetStudyOutcome(ResultSummary& s, std::string_view status, std::string impression, int64_t files) {
  const bool reported = status == "reported";
  s.summary = reported ? std::move(impression) : "Film back with you to read";
  s.flag.clear();  // a written report is not judged against a range
  s.report_count = files;
  s.has_report = reported;
}

namespace {

// The values of the orders' results, "SELECT lr.order_id, <columns> ...",
// by order and then in each result's order; where narrows the values.
Result<store::Rows> OrderValues(store::Runner& on, const std::vector<int64_t>& order_ids, std::string_view columns,
                                std::string_view where) {
  // One placeholder per id, with args filled in step: three ids give "?, ?, ?". The columns and
  // where texts are spliced into the SQL as they stand, so they must be fixed text from the code,
  // never input.
  std::string marks;
  store::Args args;
  for (int64_t id : order_ids) {
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  auto rows = on.Query("SELECT lr.order_id, " + std::string(columns) +
                           " FROM lab_result_values v JOIN lab_results lr ON lr.id = v.lab_result_id "
                           "WHERE lr.order_id IN (" +
                           marks + ")" + std::string(where) + " ORDER BY lr.order_id, v.sort_order, v.id",
                       args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading result values");
  return rows;
}

}  // namespace

Result<std::map<int64_t, std::string>> ResultFlags(store::Runner& on, const std::vector<int64_t>& order_ids) {
  std::map<int64_t, std::string> out;
  if (order_ids.empty()) return out;
  CORV_ASSIGN_OR_RETURN(store::Rows rows, OrderValues(on, order_ids, "v.flag", ""));
  std::map<int64_t, std::vector<std::string>> flags;
  // Column 0 is the order id that OrderValues puts first, so the requested columns start at 1.
  for (const store::Row& r : rows) flags[r.Int(0)].push_back(r.Text(1));
  for (const auto& [order_id, of_order] : flags) {
    std::string flag = ResultFlag(of_order);
    if (!flag.empty()) out.emplace(order_id, std::move(flag));
  }
  return out;
}

Result<std::map<int64_t, std::string>> ValueSummaries(store::Runner& on, const std::vector<int64_t>& order_ids) {
  std::map<int64_t, std::string> out;
  if (order_ids.empty()) return out;
  auto rows = OrderValues(on, order_ids, "v.analyte, v.value_num, v.value_text", "");
  if (!rows.ok()) return rows.error();
  for (const store::Row& r : *rows) AppendValue(out[r.Int(0)], r.Text(1), r.OptDouble(2), r.Text(3));
  return out;
}

}  // namespace corv::service
