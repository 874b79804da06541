// A staff member as the JSON API carries it.
// WriteJSON writes one object with the keys in the API's order, leaving
// out the keys marked "omitted when empty" when their value is empty,
// zero or absent.
#pragma once

#include <cstdint>
#include <string>

#include "domain/values.h"

namespace corv::json {
class Writer;
}

namespace corv::domain {

struct Staff {
  int64_t id = 0;
  std::string name;
  Role role;
  std::string speciality;      // omitted when empty
  std::string qualifications;  // omitted when empty
  std::string council_reg_no;  // omitted when empty
  int discount_cap_percent = 0;
  bool can_approve_discount = false;
  bool active = false;
  bool practises = false;
  bool reports_radiology = false;
  bool signs_lab_reports = false;

  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::domain
