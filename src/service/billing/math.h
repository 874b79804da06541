// The arithmetic of bills: line amounts, GST carried inside a price, rounded
// percentages, the shares of a package's pieces, the text that says what a
// package holds, and the Indian financial year.
//
// All money is whole paise in int64. A product that would not fit in 64
// bits is refused with domain::ErrAmountTooLarge (wrapped in a sentence
// that names what was being worked out), never wrapped around.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace corv::service {

// quantity × unit price.
Result<int64_t> LineGross(int64_t qty, int64_t unit_price);

// The GST inside amount at rate_bp basis points: amount less its taxable
// value, the taxable value being amount × 10000 ÷ (10000 + rate) rounded
// half up in whole paise. A rate of 0 or below carries no GST.
Result<int64_t> GSTInside(int64_t amount, int rate_bp);

// What a line stores as its GST: the rate and the GST inside its amount
// when the clinic is registered, the category is taxable and the rate is
// above 0; otherwise rate 0 and GST 0.
struct LineTax {
  int rate_bp = 0;
  int64_t gst = 0;
};
Result<LineTax> TaxForLine(bool gst_registered, std::string_view category, int rate_bp, int64_t amount);

// amount × percent ÷ 100 rounded half up in whole paise, worked out as
// (amount × percent × 100 + 5000) ÷ 10000.
Result<int64_t> PercentHalfUp(int64_t amount, int64_t percent);

// The shares in parts per million of pieces whose rates alone are given:
// rate × 1,000,000 ÷ the sum, rounded toward zero; equal shares when the
// sum is 0 or below; the last piece takes what is left, so the shares
// always add up to 1,000,000. No pieces give no shares.
std::vector<int64_t> PackageShares(const std::vector<int64_t>& rates);

// One piece as the summary text sees it.
struct PieceName {
  std::string name;
  std::string routes_to;
};
// "2 lab tests, ECG and a review": the count of lab pieces, then the names
// of the others in order, then "a review" when a piece goes to the doctor.
std::string IncludesText(const std::vector<PieceName>& pieces);

// The year in which the Indian financial year (1 April to 31 March) holding
// t, in local time, began.
int FinancialYear(Time t);

}  // namespace corv::service
