// A bill line on its way in: the line as asked for (LineRequest), the
// pieces of a health-check package (PackagePiece, and PackagePart with its
// share), and the line priced and ready to store (ResolvedLine), which is
// what the work queueing receives.
//
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "domain/values.h"

namespace corv::service {

// One line asked for on a bill. Ids are 0 when not given.
struct LineRequest {
  int64_t rate_item_id = 0;
  int64_t medicine_id = 0;
  int64_t package_id = 0;
  std::string description;
  int64_t unit_price_paise = 0;
  int64_t qty = 0;
  int64_t discount_paise = 0;

  // Reads rateItemId, medicineId, packageId, description, unitPricePaise,
  // qty and discountPaise from one JSON object.
  void Read(json::Fields& f);
};

// One piece of a health-check package, with the rate card's current rate.
struct PackagePiece {
  int64_t rate_item_id = 0;
  std::string name;
  domain::Category category;
  domain::Routing routes_to;
  std::string modality;  // omitted when empty
  int64_t rate_paise = 0;

  // rateItemId, name, category, routesTo, modality, ratePaise.
  void WriteJSON(json::Writer& w) const;
};

// A piece priced on a bill line: its share of the line in parts per million.
struct PackagePart {
  PackagePiece piece;
  int64_t share_ppm = 0;
};

// A line priced and ready to store.
struct ResolvedLine {
  std::optional<int64_t> rate_item_id;
  std::optional<int64_t> medicine_id;
  std::optional<int64_t> package_id;
  std::string description;
  domain::Category category;
  domain::Routing routes_to = "none";
  int64_t qty = 1;
  int64_t unit_price = 0;
  int64_t gross = 0;  // qty × unit price, checked for overflow
  int64_t discount = 0;
  int64_t amount = 0;
  int gst_rate_bp = 0;
  int64_t gst = 0;
  bool is_custom = false;
  std::string modality;
  std::vector<PackagePart> parts;  // a package line's pieces
};

}  // namespace corv::service
