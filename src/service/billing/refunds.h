// Refunds: money given back against a paid bill as a credit note ("CN-"
// and the local time), with a reason, the member who gave it, the member
// who approved it and how the money went back, and one line per bill line
// it came off. The operations are members of Billing
// (service/billing/refunds.cpp); these are their records and refusals.
//
// A paid bill is never edited: its refunded amount is the sum of its credit
// notes. A line refunded in full takes its unstarted work out of the
// queues (orders waiting, studies not taken, a consultation whose patient
// has not been seen cancels the visit); a partial refund leaves the work
// alone. A stock line (a medicine, or a consumable handed over from the
// shelf, whose line carries its dispenses) is given back by units, which
// may go back into the batches they left. Money is whole paise in int64: an
// amount that would not fit is refused, never wrapped around.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "domain/values.h"

namespace corv::json {
class Writer;
class Fields;
}  // namespace corv::json

namespace corv::service {

// "a refund needs a reason — and a note, when the reason is other"
extern const Error ErrRefundReason;
// "money goes back by cash, UPI or card"
extern const Error ErrRefundMode;
// "choose what to give back"
extern const Error ErrRefundNoLines;
// "only a paid bill can be refunded" (conflict)
extern const Error ErrRefundNotPaid;
// "a bill on a company's account is corrected on its statement, not
// refunded at the desk"
extern const Error ErrRefundAccountBill;
// "that line is not on this bill"
extern const Error ErrRefundLineNotOnBill;
// "say how many units of the medicine came back"
extern const Error ErrRefundUnits;
// "that is more than is left to give back on that line"
extern const Error ErrRefundTooMuch;
// "only medicine in date can go back on the shelf"
extern const Error ErrRefundRestock;
// "that refund is more than this person may approve" (forbidden), wrapped
// with who and how much.
extern const Error ErrRefundApproval;
// "could not allocate a credit note number"
extern const Error ErrNoCreditNoteNumber;

// One line of a credit note.
struct RefundLine {
  std::string description;  // of the bill line
  domain::Paise amount;
  int64_t qty = 0;  // medicine units handed back; omitted when 0
  bool restocked = false;

  void WriteJSON(json::Writer& w) const;
};

// A credit note as the API shows it.
struct Refund {
  int64_t id = 0;
  std::string number;
  int64_t invoice_id = 0;
  // The till whose drawer paid it back, as it was filed when given: the one
  // that took the bill's money (a credit note given before that rule, its
  // bill's own till, where it was given).
  std::string till;
  std::string mode;
  std::string reference;
  domain::Paise amount;
  domain::Paise gst;
  std::string reason;
  std::string reason_text;  // "" for a key not in the table
  std::string note;
  std::string given_by;  // names; "" when the staff row is gone
  std::string approved_by;
  std::string at;  // RFC 3339 UTC
  std::vector<RefundLine> lines;

  void WriteJSON(json::Writer& w) const;
};

// A bill line as the counter sees it before giving money back.
struct RefundableLine {
  int64_t item_id = 0;
  std::string description;
  std::string category;
  int64_t qty = 0;
  domain::Paise paid;  // the line's amount
  domain::Paise gst;   // the tax inside paid (not shown)
  domain::Paise refunded;
  domain::Paise refundable;  // paid - refunded, never below 0
  std::string work;          // where the line's work stands
  std::string effect;        // what a full refund does to it
  // A stock line, given back by units: a medicine, or a line that carries
  // dispenses (a consumable handed over from the shelf).
  bool medicine = false;
  int64_t returned = 0;    // units already handed back
  int64_t returnable = 0;  // medicine only: qty - returned
  domain::Paise unit;      // medicine only: paid / qty, toward zero
  std::string pack_unit;   // medicine only: what qty counts (tab, cap, ml...); omitted when empty
  std::string batch;       // "<batch> · <YYYY-MM>" of the last dispense; omitted when empty
  bool in_date = false;    // that batch expires after the current local month

  void WriteJSON(json::Writer& w) const;
};

struct RefundPlan {
  int64_t invoice_id = 0;
  std::string number;
  // The till whose drawer holds the bill's money (MoneyTillSQL): where it
  // is refunded.
  std::string till;
  std::string status;
  std::string patient_name;
  int64_t patient_id = 0;
  domain::Paise total;
  domain::Paise refunded;
  std::string paid_mode;  // of the first payment; "" when none
  std::string paid_at;    // RFC 3339 UTC; "" when unpaid
  std::vector<RefundableLine> lines;
  std::vector<Refund> refunds;  // oldest first

  void WriteJSON(json::Writer& w) const;  // adds "reasons": key -> text
};

struct RefundLineRequest {
  int64_t item_id = 0;
  int64_t amount = 0;  // not used for medicine lines (units × unit price)
  int64_t qty = 0;     // medicine units handed back
  bool restock = false;
};

struct RefundRequest {
  std::vector<RefundLineRequest> lines;
  std::string reason;
  std::string note;
  std::string mode;  // cash, upi or card
  std::string reference;

  void ReadJSON(json::Fields& f);
};

// Who may approve a refund: active staff who may approve discounts.
struct Approver {
  int64_t id = 0;
  std::string name;
  int64_t cap_percent = 0;

  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::service
