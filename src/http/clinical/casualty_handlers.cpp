/*
 * Turns casualty requests into calls on d->casualty and writes the outcome as JSON. A path id is
 * parsed first, and a bad one answers 400 before the service is called. The handlers that act on
 * one case end in WriteCase, so a change answers with the case as the service returned it and the
 * client needs no second read. Where a staff member is needed it comes from the session, not from
 * the body.
 */
#include "http/clinical/casualty_handlers.h"

#include <string>
#include <vector>

#include "base/json.h"
#include "http/reply.h"
#include "service/clinical/casualty.h"

namespace corv::http {

namespace {

constexpr std::string_view kBadCase = "That case could not be identified.";

// Dereferences the result only inside the callback, which Respond runs when there is no error;
// reading *c outside it would break on a failed call.
void WriteCase(const DepsPtr& d, Response& res, const Result<service::Case>& c) {
  d->Respond(res, c.error(), [&] { WriteRecord(res, 200, *c); });
}

}  // namespace

// Answers three separate reads as one object. The first read that fails ends the request with its
// error, and nothing is written before all three succeed, so a client does not get some of the
// lists without the others.
Handler OpenCasesHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto cases = d->casualty->OpenCases(req.ctx);
    if (!cases.ok()) return d->Respond(res, cases.error(), [] {});
    auto waiting = d->casualty->Waiting(req.ctx);
    if (!waiting.ok()) return d->Respond(res, waiting.error(), [] {});
    auto packages = d->casualty->Packages(req.ctx);
    d->Respond(res, packages.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject();
        WriteRecords(w, "cases", *cases);
        WriteRecords(w, "waiting", *waiting);
        WriteRecords(w, "packages", *packages);
        w.EndObject();
      });
    });
  };
}

Handler GetCaseHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadCase);
    WriteCase(d, res, d->casualty->Get(req.ctx, *id));
  };
}

Handler OpenCaseHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That visit could not be identified.");
    std::string type, brought_by;
    // An unreadable body opens with what it gave.
    (void)DecodeBody(req, [&](json::Fields& f) { f.Str("caseType", &type).Str("broughtBy", &brought_by); });
    // The id here is the visit's. A field the body left out reaches Open as an empty string.
    WriteCase(d, res, d->casualty->Open(req.ctx, *id, type, brought_by, MustSession(req)->staff.id));
  };
}

Handler UpdateCaseHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadCase);
    service::CaseUpdate body;
    // DecodeBody's result tests true on failure, so this branch is the refusal. Unlike open and
    // close, an update stops here rather than go ahead with a half-read sheet.
    if (DecodeBody(req, [&](json::Fields& f) { body.Read(f); })) {
      return WriteError(res, 400, "That case sheet could not be read.");
    }
    WriteCase(d, res, d->casualty->Update(req.ctx, *id, body));
  };
}

// Adds either a package or single lines, never both. With lines given and packageId 7, package 7
// is applied and the lines are ignored; with packageId 0 or left out, the lines are added.
Handler AddCaseChargesHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadCase);
    std::vector<service::LineRequest> lines;
    int64_t package_id = 0;
    if (DecodeBody(req, [&](json::Fields& f) {
          // Each object in the array appends an empty LineRequest and fills it in place, so the
          // lines keep the order of the body.
          f.Objects("lines", [&](json::Fields& lf) {
             lines.emplace_back().Read(lf);
           }).Int("packageId", &package_id);
        })) {
      return WriteError(res, 400, "Those charges could not be read.");
    }
    const domain::Staff& me = MustSession(req)->staff;
    WriteCase(d, res,
              package_id > 0 ? d->casualty->ApplyPackage(req.ctx, *id, package_id, me.id)
                             : d->casualty->AddCharges(req.ctx, *id, lines, me.id, &me));
  };
}

Handler RemoveCaseChargeHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadCase);
    auto item = PathID(req, "itemId");
    if (!item.ok()) return WriteError(res, 400, "That charge could not be identified.");
    // Both ids go along, so the service has the case as well as the charge to look up.
    WriteCase(d, res, d->casualty->RemoveCharge(req.ctx, *id, *item));
  };
}

Handler CloseCaseHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadCase);
    std::string outcome;
    // An unreadable body closes with what it gave.
    (void)DecodeBody(req, [&](json::Fields& f) { f.Str("outcome", &outcome); });
    WriteCase(d, res, d->casualty->Close(req.ctx, *id, outcome, MustSession(req)->staff.id));
  };
}

}  // namespace corv::http
