/*
 * Serves a scan's Form F, the monthly register and the centre's registration setting over the
 * radiology service. The form routes read the study id from the path, hand the work to the service
 * and answer with the whole form as it then stands, so a client can redraw from the reply. Both
 * register routes settle their month through the same helper and so agree on what a missing or odd
 * month means.
 */
#include "http/radiology/form_f_handlers.h"

#include <sstream>
#include <string>

#include "http/reply.h"
#include "service/radiology/radiology.h"

namespace corv::http {

namespace {

constexpr std::string_view kFormStudyUnidentified = "That study could not be identified.";

// The month asked for, as a time inside it: YYYY-MM read as local midnight
// of its first day; anything else is now.
Time MonthOf(const Request& req, const Clock& clock) {
  const std::string month = req.Query("month");
  // Only a seven-character value is tried: 2024-02 becomes 2024-02-01 and then that day's local
  // midnight. 2024-2 has six characters, so it falls through to the current time, as does a value
  // that ParseDate refuses.
  if (month.size() == 7) {
    if (auto first = ParseDate(month + "-01"); first.ok()) return timeutil::LocalMidnight(*first);
  }
  return clock.Now();
}

void WriteForm(Response& res, const service::FormF& f) { WriteRecord(res, 200, f); }

}  // namespace

Handler FormFHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kFormStudyUnidentified);
    auto form = d->radiology->FormFFor(req.ctx, *id);
    d->Respond(res, form.error(), [&] { WriteForm(res, *form); });
  };
}

Handler SaveFormFHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kFormStudyUnidentified);
    service::FormF body;
    if (DecodeBody(req, [&](json::Fields& f) { body.Read(f); })) {
      return WriteError(res, 400, "That form could not be read.");
    }
    // The study comes from the path and the author from the session; both are passed beside the
    // body, so they do not depend on what the form says.
    auto form = d->radiology->SaveFormF(req.ctx, *id, MustSession(req)->staff.id, body);
    d->Respond(res, form.error(), [&] { WriteForm(res, *form); });
  };
}

Handler FormFNoteHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kFormStudyUnidentified);
    std::string note;
    if (DecodeBody(req, [&](json::Fields& f) { f.Str("note", &note); })) {
      return WriteError(res, 400, "That note could not be read.");
    }
    // Adds to the form through its own service call instead of saving the form again, and returns
    // the updated form.
    auto form = d->radiology->AddFormFNote(req.ctx, *id, note, MustSession(req)->staff.id);
    d->Respond(res, form.error(), [&] { WriteForm(res, *form); });
  };
}

Handler FormFRegisterHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto reg = d->radiology->Register(req.ctx, MonthOf(req, *d->clock));
    d->Respond(res, reg.error(), [&] { WriteRecord(res, 200, *reg); });
  };
}

Handler FormFRegisterCSVHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // Worked out once, so the rows and the file name cannot fall in different months when the
    // clock passes midnight between two reads.
    const Time month = MonthOf(req, *d->clock);
    std::ostringstream out;
    Error err = d->radiology->RegisterCSV(req.ctx, month, out);
    // Logged before the reply is written; the logger is optional, hence the null test.
    if (err && d->logger) d->logger->Error("exporting the Form F register", {{"error", err}});
    d->Respond(res, err, [&] {
      // The layout is a sample date that stands for year and month, so a request for 2024-02 is
      // named form-f-2024-02.csv. Moving the stream lets str() give up its buffer without copying
      // the whole export.
      WriteCSV(res, "form-f-" + timeutil::Format(month, "2006-01") + ".csv", std::move(out).str());
    });
  };
}

Handler CentreRegistrationHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // This call returns a plain string with no error to pass on, so the reply is written directly
    // and not through Respond.
    const std::string registration = d->radiology->CentreRegistration(req.ctx);
    WriteJSON(res, 200,
              [&](json::Writer& w) { w.BeginObject().Field("registration", registration).EndObject(); });
  };
}

Handler SetCentreRegistrationHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    std::string registration;
    if (DecodeBody(req, [&](json::Fields& f) { f.Str("registration", &registration); })) {
      return WriteError(res, 400, "That could not be read.");
    }
    d->Respond(res, d->radiology->SetCentreRegistration(req.ctx, registration), [&] { WriteOK(res); });
  };
}

}  // namespace corv::http
