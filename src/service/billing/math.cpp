/*
 * Works out bill amounts in whole paise with integers only. Products go through checked helpers,
 * whose errors are wrapped and passed up, so TaxForLine fails whenever GSTInside does. The package
 * functions turn a list of pieces into shares and into a phrase.
 */
#include "service/billing/math.h"

#include "domain/values.h"

namespace corv::service {

Result<int64_t> LineGross(int64_t qty, int64_t unit_price) {
  auto r = domain::CheckedMul(qty, unit_price);
  if (!r.ok()) return Error::Wrap(r.error(), "working out the line's price");
  return r;
}

Result<int64_t> GSTInside(int64_t amount, int rate_bp) {
  if (rate_bp <= 0) return int64_t{0};
  const int64_t base = 10000 + static_cast<int64_t>(rate_bp);
  auto scaled = domain::CheckedMul(amount, 10000);
  if (!scaled.ok()) return Error::Wrap(scaled.error(), "working out the GST");
  auto rounded = domain::CheckedAdd(*scaled, base / 2);
  if (!rounded.ok()) return Error::Wrap(rounded.error(), "working out the GST");
  // At 1800 basis points, 11800 paise give (118000000 + 5900) / 11800 = 10000 taxable and 1800
  // GST. Taking the GST as the remainder keeps the two adding up to the amount.
  int64_t taxable = *rounded / base;
  return amount - taxable;
}

Result<LineTax> TaxForLine(bool gst_registered, std::string_view category, int rate_bp, int64_t amount) {
  if (!gst_registered || !domain::CategoryTaxable(category) || rate_bp <= 0) return LineTax{};
  CORV_ASSIGN_OR_RETURN(int64_t gst, GSTInside(amount, rate_bp));
  return LineTax{rate_bp, gst};
}

Result<int64_t> PercentHalfUp(int64_t amount, int64_t percent) {
  auto a = domain::CheckedMul(amount, percent);
  // Each step runs only if the one before succeeded, so the first error is kept. 5% of 250 paise
  // is 130000 / 10000 = 13.
  if (a.ok()) a = domain::CheckedMul(*a, 100);
  if (a.ok()) a = domain::CheckedAdd(*a, 5000);
  if (!a.ok()) return Error::Wrap(a.error(), "working out the percentage");
  return *a / 10000;
}

std::vector<int64_t> PackageShares(const std::vector<int64_t>& rates) {
  constexpr int64_t kWhole = 1000000;
  std::vector<int64_t> shares;
  const size_t n = rates.size();
  if (n == 0) return shares;
  // Widen so that a large rate times a million cannot overflow.
  __int128 sum = 0;
  for (int64_t r : rates) sum += r;
  int64_t given = 0;
  for (size_t i = 0; i < n; ++i) {
    int64_t share;
    if (i + 1 == n) {
      // The last piece absorbs the rounding: three equal rates give 333333, 333333 and 333334.
      share = kWhole - given;
    } else if (sum <= 0) {
      share = kWhole / static_cast<int64_t>(n);
    } else {
      share = static_cast<int64_t>(static_cast<__int128>(rates[i]) * kWhole / sum);
    }
    given += share;
    shares.push_back(share);
  }
  return shares;
}

std::string IncludesText(const std::vector<PieceName>& pieces) {
  int labs = 0;
  bool review = false;
  std::vector<std::string> items;
  std::vector<std::string> others;
  for (const auto& p : pieces) {
    if (p.routes_to == "lab") {
      ++labs;
    } else if (p.routes_to == "doctor") {
      review = true;
    } else {
      others.push_back(p.name);
    }
  }
  if (labs == 1) items.push_back("1 lab test");
  if (labs > 1) items.push_back(std::to_string(labs) + " lab tests");
  for (auto& o : others) items.push_back(std::move(o));
  if (review) items.push_back("a review");
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  std::string out;
  // Commas join all but the last item, so two items get only "and".
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  out += " and ";
  out += items.back();
  return out;
}

int FinancialYear(Time t) {
  Date d = timeutil::LocalDate(t);
  // 31 March 2025 gives 2024, and 1 April 2025 gives 2025.
  return d.month >= 4 ? d.year : d.year - 1;
}

}  // namespace corv::service
