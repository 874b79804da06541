// The UPI routes:
//
//   GET  /api/settings/upi                 owner: the UPI ID and payee
//   POST /api/settings/upi                 owner: set them
//   GET  /api/billing/invoices/{id}/upi    receptionist, owner: the bill's
//        payment request, or {"available": false, "reason"} when the clinic
//        has no UPI ID or nothing is owed
//   GET  /api/billing/invoices/{id}/upi.svg  receptionist, owner: its QR
//        code as SVG; ?amount=<paise> above 0 and below the amount due asks
//        for that part of it
//
// Handlers keep no state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler UPISettingsHandler(DepsPtr d);
Handler SaveUPISettingsHandler(DepsPtr d);
Handler InvoiceUPIHandler(DepsPtr d);
Handler InvoiceUPIQRHandler(DepsPtr d);

}  // namespace corv::http
