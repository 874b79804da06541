// Settling bills and reading them:
//
//   POST /api/billing/invoices/{id}/pay   receptionist, owner: settle a bill
//   GET  /api/billing/bills               receptionist, owner: the bill list
//        (period, from, to, till, status, q, page, size)
//   GET  /api/billing/invoices/{id}       receptionist, owner: one bill with
//        its patient, work routes and the visit's paid lines
//   GET  /api/pharmacy/sales              pharmacist, owner: the pharmacy's
//        paid bills of the last 30 days, 50 at most, searched by q
//
// Handlers keep no state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler PayInvoiceHandler(DepsPtr d);
Handler BillsHandler(DepsPtr d);
Handler InvoiceDetailHandler(DepsPtr d);
Handler PharmacySalesHandler(DepsPtr d);

}  // namespace corv::http
