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
#include "service/clinical/clinical.h"
#include "store/db.h"

namespace corv::service {

// "low" below ref_low, else "high" above ref_high, else "normal" (also for
// a value without a number). Bounds themselves are normal.
std::string FlagOf(const ResultValue& v);
// A number strictly below its panic low or above its panic high.
bool PastPanicLimit(const ResultValue& v);

// A stored timestamp column as RFC 3339 UTC text, "" when null.
std::string TimeText(const store::Row& row, size_t i);

// Adds one value to a summary ("Hb 12.5, Note seen"): ", " unless the
// summary is empty, the analyte, a blank and the number (or else the text).
void AppendValue(std::string& summary, std::string_view analyte, std::optional<double> num, std::string_view text);

// What a read study shows among results, from its status, impression and
// number of files: a reported study its impression and its report; a study
// done but not yet reported says its film is back to be read.
void SetStudyOutcome(ResultSummary& s, std::string_view status, std::string impression, int64_t files);

// For each order that has a lab result with values: "Hb 12.5, Note seen",
// each value its analyte, a blank and its number (or its text), in the
// result's order. Orders without values are absent.
Result<std::map<int64_t, std::string>> ValueSummaries(store::Runner& on, const std::vector<int64_t>& order_ids);
// For each order whose lab result has a value flagged low or high: the flag
// of the first such value in the result's order. Orders with none are
// absent.
Result<std::map<int64_t, std::string>> FirstFlags(store::Runner& on, const std::vector<int64_t>& order_ids);

}  // namespace corv::service
