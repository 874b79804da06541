/*
 * Builds a visit's prescription on the letterhead the query asks for and logs the print.
 */
#include "http/clinical/prescription_handlers.h"

#include "http/clinical/certificate_handlers.h"
#include "http/reply.h"
#include "service/clinical/prescription_doc.h"

namespace corv::http {

Handler PrescriptionHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That visit could not be identified.");
    auto doc = d->prescriptions->Prescription(req.ctx, *id, LetterheadQuery(req));
    d->Respond(res, doc.error(), [&] {
      // Logged inside the success callback because the patient's id is known only from the
      // finished document.
      d->LogAccess(req, doc->patient_id, "print", "Prescription");
      WriteRecord(res, 200, *doc);
    });
  };
}

}  // namespace corv::http
