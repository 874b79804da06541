// The values of a lab result: their flag against the reference range, the
// panic-limit test, and the short texts that lists show for them. Numbers
// are written here, never by the database, so both engines give the same
// text. Plain functions; the readers run on the caller's runner.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "domain/result_bounds.h"
#include "service/clinical/clinical.h"
#include "store/db.h"

namespace corv::service {

// The bounds a value carries (its range and panic limits), for the one
// rule of domain::ResultBounds.
domain::ResultBounds BoundsOf(const ResultValue& v);
// The value's flag by that rule.
std::string FlagOf(const ResultValue& v);
// The flag of a whole result from its values' flags in the result's order:
// the first "low" or "high"; else "normal" when every value is normal; else
// "" (no values, or a value that was not compared).
std::string ResultFlag(const std::vector<std::string>& flags);
// Past one of the value's panic limits, by that rule.
bool PastPanicLimit(const ResultValue& v);

// A stored timestamp column as RFC 3339 UTC text, "" when null.
std::string TimeText(const store::Row& row, size_t i);

// Adds one value to a summary ("Hb 12.5, Note seen"): ", " unless the
// summary is empty, the analyte, a blank and the number (or else the text).
void AppendValue(std::string& summary, std::string_view analyte, std::optional<double> num, std::string_view text);

// What a read study shows among results, from its status, impression and
// number of files: a reported study its impression and its report; a study
// done but not yet reported says its film is back to be read. A study has
// no flag: its report is words, not a value against a range.
void SetStudyOutcome(ResultSummary& s, std::string_view status, std::string impression, int64_t files);

// For each order that has a lab result with values: "Hb 12.5, Note seen",
// each value its analyte, a blank and its number (or its text), in the
// result's order. Orders without values are absent.
Result<std::map<int64_t, std::string>> ValueSummaries(store::Runner& on, const std::vector<int64_t>& order_ids);
// For each order whose lab result has a flag (ResultFlag over its values):
// that flag. Orders without a flag are absent.
Result<std::map<int64_t, std::string>> ResultFlags(store::Runner& on, const std::vector<int64_t>& order_ids);

}  // namespace corv::service
