// One piece of a doctor's work as the earnings read it, and how it is
// priced and grouped into statement lines. Internal to Payouts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "service/payouts/terms.h"

namespace corv::service {

// A paid bill line (or one part of a package line), or the refund of one.
struct PayoutWork {
  int64_t item_id = 0;     // the bill line
  int64_t invoice_id = 0;  // the bill
  std::string number;      // the bill's number; the credit note's for a refund
  std::string patient;
  Time when{};  // paid (or settled) time; the refund's time
  std::string description;
  std::string category;  // radiology when a study belongs to the line
  std::optional<int64_t> rate_item_id;
  int64_t qty = 0;
  int64_t gross = 0;   // qty x unit price, before discount
  int64_t amount = 0;  // after the line's discount
  int64_t money = 0;   // amount for a bill; the refunded amount negated
  bool refund = false;
};

// The version in force on the work's local day and the line that prices it;
// line is null when none does (a none line counts as none).
struct Pricing {
  const PayoutRule* version = nullptr;
  const PayoutRuleLine* line = nullptr;
};
Pricing PricingOf(const std::vector<PayoutRule>& versions, const PayoutWork& w);

// The doctor's share of the work under the line of the version, truncated
// toward zero to whole paise.
int64_t ShareOf(const PayoutRule& version, const PayoutRuleLine& line, const PayoutWork& w);

// The statement line the work falls in: its key and label.
struct LineKey {
  std::string key;
  std::string label;
  std::string basis;
};
LineKey LineKeyOf(const PayoutRule& version, const PayoutRuleLine& line, const PayoutWork& w);

}  // namespace corv::service
