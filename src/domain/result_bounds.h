// The bounds a lab value is judged against, and the one rule that judges
// it: its flag (low, high, normal) and whether it is past a panic limit.
// Result entry, the analyser runs and the saving of a test's bounds (the
// rate card, an analyser's codes) all go through it; what is stored was
// worked out by it, so every reader of a stored flag shows its answer.
// A pure value; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corv::domain {

struct ResultBounds {
  std::optional<double> ref_low, ref_high;      // the normal range; either side may be open
  std::optional<double> panic_low, panic_high;  // past these a value is critical

  // The bounds as every value is read against them. A bound that is not a
  // number is absent. A range given the wrong way round (16 down to 12)
  // runs from its lower number to its higher. A panic limit guards the
  // range from outside: one inside the range moves out to the range's
  // bound (range 3-5 with panic below 4 reads as panic below 3), and a
  // panic low at or above the top of a range open below (a panic high at
  // or below the bottom of one open above) guards nothing and is dropped.
  ResultBounds InOrder() const;

  // The flag of a value, on the bounds in order: "low" below the range,
  // "high" above it; inside it (or where a side is open) "low" below a panic
  // low and "high" above a panic high; else "normal" when there is a range,
  // and "" when there was nothing to compare (no number, or no range and no
  // panic limit passed). Every comparison is strict: a bound is normal.
  std::string FlagOf(std::optional<double> value) const;

  // A number strictly below the panic low or above the panic high, on the
  // bounds in order.
  bool PastPanicLimit(std::optional<double> value) const;

  // Why these bounds cannot be saved as a test's, in the system's words, or
  // "" when they can: a range the wrong way round, panic limits the wrong
  // way round or equal (LimitsFault), or a panic limit inside the range.
  // `range` names the range ("HGB's range", "The normal range"); `whose`
  // the owner of the panic limits ("HGB's", "This test's").
  std::string Fault(std::string_view range, std::string_view whose) const;

  // Why the panic limits cannot be saved whatever the range, or "" when
  // they can: below 6 and above 4 (or below and above 5) would make every
  // value critical, which no reading in order mends. Saved limits and
  // limits typed with a value are refused by it alike.
  std::string LimitsFault(std::string_view whose) const;
};

}  // namespace corv::domain
