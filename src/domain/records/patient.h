// A registered patient as the JSON API carries it.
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

// The code of the record the pharmacy's counter sales are billed to: no
// person, so never counted or listed as a patient.
inline constexpr const char* kCounterPatientCode = "P-COUNTER";

struct Patient {
  int64_t id = 0;
  std::string code;
  std::string name;
  std::string phone;
  std::optional<int> age_years;  // omitted when absent
  std::string date_of_birth;     // YYYY-MM-DD, omitted when empty
  std::string sex;               // omitted when empty
  std::string blood_group;       // omitted when empty
  std::string address;           // omitted when empty
  std::string allergies;         // omitted when empty
  std::string conditions;        // omitted when empty
  std::string language;
  bool whatsapp_consent = false;
  Time created_at{};
  std::string came_through;
  std::string referrer;  // omitted when empty

  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::domain
