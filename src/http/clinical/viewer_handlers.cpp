#include "http/clinical/viewer_handlers.h"

#include <optional>
#include <string>

#include "http/reply.h"
#include "service/clinical/viewer.h"
#include "service/messages/messages.h"

namespace corv::http {

namespace {

constexpr char kNoSuchReport[] = "That report could not be found.";

struct ReportRef {
  std::string kind;
  int64_t id = 0;
};

// The report named by the path: kind exactly lab or radiology and a
// decimal id; nothing otherwise.
std::optional<ReportRef> ReportOf(const Request& req) {
  std::string kind = req.PathValue("kind");
  if (kind != service::kLabReport && kind != service::kRadiologyReport) return std::nullopt;
  auto id = ParseInt64(req.PathValue("id"));
  if (!id) return std::nullopt;
  return ReportRef{std::move(kind), *id};
}

std::string ContextOf(std::string_view kind) {
  return kind == service::kRadiologyReport ? "Radiology report" : "Lab report";
}

}  // namespace

Handler ReportViewHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto ref = ReportOf(req);
    if (!ref) return WriteError(res, 404, kNoSuchReport);
    auto view = ref->kind == service::kLabReport ? d->viewer->Lab(req.ctx, ref->id)
                                                  : d->viewer->Radiology(req.ctx, ref->id);
    d->Respond(res, view.error(), [&] {
      d->LogAccess(req, view->patient_id, "view", ContextOf(ref->kind));
      WriteRecord(res, 200, *view);
    });
  };
}

Handler SendReportHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto ref = ReportOf(req);
    // A study travels to the message service as minus its id, so only a
    // positive id names a report here: a signed one would send the other
    // kind's report, logged against nobody.
    if (!ref || ref->id <= 0) return WriteError(res, 404, kNoSuchReport);
    const int64_t signed_ref = ref->kind == service::kRadiologyReport ? -ref->id : ref->id;
    auto sent = d->messages->SendReport(req.ctx, signed_ref);
    // A patient who cannot be messaged is a plain refusal here, not a
    // conflict as on the message screens.
    d->Respond(
        res, sent.error(),
        [&] {
          d->LogAccess(req, d->viewer->PatientOf(req.ctx, ref->kind, ref->id), "export",
                       ContextOf(ref->kind) + " sent on WhatsApp");
          WriteRecord(res, 200, *sent);
        },
        {{service::ErrNoConsent, service::ErrNoConsent.message(), 400},
         {service::ErrNoMobile, service::ErrNoMobile.message(), 400}});
  };
}

Handler ReportPrintedHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto ref = ReportOf(req);
    bool download = false;
    if (!ref || DecodeBody(req, [&](json::Fields& f) { f.Bool("download", &download); })) {
      return WriteError(res, 400, "That could not be read.");
    }
    const int64_t patient = d->viewer->PatientOf(req.ctx, ref->kind, ref->id);
    if (patient == 0) return WriteError(res, 404, "That record no longer exists.");
    d->LogAccess(req, patient, download ? "export" : "print", ContextOf(ref->kind));
    WriteOK(res);
  };
}

}  // namespace corv::http
