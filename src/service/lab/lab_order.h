// LabOrderView: one lab order as the bench's result screen opens it: the
// order, its patient and test, what was paid for it, the values already
// entered (or one blank value to start from) and the order's report files.
//
// Plain value; thread-compatible. Reads fills every field but the report
// files, which the lab's route adds from LabReports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/clinical/clinical.h"
#include "service/lab/records.h"

namespace corv::json {
class Writer;
}

namespace corv::service {

struct LabOrderView {
  int64_t order_id = 0;
  int64_t visit_id = 0;
  std::optional<std::string> token;  // omitted when none
  std::string patient_name;
  std::string age_sex;                // "34 M", "34 " without a sex; "" without an age
  std::string test;                   // the order's description
  std::string doctor;                 // who ordered it; "" when none
  std::string ordered_at;             // RFC 3339 UTC
  std::string result_type;            // the rate item's; "number" without one
  int64_t paid_paise = 0;             // the bill line that raised the order; 0 when none
  std::string receipt;                // that line's bill number; "" when none
  std::string status;                 // the order's: in_queue, in_progress, completed...
  bool verified = false;              // its result is entered and verified (waiting to be signed, or done)
  std::vector<ResultValue> analytes;  // never empty
  std::vector<std::string> flags;     // each entered analyte's stored flag, by index; "" for none
  std::string remarks;                // "" while there is no result
  std::vector<ReportFile> reports;    // by filing order

  // orderId, visitId, token, patientName, ageSex, test, doctor, orderedAt,
  // resultType, paidPaise, receipt, status, verified, analytes (analyte, value, text, unit,
  // refLow, refHigh, flag; an absent number is null, an empty flag omitted), remarks, reports.
  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::service
