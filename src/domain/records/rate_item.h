// An item of the rate card as the JSON API carries it.
// WriteJSON writes one object with the keys in the API's order, leaving
// out the keys marked "omitted when empty" when their value is empty,
// zero or absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/values.h"

namespace corv::json {
class Writer;
}

namespace corv::domain {

struct RateItem {
  int64_t id = 0;
  std::string code;
  std::string name;
  Category category;
  Routing routes_to;
  std::string result_type;
  std::string unit;                // omitted when empty
  std::optional<double> ref_low;   // omitted when absent
  std::optional<double> ref_high;  // omitted when absent
  Paise rate;
  std::string per_unit_label;  // omitted when empty
  bool is_open_price = false;
  int gst_rate_bp = 0;
  std::string hsn;  // omitted when empty
  bool active = false;
  std::string modality;     // omitted when empty
  std::string reported_by;  // omitted when empty
  std::string tube;

  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::domain
