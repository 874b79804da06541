/*
 * Lists, saves and deletes report templates through the radiology service, answering 400 itself
 * for a body or id it cannot read.
 */
#include "http/radiology/template_handlers.h"

#include "http/reply.h"
#include "service/radiology/radiology.h"

namespace corv::http {

Handler RadiologyTemplatesHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // The modality is passed on exactly as sent, so the service decides what an unknown or missing
    // one gives.
    auto list = d->radiology->Templates(req.ctx, req.Query("modality"));
    d->Respond(res, list.error(), [&] { WriteRecordList(res, "templates", *list); });
  };
}

Handler SaveRadiologyTemplateHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::RadiologyTemplate body;
    if (DecodeBody(req, [&](json::Fields& f) { body.Read(f); })) {
      return WriteError(res, 400, "That template could not be read.");
    }
    // The route has no id in its path, so whether this is a new template or a replacement rests on
    // the body alone.
    d->Respond(res, d->radiology->SaveTemplate(req.ctx, MustSession(req)->staff.id, body),
               [&] { WriteOK(res); });
  };
}

Handler DeleteRadiologyTemplateHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That template could not be identified.");
    d->Respond(res, d->radiology->DeleteTemplate(req.ctx, *id), [&] { WriteOK(res); });
  };
}

}  // namespace corv::http
