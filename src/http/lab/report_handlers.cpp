/*
 * Moves lab report files between requests and the lab reports service, with the order's id from
 * the path deciding whose files they are. Attaching parses a form and streams its file to the
 * service; serving reads the stored file fully into memory before it answers. Both write to the
 * access log only once the work has succeeded.
 */
#include "http/lab/report_handlers.h"

#include <string>

#include "base/text.h"
#include "http/multipart.h"
#include "http/reply.h"
#include "service/lab/lab_reports.h"

namespace corv::http {

namespace {

constexpr std::string_view kNoReport = "No report is attached to that test.";

}  // namespace

Handler AttachReportHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That test could not be identified.");
    auto form = ParseMultipartForm(req);
    if (!form.ok()) return WriteError(res, 400, "That upload could not be read.");
    const FormFile* file = form->File("file");
    if (!file) return WriteError(res, 400, "No file was attached.");
    // The stream is built over the form's file, so form must stay alive until Attach returns.
    FileContentStream in(*file);
    auto attached = d->lab_reports->Attach(req.ctx, *id, file->filename, in, MustSession(req)->staff);
    d->Respond(res, attached.error(),
               [&] {
                 // Runs for a duplicate as well, since that too is a success with its own flag in
                 // the reply.
                 d->LogAccess(req, d->lab_reports->PatientOfOrder(req.ctx, *id), "attach", "Lab report");
                 WriteJSON(res, 200, [&](json::Writer& w) {
                   w.BeginObject()
                       .Field("ok", true)
                       .Field("number", attached->number)
                       .Field("name", attached->name)
                       .Field("duplicate", attached->duplicate)
                       .Field("note", attached->note)
                       .EndObject();
                 });
               },
               {{service::ErrUploadType, "Attach a PDF, PNG or JPG."}});
  };
}

Handler OrderReportsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That test could not be identified.");
    auto reports = d->lab_reports->Reports(req.ctx, *id);
    d->Respond(res, reports.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("reports").BeginArray();
        for (const auto& r : *reports) r.WriteJSON(w);
        w.EndArray().EndObject();
      });
    });
  };
}

Handler ServeReportHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That test could not be identified.");
    // Zero asks Open for the newest report and is used when the path has no number. A "0" in the
    // path is refused below, so it cannot pass for the newest.
    int number = 0;
    if (std::string n = req.PathValue("number"); !n.empty()) {
      // The order matters: stoi runs only on digits, and at most nine of them, so the largest
      // value, 999999999, fits an int and stoi cannot throw.
      if (!text::IsDigits(n) || n.size() > 9 || std::stoi(n) < 1) return WriteError(res, 404, kNoReport);
      number = std::stoi(n);
    }
    auto opened = d->lab_reports->Open(req.ctx, *id, number);
    // Whatever the reason Open fails, the client gets the same 404.
    if (!opened.ok()) return WriteError(res, 404, kNoReport);
    std::string body(static_cast<size_t>(opened->size), '\0');
    const size_t got = std::fread(body.data(), 1, body.size(), opened->file.get());
    // A short read is caught while the status can still be chosen, so a cut-off file is never sent
    // as a whole report.
    if (got != body.size()) {
      if (d->logger) {
        d->logger->Warn("serving a lab report",
                        {{"order", std::to_string(*id)}, {"error", "the file ended early"}});
      }
      return WriteError(res, 404, kNoReport);
    }
    // Placed after the full read so that a failed attempt is not logged as a view.
    d->LogAccess(req, d->lab_reports->PatientOfOrder(req.ctx, *id), "view", "Lab report");
    res.status = 200;
    res.headers.Set("Content-Type", opened->content_type);
    // The length must be taken before body is moved into the response below.
    res.headers.Set("Content-Length", std::to_string(body.size()));
    res.headers.Set("Content-Disposition", "inline; filename=\"lab-report.pdf\"");
    res.body = std::move(body);
  };
}

}  // namespace corv::http
