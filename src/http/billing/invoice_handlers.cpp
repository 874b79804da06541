/*
 * Raises a bill and changes its lines for the front desk. The body is decoded into plain locals,
 * the signed-in member is added from the session where lines are priced or added, and one billing
 * call does the work. That call hands back the bill, which becomes the reply, so a client need not
 * read it again.
 */
#include "http/billing/invoice_handlers.h"

#include <optional>
#include <string>
#include <vector>

#include "http/reply.h"
#include "service/billing/billing.h"
#include "service/billing/lines.h"

namespace corv::http {

namespace {

// Appends one LineRequest per object under "lines", in the order read. Callers pass an empty
// vector and use it only once DecodeBody has reported no error, since a body that fails midway may
// leave some lines behind.
void ReadLines(json::Fields& f, std::vector<service::LineRequest>* lines) {
  f.Objects("lines", [lines](json::Fields& lf) {
    service::LineRequest l;
    l.Read(lf);
    lines->push_back(std::move(l));
  });
}

}  // namespace

Handler CreateInvoiceHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    int64_t patient_id = 0;
    // Kept optional so that a bill without a visit is passed on as having none, not as visit 0.
    std::optional<int64_t> visit_id;
    std::string till;
    std::vector<service::LineRequest> lines;
    Error err = DecodeBody(req, [&](json::Fields& f) {
      f.Int("patientId", &patient_id).OptInt("visitId", &visit_id).Str("till", &till);
      ReadLines(f, &lines);
    });
    if (err) return WriteError(res, 400, "That bill could not be read.");
    // A till left out or sent empty means reception; other text goes to CreateInvoice as sent.
    if (till.empty()) till = "reception";
    auto session = MustSession(req);
    auto bill = d->billing->CreateInvoice(req.ctx, patient_id, visit_id, till, session->staff.id, lines,
                                          &session->staff);
    d->Respond(res, bill.error(), [&] { WriteRecord(res, 200, *bill); });
  };
}

Handler AddLinesHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That bill could not be identified.");
    std::vector<service::LineRequest> lines;
    Error err = DecodeBody(req, [&](json::Fields& f) { ReadLines(f, &lines); });
    if (err) return WriteError(res, 400, "That could not be read.");
    auto session = MustSession(req);
    // The staff pointer leads into the session, so session must stay alive until the call returns.
    auto bill = d->billing->AddLines(req.ctx, *id, lines, session->staff.id, &session->staff);
    d->Respond(res, bill.error(), [&] { WriteRecord(res, 200, *bill); });
  };
}

Handler RemoveLineHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That bill could not be identified.");
    auto line = PathID(req, "lineId");
    if (!line.ok()) return WriteError(res, 400, "That line could not be identified.");
    auto bill = d->billing->RemoveLine(req.ctx, *id, *line);
    d->Respond(res, bill.error(), [&] { WriteRecord(res, 200, *bill); });
  };
}

}  // namespace corv::http
