// An invoice and its lines as the JSON API carries them.
// WriteJSON writes one object with the keys in the API's order, leaving
// out the keys marked "omitted when empty" when their value is empty,
// zero or absent; times are written as RFC 3339 in UTC.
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
