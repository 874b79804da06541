// The payment-gate exemptions: work started on a visit before its bills
// were paid, and what those visits still owe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/timeutil.h"

namespace corv::json {
class Writer;
}

namespace corv::service {

struct Exemption {
  Time when{};
  std::string reason;  // casualty or owner_override
  std::string note;    // omitted when empty
  std::string by;      // who allowed it; "the system" when nobody is recorded
  std::string patient;
  std::string token;         // omitted when empty
  std::string item;          // the released order; omitted when empty
  int64_t billed_paise = 0;  // the visit's bills that are not cancelled
  int64_t paid_paise = 0;    // the visit's paid bills
  int64_t visit_id = 0;      // not sent

  void WriteJSON(json::Writer& w) const;
};

struct ExemptionReport {
  std::vector<Exemption> exemptions;  // newest first, at most 200
  // Over the distinct visits listed: billed - paid where above 0.
  int64_t outstanding_paise = 0;

  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::service
