// The records of a consultant's earnings: a statement of one period with its
// lines and, once paid, how it was paid; a doctor's row of the owner's month
// view; one bill behind a statement line; and the earnings summary the
// doctors' performance report reads.
//
// Plain values; Payouts (payouts.h) fills them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/values.h"

namespace corv::json {
class Writer;
class Value;
}  // namespace corv::json

namespace corv::service {

// One line of a statement: the work of one kind (or one item) under one
// basis, or the refunds of such work (a deduction).
struct StatementLine {
  std::string key;    // label "|" basis; refunds "refund|" first
  std::string label;  // the kind's label or the item's description
  std::string basis;  // BasisText of the line that priced the work
  int64_t count = 0;  // bill rows counted; 0 on a deduction
  domain::Paise collected;
  domain::Paise share;
  bool deduction = false;

  void WriteJSON(json::Writer& w) const;
  // A line as stored with a paid statement; unknown keys ignored.
  static StatementLine FromJSON(const json::Value& v);
};

// How a statement was paid.
struct PaidInfo {
  std::string on;  // the paid-on day as entered
  std::string mode;
  std::string reference;
  std::string by;  // who recorded it; "" when nobody was recorded
  domain::Paise amount;

  void WriteJSON(json::Writer& w) const;
};

// A consultant's statement of one period.
struct PayoutStatement {
  int64_t doctor_id = 0;
  std::string doctor_name;
  std::string speciality;
  std::string period;  // month, week or day
  std::string from;    // first day, YYYY-MM-DD
  std::string to;      // last day
  std::string label;
  std::vector<StatementLine> lines;  // earnings first, then deductions, each largest share first
  domain::Paise earned;
  domain::Paise tds;
  // How the tax was worked out; a paid statement's as stored, "" when it
  // was paid before the note was kept.
  std::string tds_note;
  domain::Paise to_pay;  // earned - tds; 0 once paid
  bool open = false;     // the period is not over yet
  std::optional<PaidInfo> paid;
  domain::Paise discounts;  // given on the period's billed lines; 0 once paid

  // paid is left out when absent; lines never null.
  void WriteJSON(json::Writer& w) const;
};

// One doctor in the owner's month view.
struct PayoutRow {
  int64_t doctor_id = 0;
  std::string name;
  std::string speciality;
  bool salaried = false;
  std::string period;
  std::vector<PayoutStatement> statements;
  domain::Paise to_pay;
  domain::Paise paid;

  void WriteJSON(json::Writer& w) const;
};

// One bill (or credit note) behind a statement line.
struct EarningBill {
  int64_t invoice_id = 0;
  std::string number;  // the credit note's number for a refund
  std::string patient;
  std::string when;  // RFC 3339, UTC: for the page to write in its one form of a time
  std::string description;
  domain::Paise collected;
  domain::Paise share;

  void WriteJSON(json::Writer& w) const;
};

// What a doctor's work brought in over a span, and their share of it.
struct Earned {
  domain::Paise collected;
  domain::Paise share;
  bool salaried = false;   // under salaried terms on the span's last day
  bool has_terms = false;  // at least one version of terms is stored

  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::service
