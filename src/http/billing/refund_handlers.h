// The refund routes (receptionist, pharmacist, owner):
//
//   GET  /api/billing/invoices/{id}/refund  {"plan", "approvers"}: the
//        bill's refund plan and who may approve a refund
//   POST /api/billing/invoices/{id}/refund  gives money back as a credit
//        note; the body is the refund request with, for a second person's
//        approval, approverId and approverSecret (their PIN or password,
//        checked with sign-in's lockout and never stored)
//
// A refund is given only at the till that took the money (OwnsTill); its
// credit note prints for whoever may see it (print_handlers.h). Handlers keep no state and run on any worker
// thread.
#pragma once

#include <string_view>

#include "domain/values.h"
#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

// The 403 sentence of a till the role does not give refunds at.
inline constexpr std::string_view kRefundAtItsTill = "a refund is given at the counter that took the money";

// Whether the role gives refunds at the till: the
// owner at both, the receptionist at reception, the pharmacist at the
// pharmacy.
bool OwnsTill(const domain::Role& role, std::string_view till);

Handler RefundPlanHandler(DepsPtr d);
Handler RefundHandler(DepsPtr d);

}  // namespace corv::http
