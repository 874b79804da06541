// The owner's revenue report and its two drill-down lists: what the clinic
// took in and kept over a period, by source, mode, doctor and till, with the
// pharmacy's margin; the items sold within a source; the paid bills.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "service/common/period.h"

namespace corv::json {
class Writer;
}

namespace corv::service {

// Revenue from one source, net of refunds. percent is not rounded.
struct SourceRow {
  std::string source;  // pharmacy, consultation, lab, emergency, procedure, registration, other
  std::string label;
  int64_t amount_paise = 0;
  double percent = 0;

  void WriteJSON(json::Writer& w) const;
};

struct NamedAmount {
  std::string name;
  int64_t amount_paise = 0;
  int64_t count = 0;

  void WriteJSON(json::Writer& w) const;
};

// Sales of one description. margin is net - cost when there was a cost,
// else 0.
struct ItemRow {
  std::string description;
  int64_t qty = 0;
  int64_t gross_paise = 0;  // quantity x unit price
  int64_t discount_paise = 0;
  int64_t net_paise = 0;
  int64_t cost_paise = 0;
  int64_t margin_paise = 0;

  void WriteJSON(json::Writer& w) const;
};

// One payment of a paid bill (mode and collector empty when the bill has
// no payment); amount is the bill's total.
struct PaymentRow {
  int64_t invoice_id = 0;
  Time paid_at{};  // written as RFC 3339 UTC
  std::string number;
  std::string patient_name;
  std::string items;  // the bill's line descriptions joined by ", "
  int64_t discount_paise = 0;
  std::string mode;
  std::string collected_by;
  int64_t amount_paise = 0;

  void WriteJSON(json::Writer& w) const;
};

struct Revenue {
  Period period;
  int64_t collected_paise = 0;  // bills paid in the period
  int64_t patients = 0;         // distinct patients of those bills
  int64_t discounts_paise = 0;
  int64_t outstanding_paise = 0;  // every bill now unpaid, whenever raised
  int64_t outstanding_count = 0;
  int64_t refunded_paise = 0;  // refunds given in the period
  int64_t refund_count = 0;
  int64_t kept_paise = 0;  // collected - refunded
  std::vector<SourceRow> sources;
  std::map<std::string, int64_t> by_mode;
  std::vector<NamedAmount> by_doctor;
  std::vector<NamedAmount> by_till;
  std::vector<PaymentRow> payments;
  int64_t pharmacy_revenue_paise = 0;
  int64_t pharmacy_cost_paise = 0;
  int64_t pharmacy_margin_paise = 0;

  // Lists are never null; byMode is an object.
  void WriteJSON(json::Writer& w) const;
};

// The source of a bill line: "radiology" for an X-ray or ultrasound (`scan`:
// its rate item has a modality), medicine and consumable are the
// pharmacy's, a category outside the table of sources is "other".
std::string_view SourceOfLine(std::string_view category, bool scan);

}  // namespace corv::service
