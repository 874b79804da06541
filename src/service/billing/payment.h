// What the desk sends to settle a bill: how it was paid, what was handed
// over, a discount on the whole bill with its reason, and, for a bill put on
// a company's account, the company and the patient's number with it.
//
// A plain record; read from the pay route's body and from a dispense that
// settles its bill at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/records/invoice.h"

namespace corv::json {
class Fields;
}

namespace corv::service {

struct PaymentRequest {
  // cash, upi, card or account; empty means cash.
  std::string mode;
  int64_t tendered_paise = 0;
  // A flat discount on the whole bill, ignored when discount_percent is set.
  int64_t invoice_discount_paise = 0;
  // A discount in whole percent of what the bill stands at.
  int64_t discount_percent = 0;
  std::string discount_reason;
  // Who proposed the discount; 0 for nobody.
  int64_t suggested_by_staff_id = 0;
  // The payment's own reference (a UPI transaction number).
  std::string reference;
  // For mode account: the company, the employee's number with it, and its
  // slip or authorisation number.
  int64_t payer_id = 0;
  std::string payer_ref;
  std::string payer_slip;
  // What the bill stood at when the payer was shown it, before this
  // payment's discount; when set, a bill that stands at anything else by
  // the time it is settled is not settled. Absent: not checked.
  std::optional<int64_t> expected_total_paise;

  // mode, tenderedPaise, invoiceDiscountPaise, discountPercent,
  // discountReason, suggestedByStaffId, reference, payerId, payerRef,
  // payerSlip, expectedTotalPaise.
  void ReadJSON(json::Fields& f);
};

// A settled bill and how much work it let through, by kind.
struct Settlement {
  domain::Invoice invoice;
  int64_t lab = 0;        // lab orders
  int64_t procedure = 0;  // nurse's procedure orders
  int64_t pharmacy = 0;   // pharmacy orders
  int64_t radiology = 0;  // radiology studies
  bool dispensed = false;  // the medicine a pharmacy bill held left the shelf's count
  bool handed_over = true;  // and was handed over there, not left for the pharmacist
};

// The till whose drawer a payment went into, as SQL over the aliases of the
// payment and of its bill: the till that took it (a pharmacy bill may be paid
// at the reception desk), or, for a payment recorded before the till was
// kept, its bill's till.
inline std::string PaymentTillSQL(std::string_view payment, std::string_view bill) {
  return "COALESCE(" + std::string(payment) + ".till, " + std::string(bill) + ".till)";
}

// The till whose drawer holds a bill's money, as SQL over the bill's alias:
// the till that took its payment (PaymentTillSQL), the bill's own till
// while nothing is paid. Everything that files a bill under a till reads
// this: who may refund it, the till a new credit note is filed under, the
// bill lists and their filter, the shift's receipts and the day register.
// A credit note once given stays under the till it was filed under
// (refunds.till), whose drawer paid it.
inline std::string MoneyTillSQL(std::string_view bill) {
  const std::string b(bill);
  return "COALESCE((SELECT " + PaymentTillSQL("mt", b) + " FROM payments mt WHERE mt.invoice_id = " + b +
         ".id ORDER BY mt.id DESC LIMIT 1), " + b + ".till)";
}

}  // namespace corv::service
