// The rate card's write side and its list: the owner adds, edits and retires
// items and reads an item's price history; everyone reads the active items.
//
// Items are never deleted (an old bill keeps showing what it charged); a
// retired item stays readable by id. A price change leaves a history row
// holding the price before it, written in the same transaction as the edit,
// so only a save that succeeds leaves one.
//
// RateCard holds the shared database handle and a logger; one instance is
// shared by all requests and keeps no state. It publishes nothing.
//
// Refusals carry the sentence for the person at the screen and wrap one of
// the sentinels below, which tell the request edge the status: invalid
// input (400), an item that is not there (404), a code already in use (409).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "domain/records/rate_item.h"
#include "store/db.h"

namespace corv::service {

extern const Error ErrRateItemInvalid;    // 400 with the sentence
extern const Error ErrRateItemGone;       // 404 "That item no longer exists."
extern const Error ErrRateItemCodeTaken;  // 409 with the sentence
// A stored price change whose time cannot be read.
extern const Error ErrUnreadableRateChange;

bool ValidCategory(std::string_view s);    // the seven rate-card categories
bool ValidRouting(std::string_view s);     // the six routings
bool ValidResultType(std::string_view s);  // none, number, multi, pdf
bool ValidTube(std::string_view s);        // '' and the eight tubes

// The body of a save.
struct RateItemInput {
  int64_t id = 0;
  std::string code;
  std::string name;
  std::string category;
  std::string routes_to;
  std::string result_type;
  std::string unit;
  std::optional<double> ref_low;
  std::optional<double> ref_high;
  std::string per_unit_label;
  std::string hsn;
  int64_t rate_paise = 0;
  int64_t gst_rate_bp = 0;
  std::string modality;
  std::string reported_by;
  std::string tube;

  void Read(json::Fields& f);
};

struct RateChange {
  int64_t rate_paise = 0;  // the price before the change
  Time when{};
  std::string by;  // "the system" when nobody is recorded
};

struct RateHistory {
  std::string name;
  int64_t current_paise = 0;
  std::vector<RateChange> changes;  // newest first, at most 100

  void WriteJSON(json::Writer& w) const;
};

class RateCard {
 public:
  RateCard(std::shared_ptr<store::DB> db, std::shared_ptr<Logger> log, const Clock& clock = Clock::System())
      : db_(std::move(db)), log_(std::move(log)), clock_(clock) {}

  // Active items by category, then name.
  Result<std::vector<domain::RateItem>> List(const Ctx& ctx);
  // Checks, normalises and stores a new item (id 0 or below) or an edit.
  Error Save(const Ctx& ctx, int64_t staff_id, RateItemInput in);
  // Marks the item inactive as of now; an id that names none of the
  // clinic's items is ErrRateItemGone.
  Error Retire(const Ctx& ctx, int64_t id);
  // The item's name, current price and its newest 100 price changes.
  Result<RateHistory> History(const Ctx& ctx, int64_t id);

 private:
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<Logger> log_;
  const Clock& clock_;
};

}  // namespace corv::service
