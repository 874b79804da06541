/*
 * Binds each front-desk path to a handler built from the shared dependencies; the group chosen for
 * a route decides which roles get through before its handler runs.
 */
#include "http/reception/routes.h"

#include "http/reception/frontdesk_handlers.h"

namespace corv::http {

void RegisterReceptionRoutes(const Groups& g, const DepsPtr& d) {
  g.front_desk.Get("/patients/by-phone", PatientByPhoneHandler(d));
  g.front_desk.Post("/patients/register", RegisterPatientHandler(d));
  g.front_desk.Get("/patients/charges", PatientChargesHandler(d));
  g.front_desk.Get("/referrers", ReferrersHandler(d));
  g.front_desk.Post("/visits/{id}/token", IssueTokenHandler(d));
  g.front_desk.Get("/billing/pending", PendingPaymentsHandler(d));
  // This one sits in the signed_in group because every role reads the queue; under front_desk a
  // doctor would be refused.
  g.signed_in.Get("/queue/today", QueuedVisitsHandler(d));
  g.front_desk.Post("/patients/{id}/whatsapp-consent", WhatsAppConsentHandler(d));
  g.owner.Get("/messages/settings", MessageSettingsHandler(d));
  g.owner.Post("/messages/settings", SaveMessageSettingsHandler(d));
  g.owner.Get("/reports/referrals", ReferralReportHandler(d));
  g.front_desk.Get("/shift", ShiftHandler(d));
}

}  // namespace corv::http
