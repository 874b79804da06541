/*
 * Judges a lab value against optional bounds, and words the reason when a set of bounds is
 * refused. The two jobs read the bounds differently: FlagOf and PastPanicLimit pass them through
 * InOrder, which mends what it can, while Fault and LimitsFault take them as given, so that a
 * mistake is reported instead of mended. Either way NaN becomes an absent number first.
 */
#include "domain/result_bounds.h"

#include <cmath>
#include <utility>

#include "base/text.h"

namespace corv::domain {

namespace {

// Both < and > are false against NaN, so one left in place as the value or as a bound of the range
// could come out as "normal".
std::optional<double> Number(std::optional<double> v) { return v && !std::isnan(*v) ? v : std::nullopt; }

std::string Num(double d) { return text::PlainDecimal(d); }

// The range as the reports print it: "3 – 5", "from 3 up", "up to 145".
std::string RangeText(const ResultBounds& b) {
  if (b.ref_low && b.ref_high) return Num(*b.ref_low) + " \xE2\x80\x93 " + Num(*b.ref_high);
  if (b.ref_low) return "from " + Num(*b.ref_low) + " up";
  // The caller must hold at least one end of the range: ref_high is read here without a test.
  return "up to " + Num(*b.ref_high);
}

}  // namespace

ResultBounds ResultBounds::InOrder() const {
  ResultBounds b{Number(ref_low), Number(ref_high), Number(panic_low), Number(panic_high)};
  // This swap has to come before the panic checks, which take ref_low to be the lower end.
  if (b.ref_low && b.ref_high && *b.ref_low > *b.ref_high) std::swap(b.ref_low, b.ref_high);
  if (b.panic_low) {
    if (b.ref_low) {
      if (*b.panic_low > *b.ref_low) b.panic_low = b.ref_low;
    } else if (b.ref_high && *b.panic_low >= *b.ref_high) {
      b.panic_low.reset();
    }
  }
  if (b.panic_high) {
    if (b.ref_high) {
      if (*b.panic_high < *b.ref_high) b.panic_high = b.ref_high;
    } else if (b.ref_low && *b.panic_high <= *b.ref_low) {
      b.panic_high.reset();
    }
  }
  return b;
}

std::string ResultBounds::FlagOf(std::optional<double> value) const {
  value = Number(value);
  if (!value) return "";
  const ResultBounds b = InOrder();
  // InOrder has left no panic limit inside the range's bound on its own side, so the panic tests
  // decide only where that side is open: with a range up to 5 and panic below 2, 1 is "low" and 3
  // is "normal".
  if ((b.ref_low && *value < *b.ref_low) || (b.panic_low && *value < *b.panic_low)) return "low";
  if ((b.ref_high && *value > *b.ref_high) || (b.panic_high && *value > *b.panic_high)) return "high";
  return b.ref_low || b.ref_high ? "normal" : "";
}

bool ResultBounds::PastPanicLimit(std::optional<double> value) const {
  value = Number(value);
  if (!value) return false;
  const ResultBounds b = InOrder();
  return (b.panic_low && *value < *b.panic_low) || (b.panic_high && *value > *b.panic_high);
}

std::string ResultBounds::Fault(std::string_view range, std::string_view whose) const {
  const ResultBounds b{Number(ref_low), Number(ref_high), Number(panic_low), Number(panic_high)};
  if (b.ref_low && b.ref_high && *b.ref_low > *b.ref_high) {
    return std::string(range) + " cannot run from " + Num(*b.ref_low) + " down to " + Num(*b.ref_high) +
           ": put the lower number first.";
  }
  if (std::string fault = LimitsFault(whose); !fault.empty()) return fault;
  const std::string outside = ": a panic limit must lie outside the range it guards.";
  // Touching the bound is judged by which end exists. With a range of 3 to 5 a panic low of 3 is
  // accepted, but with a range only up to 5 a panic low of 5 is refused, since every value below 5
  // would be critical.
  const bool low_inside = b.panic_low && ((b.ref_low && *b.panic_low > *b.ref_low) ||
                                          (!b.ref_low && b.ref_high && *b.panic_low >= *b.ref_high));
  if (low_inside) {
    return std::string(whose) + " panic limit below " + Num(*b.panic_low) + " takes in the normal range " +
           RangeText(b) + outside;
  }
  const bool high_inside = b.panic_high && ((b.ref_high && *b.panic_high < *b.ref_high) ||
                                            (!b.ref_high && b.ref_low && *b.panic_high <= *b.ref_low));
  if (high_inside) {
    return std::string(whose) + " panic limit above " + Num(*b.panic_high) + " takes in the normal range " +
           RangeText(b) + outside;
  }
  return "";
}

std::string ResultBounds::LimitsFault(std::string_view whose) const {
  const std::optional<double> low = Number(panic_low), high = Number(panic_high);
  if (low && high && *low > *high) {
    return std::string(whose) + " panic limits are the wrong way round: below " + Num(*low) + " and above " +
           Num(*high) + " would make every value critical.";
  }
  if (low && high && *low == *high) {
    return std::string(whose) + " panic limits below " + Num(*low) + " and above " + Num(*high) +
           " would make every value but " + Num(*low) + " critical.";
  }
  return "";
}

}  // namespace corv::domain
