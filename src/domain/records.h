// The shared records as the JSON API carries them. Each WriteJSON writes one
// object with the keys in the documented order, leaving out the keys marked
// "omitted when empty" when their value is empty, zero or absent. Times are
// written as RFC 3339 in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timeutil.h"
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

struct InvoiceItem {
  int64_t id = 0;
  int64_t invoice_id = 0;
  std::optional<int64_t> rate_item_id;  // omitted when absent
  std::string description;
  Category category;
  int qty = 0;
  Paise unit_price;
  Paise discount;
  Paise amount;
  int gst_rate_bp = 0;
  Paise gst;
  bool is_custom = false;
  std::optional<int64_t> package_id;  // omitted when absent
  std::string includes;               // omitted when empty

  void WriteJSON(json::Writer& w) const;
};

struct Invoice {
  int64_t id = 0;
  std::string number;
  int64_t patient_id = 0;
  std::optional<int64_t> visit_id;  // omitted when absent
  InvoiceStatus status;
  Till till;
  Paise subtotal;
  Paise discount;
  Paise total;
  Paise tax;
  Paise refunded;
  std::vector<InvoiceItem> items;  // omitted when empty
  std::optional<Time> paid_at;     // omitted when absent
  Time created_at{};

  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::domain
