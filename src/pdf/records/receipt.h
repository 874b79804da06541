// The record a slip, an A4 bill or a register head is drawn from.
// Callers (the printing and sample services) fill these plain values and
// hand them to a layout (layouts.h); the layouts only read them. Fields a
// caller leaves empty leave their block out, as each layout says. Money is
// in paise; texts are UTF-8 (invalid bytes are replaced when drawn).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "domain/values.h"

namespace corv::pdf {

// One printed line of a bill or credit note.
struct Line {
  std::string description;
  int64_t qty = 0;
  domain::Paise unit_price;  // price of one unit, tax included (a medicine's MRP)
  domain::Paise discount;    // the line's discount
  domain::Paise amount;      // after the line's discount, tax included
  std::string hsn;
  std::string batch;
  std::string expiry;       // as stored
  int64_t gst_rate_bp = 0;  // basis points: 12 % is 1200
  domain::Paise taxable;    // amount less gst (the caller computes it)
  domain::Paise gst;        // the GST held inside amount
  std::string detail;       // a second, smaller line under the description
  std::string counted;      // the quantity in its pack unit ("4 capsules"); "" prints the bare number
};

// Everything a slip, an A4 bill or a register head can print.
struct Receipt {
  std::string clinic_name;
  std::string subtitle;      // the letterhead's second line
  std::string phone;         // printed only when subtitle does not hold it
  std::string registration;  // clinic registration number
  std::string gstin;         // set: the A4 bill may be a tax invoice
  std::string credit_line;   // foot of every slip and sheet
  std::string number;        // bill or credit-note number; on registers the period
  std::string kind;          // "Bill", "Tax Invoice", "Credit note", "OP Register"...
  // When the document was issued, printed in its own zone: issued_utc_offset
  // seconds east of UTC, or the process's local zone when unset.
  Time issued_at{};
  std::optional<int> issued_utc_offset;
  std::string patient_name;
  std::string patient_code;
  std::string age_sex;        // slip only
  int64_t age = 0;            // A4 only; 0 when not recorded
  std::string sex;            // A4 only
  std::string address;        // A4 only
  std::string patient_phone;  // A4 only
  std::string discount_reason;
  std::string token;
  std::string room;
  std::string doctor;
  std::string doctor_quals;   // A4 only
  std::string doctor_reg_no;  // A4 only
  std::string collected_by;
  // The UPI payment link for what is still due, drawn on the slip as a QR
  // code (error correction M); empty for none.
  std::string pay_link;
  std::string pay_note;  // the caption above the QR code
  std::vector<Line> lines;
  domain::Paise subtotal;
  domain::Paise discount;  // printed only when above 0
  domain::Paise total;
  std::string mode;  // cash, upi, card, account
  // Given back on the bill's credit notes. Above 0, a paid bill's document
  // says what stands under what was paid: "Refunded" when all of it went
  // back, else what went back and the net paid.
  domain::Paise refunded;
  bool exempt = false;
  std::string note;          // set on a bill not settled; credit-note reasons, one a line
  std::string advice;        // instructions for the patient
  std::string heading;       // above the slip's patient block (credit notes)
  std::string number_label;  // "Bill no." when empty
  std::string total_label;   // replaces the paid or due label
  std::string by_label;      // "Collected by" when empty
};

}  // namespace corv::pdf
