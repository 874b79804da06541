// The printed documents of bills, visits and refunds, as inline PDFs (and
// the token slip's preview):
//
//   GET /api/print/invoice/{id}.pdf      signed in: the bill's 80 mm slip,
//        or A4 with ?paper=a4 (exactly); each print counted as a copy
//   GET /api/print/token/{id}.pdf        signed in: the visit's token slip
//   GET /api/print/token/{id}/preview    signed in: that slip for the screen,
//        {invoiceId, number, totalPaise, svg}; no print is counted
//   GET /api/print/credit-note/{id}.pdf  receptionist, pharmacist, owner:
//        the credit note of a refund, whichever till gave it
//
// Bills and credit notes leave a "print" line in the record-access log.
// Handlers keep no state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler InvoicePDFHandler(DepsPtr d);
Handler TokenPDFHandler(DepsPtr d);
Handler TokenPreviewHandler(DepsPtr d);
Handler CreditNotePDFHandler(DepsPtr d);

}  // namespace corv::http
