// Payout terms: how a consultant is paid for the work billed under their
// name, as dated versions that are only ever added.
//
// A version (PayoutRule) starts on a day and holds one line per kind of work
// or per rate-card item; the version in force on a day is the last one, in
// the order of start day then id, that does not start after it. The pure
// functions here decide which line of which version prices a piece of work
// and how a line is described; Payouts (payouts.h) reads and stores the
// versions.
//
// Everything here is a plain value or a pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/values.h"

namespace corv::json {
class Writer;
class Fields;
}  // namespace corv::json

namespace corv::service {

// One kind of work a payout line covers.
struct PayoutCategory {
  std::string_view key;
  std::string_view label;
};

// The kinds of work, in their order: consultation, procedure, lab,
// medicine, radiology.
extern const PayoutCategory kPayoutCategories[5];

// The kind of work of a billed line's category (radiology for a line that
// carries a study): procedure and emergency are procedures, medicine and
// consumable medicines; "" for registration, outside and anything else.
std::string_view PayoutKindOf(std::string_view category);
// The label of a kind of work, "Other" for anything else.
std::string_view PayoutKindLabel(std::string_view kind);

// One line of a version: for a kind of work (category) or for one rate-card
// item (rate_item_id), never both.
struct PayoutRuleLine {
  std::string category;
  std::optional<int64_t> rate_item_id;
  std::string item_name;  // filled when read
  std::string kind;       // share, fixed or none
  int64_t share_bp = 0;   // for share
  domain::Paise fixed;    // per item, for fixed

  void WriteJSON(json::Writer& w) const;
  void ReadJSON(json::Fields& f);
};

// One stored version as the history lists it.
struct PayoutRuleChange {
  std::string starts_on;
  std::string by;  // who saved it; "" when nobody was recorded

  void WriteJSON(json::Writer& w) const;
};

// One version of a doctor's terms, or the default terms (id 0, set false).
struct PayoutRule {
  int64_t id = 0;
  int64_t doctor_id = 0;
  std::string doctor_name;
  std::string starts_on;  // YYYY-MM-DD
  bool salaried = false;
  std::string discounts = "shared";  // shared: of what was paid; clinic: of the full price
  std::string period = "month";      // month, week or day
  int64_t tds_bp = 1000;
  domain::Paise tds_threshold{5000000};
  std::string pan;
  std::vector<PayoutRuleLine> lines;
  bool set = false;
  std::vector<PayoutRuleChange> history;  // newest start first
  std::string paid_up_to;                 // last paid day; "" when none

  // Every field; paidUpTo left out when empty, lists never null.
  void WriteJSON(json::Writer& w) const;
  // The saved fields (id, doctor, name, set, history and paidUpTo are not
  // read).
  void ReadJSON(json::Fields& f);
};

// The terms offered to a doctor who has none, starting on today.
PayoutRule DefaultPayoutRule(std::string today);

// The version in force on the day (YYYY-MM-DD) among versions in start
// order; null when the day is before the first.
const PayoutRule* VersionOn(const std::vector<PayoutRule>& versions, std::string_view day);

// The line of one version that prices a piece of work of that billed
// category and rate item: an item line for the item wherever it stands,
// else the last line of the work's kind; null without a version, for a
// salaried one, or when no line matches.
const PayoutRuleLine* LineFor(const PayoutRule* version, std::string_view category,
                              std::optional<int64_t> rate_item_id);

// How a line pays, in words: "nothing", "₹500.00 each", "70%",
// "12.5% of the full price".
std::string BasisText(const PayoutRule& version, const PayoutRuleLine* line);
// A rate in basis points as a percentage with the fewest digits: 7000 is
// "70", 1250 "12.5", 3333 "33.33".
std::string PercentText(int64_t bp);

}  // namespace corv::service
