/*
 * Turns a doctor's dated payout terms into JSON and back, and picks the terms that price a piece
 * of work. VersionOn finds the version for a day, LineFor takes that version, null included, and
 * finds the line for the billed category or rate item, and BasisText puts that line into words.
 * Work categories are first folded into the kinds of kPayoutCategories by PayoutKindOf, since a
 * version's lines are matched on kinds. VersionOn and LineFor return pointers into the versions
 * passed in, so these must outlive the result unchanged.
 */
#include "service/payouts/terms.h"

#include "base/json.h"

namespace corv::service {

const PayoutCategory kPayoutCategories[5] = {{"consultation", "Consultations"},
                                             {"procedure", "Procedures"},
                                             {"lab", "Lab tests ordered"},
                                             {"medicine", "Medicines"},
                                             {"radiology", "X-rays and scans reported"}};

// The names returned must stay equal to the keys of kPayoutCategories, or PayoutKindLabel would
// answer "Other" for them.
std::string_view PayoutKindOf(std::string_view category) {
  if (category == "consultation") return "consultation";
  if (category == "procedure" || category == "emergency") return "procedure";
  if (category == "lab") return "lab";
  if (category == "medicine" || category == "consumable") return "medicine";
  if (category == "radiology") return "radiology";
  return "";
}

std::string_view PayoutKindLabel(std::string_view kind) {
  for (const PayoutCategory& c : kPayoutCategories) {
    if (c.key == kind) return c.label;
  }
  return "Other";
}

void PayoutRuleLine::WriteJSON(json::Writer& w) const {
  w.BeginObject().OptString("category", category);
  // The key is written only for an item line; a line for a kind of work has no rateItemId at all.
  if (rate_item_id) w.Field("rateItemId", *rate_item_id);
  w.OptString("itemName", item_name)
      .Field("kind", kind)
      .Field("shareBp", share_bp)
      .Field("fixedPaise", fixed.value())
      .EndObject();
}

// The item name is written but not read back, so a name sent by a client is ignored. Money passes
// through a plain integer of paise, zero when the field is absent.
void PayoutRuleLine::ReadJSON(json::Fields& f) {
  int64_t paise = 0;
  f.Str("category", &category)
      .OptInt("rateItemId", &rate_item_id)
      .Str("kind", &kind)
      .Int("shareBp", &share_bp)
      .Int("fixedPaise", &paise);
  fixed = domain::Paise(paise);
}

void PayoutRuleChange::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("startsOn", starts_on).Field("by", by).EndObject();
}

void PayoutRule::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("doctorId", doctor_id)
      .Field("doctorName", doctor_name)
      .Field("startsOn", starts_on)
      .Field("salaried", salaried)
      .Field("discounts", discounts)
      .Field("period", period)
      .Field("tdsBp", tds_bp)
      .Field("tdsThresholdPaise", tds_threshold.value())
      .Field("pan", pan);
  w.Key("lines").BeginArray();
  for (const PayoutRuleLine& l : lines) l.WriteJSON(w);
  w.EndArray().Field("set", set).Key("history").BeginArray();
  for (const PayoutRuleChange& c : history) c.WriteJSON(w);
  w.EndArray().OptString("paidUpTo", paid_up_to).EndObject();
}

void PayoutRule::ReadJSON(json::Fields& f) {
  // What the body leaves out is empty or zero, as a null would be.
  *this = PayoutRule{};
  // A fresh PayoutRule carries "shared", "month" and 1000; without clearing them an omitted field
  // would pass for a chosen one.
  discounts.clear();
  period.clear();
  tds_bp = 0;
  int64_t threshold = 0;
  f.Str("startsOn", &starts_on)
      .Bool("salaried", &salaried)
      .Str("discounts", &discounts)
      .Str("period", &period)
      .Int("tdsBp", &tds_bp)
      .Int("tdsThresholdPaise", &threshold)
      .Str("pan", &pan)
      .Objects("lines", [&](json::Fields& lf) {
        PayoutRuleLine line;
        line.ReadJSON(lf);
        lines.push_back(std::move(line));
      });
  tds_threshold = domain::Paise(threshold);
}

// The other terms come from the member defaults: 1000 basis points is 10% TDS, and the threshold
// of 5000000 paise is ₹50,000. The shares here are 70% of consultations and 50% of procedures.
PayoutRule DefaultPayoutRule(std::string today) {
  PayoutRule r;
  r.starts_on = std::move(today);
  r.lines = {{"consultation", std::nullopt, "", "share", 7000, {}},
             {"procedure", std::nullopt, "", "share", 5000, {}},
             {"lab", std::nullopt, "", "none", 0, {}},
             {"medicine", std::nullopt, "", "none", 0, {}}};
  return r;
}

const PayoutRule* VersionOn(const std::vector<PayoutRule>& versions, std::string_view day) {
  const PayoutRule* in_force = nullptr;
  for (const PayoutRule& v : versions) {
    // Dates written YYYY-MM-DD compare as text in calendar order. The loop keeps overwriting, so
    // of two versions starting on one day the later in the vector wins.
    if (v.starts_on <= day) in_force = &v;
  }
  return in_force;
}

const PayoutRuleLine* LineFor(const PayoutRule* version, std::string_view category,
                              std::optional<int64_t> rate_item_id) {
  if (version == nullptr || version->salaried) return nullptr;
  const std::string_view kind = PayoutKindOf(category);
  const PayoutRuleLine* by_kind = nullptr;
  for (const PayoutRuleLine& l : version->lines) {
    // An item line returns at once, while a kind match is only remembered, because an item line
    // may still follow it.
    if (l.rate_item_id) {
      if (rate_item_id && *l.rate_item_id == *rate_item_id) return &l;
    } else if (!kind.empty() && l.category == kind) {
      by_kind = &l;
    }
  }
  return by_kind;
}

std::string PercentText(int64_t bp) {
  const bool negative = bp < 0;
  // Negating as unsigned keeps the smallest int64_t from overflowing.
  const uint64_t abs_bp = negative ? uint64_t(0) - static_cast<uint64_t>(bp) : static_cast<uint64_t>(bp);
  std::string out = (negative ? "-" : "") + std::to_string(abs_bp / 100);
  const uint64_t cents = abs_bp % 100;
  if (cents != 0) {
    out += '.';
    // The tens digit is written even when zero: 5 gives "0.05", while 1250 gives "12.5" because
    // its last digit is dropped.
    out += static_cast<char>('0' + cents / 10);
    if (cents % 10 != 0) out += static_cast<char>('0' + cents % 10);
  }
  return out;
}

std::string BasisText(const PayoutRule& version, const PayoutRuleLine* line) {
  if (line == nullptr || line->kind == "none") return "nothing";
  if (line->kind == "fixed") return line->fixed.Display() + " each";
  std::string text = PercentText(line->share_bp) + "%";
  if (version.discounts == "clinic") text += " of the full price";
  return text;
}

}  // namespace corv::service
