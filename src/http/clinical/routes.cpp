/*
 * Connects the clinical handlers to their paths. The group a route is registered in decides who
 * may call it, so moving a line to another group changes access even though the handler stays the
 * same. Most handlers rely on this and check no role themselves; several take the session for
 * granted, so they cannot move to a public group. The meaning of {id} changes with the path: a
 * visit, a patient, a certificate, a template or an order.
 */
#include "http/clinical/routes.h"

#include "http/clinical/casualty_handlers.h"
#include "http/clinical/certificate_handlers.h"
#include "http/clinical/consultation_handlers.h"
#include "http/clinical/prescription_handlers.h"
#include "http/clinical/records_handlers.h"
#include "http/clinical/sign_off_handlers.h"
#include "http/clinical/template_handlers.h"
#include "http/clinical/vitals_handlers.h"
#include "http/clinical/work_handlers.h"
#include "http/clinical/vaccination_handlers.h"
#include "http/clinical/viewer_handlers.h"

namespace corv::http {

void RegisterClinicalRoutes(const Groups& g, const DepsPtr& d) {
  // The doctor's desk: consultations, visit close and the doctor's lists.
  g.doctors_desk.Post("/visits/{id}/consultation", SaveConsultationHandler(d));
  g.doctors_desk.Post("/visits/{id}/close", CloseVisitHandler(d));
  g.doctors_desk.Get("/doctor/today", TodayForDoctorHandler(d));
  g.doctors_desk.Get("/doctor/desk", DoctorDeskHandler(d));
  g.doctors_desk.Get("/doctor/results", DoctorResultsHandler(d));

  // Casualty case sheets; {id} is the casualty visit.
  g.casualty.Get("/casualty", OpenCasesHandler(d));
  g.casualty.Get("/casualty/{id}", GetCaseHandler(d));
  g.casualty.Post("/casualty/{id}/open", OpenCaseHandler(d));
  g.casualty.Post("/casualty/{id}", UpdateCaseHandler(d));
  g.casualty.Post("/casualty/{id}/charges", AddCaseChargesHandler(d));
  g.casualty.Post("/casualty/{id}/charges/{itemId}/remove", RemoveCaseChargeHandler(d));
  g.casualty.Post("/casualty/{id}/close", CloseCaseHandler(d));

  // The printable prescription.
  g.doctors_desk.Get("/visits/{id}/prescription", PrescriptionHandler(d));

  // Medical certificates.
  g.doctors_desk.Get("/visits/{id}/certificates", VisitCertificatesHandler(d));
  g.doctors_desk.Post("/visits/{id}/certificates", IssueCertificateHandler(d));
  g.doctors_desk.Post("/visits/{id}/certificates/preview", PreviewCertificateHandler(d));
  g.doctors_desk.Post("/certificates/{id}/cancel", CancelCertificateHandler(d));
  // Has its own group because receptionists print certificates too, while the rest of a
  // certificate's work stays at the doctor's desk.
  g.certificate_print.Get("/certificates/{id}/print", CertificateDocHandler(d));
  // The clinic's wording is for the owner alone, both to read and to change.
  g.owner.Get("/certificates/wording", CertificateWordingHandler(d));
  g.owner.Post("/certificates/wording", SetCertificateWordingHandler(d));

  // Prescription templates.
  g.doctors_desk.Get("/rx-templates", TemplatesHandler(d));
  g.doctors_desk.Post("/rx-templates", SaveTemplateHandler(d));
  // The five template actions share one handler factory, and the action is fixed here at
  // registration. A request picks it only by its path, so a new action needs its own route.
  g.doctors_desk.Post("/rx-templates/{id}/delete", TemplateActionHandler(d, TemplateAction::kDelete));
  g.doctors_desk.Post("/rx-templates/{id}/copy", TemplateActionHandler(d, TemplateAction::kCopy));
  g.doctors_desk.Post("/rx-templates/{id}/used", TemplateActionHandler(d, TemplateAction::kUsed));
  g.doctors_desk.Post("/rx-templates/{id}/star", TemplateActionHandler(d, TemplateAction::kStar));
  g.doctors_desk.Post("/rx-templates/{id}/unstar", TemplateActionHandler(d, TemplateAction::kUnstar));

  // The benches' work and the pathologist's sign-off.
  g.order_work.Post("/orders/{id}/start", StartOrderHandler(d));
  g.order_work.Post("/orders/{id}/complete", CompleteOrderHandler(d));
  // The kind of work is fixed to "procedure" here, not read from the request, so both nurse lists
  // cover the same kind.
  g.nurse.Get("/nurse/queue", QueueHandler(d, "procedure"));
  g.nurse.Get("/nurse/completed", CompletedHandler(d, "procedure"));
  g.owner.Get("/settings/lab", LabSettingsHandler(d));
  g.owner.Post("/settings/lab", SaveLabSettingsHandler(d));
  // Reading the list to sign and signing it share one path and one group, so whoever can see the
  // list can also sign.
  g.lab_sign_off.Get("/lab/sign", ToSignHandler(d));
  g.lab_sign_off.Post("/lab/sign", SignHandler(d));

  // Vitals.
  g.vitals.Post("/visits/{id}/vitals", RecordVitalsHandler(d));
  g.nurse.Get("/nurse/vitals-pending", VitalsPendingHandler(d));
  // Every signed-in role may read the defaults, but only the owner's group may set them.
  g.signed_in.Get("/vitals/defaults", VitalsDefaultsHandler(d));
  g.owner.Post("/vitals/defaults", SetVitalsDefaultsHandler(d));

  // Vaccination cards and the date of birth they count from.
  g.vitals.Get("/patients/{id}/vaccinations", VaccineCardHandler(d));
  g.vitals.Post("/patients/{id}/vaccinations", RecordDoseHandler(d));
  // Kept apart from the vitals group used by the card above, so the right to change a date of
  // birth can differ from the right to record a dose.
  g.date_of_birth.Post("/patients/{id}/date-of-birth", DateOfBirthHandler(d));

  // Patients, their records and visits, and reports: read by every role.
  g.signed_in.Get("/patients", DirectoryHandler(d));
  g.signed_in.Get("/patients/{id}", PatientRecordHandler(d));
  g.signed_in.Get("/visits/{id}", VisitDetailHandler(d));
  g.signed_in.Get("/reports/{kind}/{id}", ReportViewHandler(d));
  // Sending and marking as printed are open to the same roles as viewing, and all three name a
  // report by kind and id together.
  g.signed_in.Post("/reports/{kind}/{id}/whatsapp", SendReportHandler(d));
  g.signed_in.Post("/reports/{kind}/{id}/printed", ReportPrintedHandler(d));
}

}  // namespace corv::http
