// The medical certificate routes.
//
//   GET  /api/visits/{id}/certificates          doctor, owner  {"certificates": [Certificate]}
//   POST /api/visits/{id}/certificates          doctor, owner  IssueRequest -> {"certificate": Certificate}
//   POST /api/visits/{id}/certificates/preview  doctor, owner  IssueRequest -> {"body": text,
//                                               "needs": what a blank lacks (omitted when nothing)}
//   POST /api/certificates/{id}/cancel          doctor, owner  {"reason"} -> {"ok": true}
//   GET  /api/certificates/{id}/print           doctor, receptionist, owner  ?letterhead= -> CertificateDoc
//   GET  /api/certificates/wording              owner  {"wording": {kind: text}, "defaults": {kind: text}}
//   POST /api/certificates/wording              owner  {"kind", "wording"} -> {"ok": true}
//
// A cancel by someone other than the issuer or the owner answers 403, a
// second cancel 409. None of these routes writes the record-access log.
// Handlers keep no state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler VisitCertificatesHandler(DepsPtr d);
Handler IssueCertificateHandler(DepsPtr d);
Handler PreviewCertificateHandler(DepsPtr d);
Handler CancelCertificateHandler(DepsPtr d);
Handler CertificateDocHandler(DepsPtr d);
Handler CertificateWordingHandler(DepsPtr d);
Handler SetCertificateWordingHandler(DepsPtr d);

// The query's letterhead id; 0 (the default letterhead) when missing or
// not a number.
int64_t LetterheadQuery(const Request& req);

}  // namespace corv::http
