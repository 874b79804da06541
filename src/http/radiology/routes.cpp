/*
 * Binds the radiology room's paths to their handlers and picks the access group for each. Daily
 * work goes to the room's group, image viewing to anyone signed in, and the registration setting
 * to the owner. One route, the image upload, also carries its own options.
 */
#include "http/radiology/routes.h"

#include "http/radiology/form_f_handlers.h"
#include "http/radiology/study_handlers.h"
#include "http/radiology/template_handlers.h"

namespace corv::http {

void RegisterRadiologyRoutes(const Groups& g, const DepsPtr& d) {
  // The room: lab staff, doctors and the front desk (and the owner).
  g.radiology.Get("/radiology", WorklistHandler(d));
  g.radiology.Get("/radiology/templates", RadiologyTemplatesHandler(d));
  g.radiology.Post("/radiology/templates", SaveRadiologyTemplateHandler(d));
  g.radiology.Post("/radiology/templates/{id}/delete", DeleteRadiologyTemplateHandler(d));
  // The fixed names templates, register and register.csv also fit the shape of /radiology/{id}.
  // They are added ahead of it; read as a study id, they would get a 400.
  g.radiology.Get("/radiology/register", FormFRegisterHandler(d));
  g.radiology.Get("/radiology/register.csv", FormFRegisterCSVHandler(d));
  g.radiology.Get("/radiology/{id}", StudyHandler(d));
  g.radiology.Post("/radiology/{id}/take-in", TakeInHandler(d));
  g.radiology.Post("/radiology/{id}/taken", TakenHandler(d));
  g.radiology.Post("/radiology/{id}/report", SaveReportHandler(d));
  g.radiology.Get("/radiology/{id}/report-doc", ReportDocHandler(d));
  g.radiology.Get("/radiology/{id}/form-f", FormFHandler(d));
  g.radiology.Post("/radiology/{id}/form-f", SaveFormFHandler(d));
  g.radiology.Post("/radiology/{id}/form-f/note", FormFNoteHandler(d));
  RouteOptions upload;
  // Raises the limit for this one route to the largest upload plus 1 MiB (1 << 20 = 1,048,576
  // bytes) for the multipart wrapping. Without that margin a file of exactly the permitted size
  // would be refused along with its headers.
  upload.body_limit = kImageBodyLimit;
  g.radiology.Post("/radiology/{id}/images", AttachImageHandler(d), upload);

  // The images: anyone signed in (the report viewer links them).
  g.signed_in.Get("/radiology/{id}/images/{n}", ServeImageHandler(d));

  // The centre's PCPNDT registration: the owner.
  g.owner.Get("/settings/pcpndt", CentreRegistrationHandler(d));
  g.owner.Post("/settings/pcpndt", SetCentreRegistrationHandler(d));
}

}  // namespace corv::http
