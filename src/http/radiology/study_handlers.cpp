/*
 * Carries a radiology study from the worklist through take-in, scan and report, and stores and
 * serves its images. Handlers that name a study parse its id first and stop with the same 400 when
 * it is unreadable. The steps that move a study on return the updated study, so the client needs
 * no second request. The service decides whether a step is allowed; nothing here checks the order
 * of steps.
 */
#include "http/radiology/study_handlers.h"

#include <string>

#include "base/text.h"
#include "http/multipart.h"
#include "http/reply.h"
#include "service/radiology/radiology.h"

namespace corv::http {

namespace {

constexpr std::string_view kUnidentified = "That study could not be identified.";

void WriteStudy(Response& res, const service::Study& s) { WriteRecord(res, 200, s); }

// A numeric path value that is no more than nine digits, else 0.
int NumberOr0(std::string_view n) {
  // Nine digits is the cut-off because 999,999,999 fits a 32-bit int, while ten digits may not and
  // would make stoi throw. So "12" gives 12, and "-1" or "1234567890" gives 0.
  if (!text::IsDigits(n) || n.size() > 9) return 0;
  return std::stoi(std::string(n));
}

}  // namespace

Handler WorklistHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto list = d->radiology->Worklist(req.ctx);
    d->Respond(res, list.error(), [&] { WriteRecordList(res, "studies", *list); });
  };
}

Handler StudyHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kUnidentified);
    auto study = d->radiology->Study(req.ctx, *id);
    d->Respond(res, study.error(), [&] {
      // Logged inside the success callback because the patient id comes from the loaded study, and
      // a failed lookup has shown nobody's record.
      d->LogAccess(req, study->patient_id, "view", "Radiology study");
      WriteStudy(res, *study);
    });
  };
}

Handler TakeInHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kUnidentified);
    std::string pregnant;
    // Starts false, so agreement has to be stated before it is passed on as given.
    bool doctor_agreed = false;
    if (DecodeBody(req, [&](json::Fields& f) {
          f.Str("pregnant", &pregnant).Bool("doctorAgreed", &doctor_agreed);
        })) {
      return WriteError(res, 400, "That could not be read.");
    }
    auto study = d->radiology->TakeIn(req.ctx, *id, pregnant, doctor_agreed, MustSession(req)->staff);
    d->Respond(res, study.error(), [&] { WriteStudy(res, *study); });
  };
}

Handler TakenHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kUnidentified);
    // The path id is all that this step needs: no body is read and no staff member is passed.
    auto study = d->radiology->Taken(req.ctx, *id);
    d->Respond(res, study.error(), [&] { WriteStudy(res, *study); });
  };
}

Handler SaveReportHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kUnidentified);
    service::ReportRequest body;
    if (DecodeBody(req, [&](json::Fields& f) { body.Read(f); })) {
      return WriteError(res, 400, "That report could not be read.");
    }
    auto study = d->radiology->SaveReport(req.ctx, *id, MustSession(req)->staff, body);
    d->Respond(res, study.error(), [&] { WriteStudy(res, *study); });
  };
}

Handler ReportDocHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kUnidentified);
    // Optional: a letterhead that is missing or not a number becomes 0 and the document is still
    // made, where a bad study id is refused.
    const int64_t letterhead = ParseInt64(req.Query("letterhead")).value_or(0);
    auto doc = d->radiology->ReportDoc(req.ctx, *id, letterhead);
    d->Respond(res, doc.error(), [&] {
      d->LogAccess(req, doc->study.patient_id, "view", "Radiology report");
      WriteRecord(res, 200, *doc);
    });
  };
}

Handler AttachImageHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kUnidentified);
    auto form = ParseMultipartForm(req);
    // A body that is not a readable form and a form without a "file" part both end as null here,
    // and so share one reply.
    const FormFile* file = form.ok() ? form->File("file") : nullptr;
    if (!file) return WriteError(res, 400, "Choose an image or PDF to attach.");
    // The stream reads from a file that belongs to form, so form has to stay in scope until
    // AttachImage has finished.
    FileContentStream in(*file);
    Error err = d->radiology->AttachImage(req.ctx, *id, file->filename, in, MustSession(req)->staff.id);
    d->Respond(res, err, [&] { WriteOK(res); });
  };
}

Handler ServeImageHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kUnidentified);
    // An unreadable image number is passed on as 0, leaving the service to answer for it as for
    // any other number.
    auto opened = d->radiology->OpenImage(req.ctx, *id, NumberOr0(req.PathValue("n")));
    if (!opened.ok()) return d->Respond(res, opened.error(), [] {});
    std::string body(static_cast<size_t>(opened->size), '\0');
    // The whole file is read before any header is set, so a file shorter than its recorded size
    // can still be answered as an error. Sending while reading would already have promised a
    // Content-Length it could not meet.
    if (std::fread(body.data(), 1, body.size(), opened->file.get()) != body.size()) {
      if (d->logger) {
        d->logger->Warn("serving a radiology image",
                        {{"study", std::to_string(*id)}, {"error", "the file ended early"}});
      }
      return WriteError(res, 404, "That record no longer exists.");
    }
    res.status = 200;
    res.headers.Set("Content-Type", opened->content_type);
    res.headers.Set("Content-Length", std::to_string(body.size()));
    // These are patient images: private keeps shared caches from holding them and no-store asks
    // the browser not to keep a copy either.
    res.headers.Set("Cache-Control", "private, no-store");
    res.body = std::move(body);
  };
}

}  // namespace corv::http
