/*
 * Binds each JSON key of a payment to its field; expectedTotalPaise alone goes through OptInt into
 * an optional, so a total that was not sent stays distinct from a total of zero.
 */
#include "service/billing/payment.h"

#include "base/json.h"

namespace corv::service {

void PaymentRequest::ReadJSON(json::Fields& f) {
  f.Str("mode", &mode)
      .Int("tenderedPaise", &tendered_paise)
      .Int("invoiceDiscountPaise", &invoice_discount_paise)
      .Int("discountPercent", &discount_percent)
      .Str("discountReason", &discount_reason)
      .Int("suggestedByStaffId", &suggested_by_staff_id)
      .Str("reference", &reference)
      .Int("payerId", &payer_id)
      .Str("payerRef", &payer_ref)
      .Str("payerSlip", &payer_slip)
      .OptInt("expectedTotalPaise", &expected_total_paise);
}

}  // namespace corv::service
