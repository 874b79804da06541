// A patient's visit as the JSON API carries it.
// WriteJSON writes one object with the keys in the API's order, leaving
// out the keys marked "omitted when empty" when their value is empty,
// zero or absent; times are written as RFC 3339 in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/timeutil.h"
#include "domain/values.h"

namespace corv::json {
class Writer;
}

namespace corv::domain {

struct Visit {
  int64_t id = 0;
  int64_t patient_id = 0;
  std::optional<std::string> token;  // omitted when absent
  std::string token_date;            // YYYY-MM-DD
  VisitKind kind;
  std::optional<int64_t> doctor_id;  // omitted when absent
  std::string reason;                // omitted when empty
  std::string status;
  Time arrived_at{};
  std::optional<Time> closed_at;  // omitted when absent

  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::domain
