// The bill routes of the front desk (receptionists and the owner):
//
//   POST /api/billing/invoices                          raise a bill
//   POST /api/billing/invoices/{id}/lines               add lines
//   POST /api/billing/invoices/{id}/lines/{lineId}/delete  remove a line
//
// Each answers the bill as it then stands (service::Billing). Line
// discounts asked for here are held to the signed-in member's right and
// cap. Handlers keep no state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler CreateInvoiceHandler(DepsPtr d);
Handler AddLinesHandler(DepsPtr d);
Handler RemoveLineHandler(DepsPtr d);

}  // namespace corv::http
