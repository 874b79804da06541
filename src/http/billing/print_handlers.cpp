/*
 * Answers printed bills, token slips and credit notes as PDFs, and the token slip's preview as
 * JSON. The printing service draws the document before any reply is chosen, so a failed drawing
 * becomes an error reply and not a broken file. For bills and credit notes the same result also
 * names the patient for the access log.
 */
#include "http/billing/print_handlers.h"

#include "http/reply.h"
#include "service/billing/printing.h"

namespace corv::http {

namespace {

// The paper asked for: exactly "a4", else the 80 mm slip.
std::string PaperOf(const Request& req) { return req.Query("paper") == "a4" ? "a4" : "80mm"; }

}  // namespace

Handler InvoicePDFHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That bill could not be identified.");
    const std::string paper = PaperOf(req);
    // The member's id goes with a bill or token print, but not with a preview or a credit note.
    auto printed = d->printing->Invoice(req.ctx, *id, paper, MustSession(req)->staff.id);
    d->Respond(res, printed.error(), [&] {
      // Logged inside the success branch, so a refused print leaves no entry. With ?paper=a4 the
      // text is "Bill a4"; with ?paper=A4 it is "Bill 80mm", as the match is exact.
      d->LogAccess(req, printed->patient_id, "print", "Bill " + paper);
      WritePDF(res, printed->doc.filename, std::move(printed->doc.body));
    });
  };
}

Handler TokenPDFHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That visit could not be identified.");
    auto printed = d->printing->TokenSlip(req.ctx, *id, MustSession(req)->staff.id);
    d->Respond(res, printed.error(),
               [&] { WritePDF(res, printed->doc.filename, std::move(printed->doc.body)); });
  };
}

Handler TokenPreviewHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That visit could not be identified.");
    // A separate call from TokenSlip, so that looking at the slip is not taken for printing it.
    auto preview = d->printing->TokenSlipPreview(req.ctx, *id);
    d->Respond(res, preview.error(), [&] { WriteRecord(res, 200, *preview); });
  };
}

Handler CreditNotePDFHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That credit note could not be identified.");
    // Whoever may see a credit note may reprint it: the till it was given at
    // bounds who gives a refund, not who prints its paper again.
    const std::string paper = PaperOf(req);
    auto printed = d->printing->CreditNote(req.ctx, *id, paper);
    d->Respond(res, printed.error(), [&] {
      d->LogAccess(req, printed->patient_id, "print", "Credit note " + paper);
      WritePDF(res, printed->doc.filename, std::move(printed->doc.body));
    });
  };
}

}  // namespace corv::http
