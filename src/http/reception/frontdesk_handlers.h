// The front desk's routes: patients and registration, fee quotes, referral
// sources, tokens and the day's lists, message settings and consent, and
// the owner's referral report.
//
//   GET  /api/patients/by-phone               receptionist   {"patient": Patient|null}
//   POST /api/patients/register               receptionist   Registration
//   GET  /api/patients/charges                receptionist   Quote
//   GET  /api/referrers                       receptionist   {"referrers": [...]}
//   POST /api/visits/{id}/token               receptionist   {"token": "T-001"}
//   GET  /api/billing/pending                 receptionist   {"pending": [...]}
//   GET  /api/queue/today                     every role     {"queue": [...]} (a doctor: own visits)
//   POST /api/patients/{id}/whatsapp-consent  receptionist   {"ok": true}
//   GET  /api/messages/settings               owner          {"settings": ..., "templates": ...}
//   POST /api/messages/settings               owner          {"ok": true}
//   GET  /api/reports/referrals               owner          ReferralReport
//   GET  /api/shift                           receptionist   ShiftSummary (today's reception till)
//
// (The owner passes every role gate.) Handlers keep no state and run on any
// worker thread.
#pragma once

#include "base/error.h"
#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler PatientByPhoneHandler(DepsPtr d);
Handler RegisterPatientHandler(DepsPtr d);
Handler PatientChargesHandler(DepsPtr d);
Handler ReferrersHandler(DepsPtr d);
Handler IssueTokenHandler(DepsPtr d);
Handler PendingPaymentsHandler(DepsPtr d);
Handler QueuedVisitsHandler(DepsPtr d);
Handler WhatsAppConsentHandler(DepsPtr d);
Handler MessageSettingsHandler(DepsPtr d);
Handler SaveMessageSettingsHandler(DepsPtr d);
Handler ReferralReportHandler(DepsPtr d);
Handler ShiftHandler(DepsPtr d);

}  // namespace corv::http
