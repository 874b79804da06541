/*
 * Answers the directory, the patient record and the visit detail from d->reads. Only the patient
 * record leaves an access line, and the read itself is given that line to write.
 */
#include "http/clinical/records_handlers.h"

#include "http/reply.h"
#include "service/billing/reads.h"
#include "service/system/access.h"

namespace corv::http {

Handler DirectoryHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::DirectoryQuery q;
    q.search = req.Query("q");
    q.filter = req.Query("filter");
    q.limit = ParseInt64(req.Query("limit")).value_or(0);  // unreadable: the default
    auto rows = d->reads->Directory(req.ctx, q);
    d->Respond(res, rows.error(), [&] { WriteRecordList(res, "patients", *rows); });
  };
}

Handler PatientRecordHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That patient could not be identified.");
    // The access line is written with the record's last read.
    const auto line = d->AccessLineFor(req, "view", "Patient record");
    // The line may be absent, and then a null pointer is passed. It is a local of this handler, so
    // the pointer holds for the length of the call.
    auto record = d->reads->Patient(req.ctx, *id, line ? &*line : nullptr);
    d->Respond(res, record.error(), [&] {
      // An access line that could not be written does not fail the request: its error is handed
      // over here and the record is still sent.
      d->AccessNotLogged(record->access_error, record->patient.id);
      WriteRecord(res, 200, *record);
    });
  };
}

Handler VisitDetailHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That visit could not be identified.");
    auto visit = d->reads->Visit(req.ctx, *id);
    d->Respond(res, visit.error(), [&] { WriteRecord(res, 200, *visit); });
  };
}

}  // namespace corv::http
