// The report viewer's routes, open to every signed-in role; {kind} is
// "lab" (an order id) or "radiology" (a study id).
//
//   GET  /api/reports/{kind}/{id}           ReportView (logged as a view)
//   POST /api/reports/{kind}/{id}/whatsapp  ReportSent (logged as an export)
//   POST /api/reports/{kind}/{id}/printed   {"download": bool} -> {"ok": true}
//                                           (logged as an export or a print)
//
// Another kind or an id that is no number answers 404 "That report could
// not be found." on the first two and 400 "That could not be read." on the
// third; sending also takes only a positive id. The log is written only
// once the operation succeeded. Handlers keep no state and run on any
// worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler ReportViewHandler(DepsPtr d);
Handler SendReportHandler(DepsPtr d);
Handler ReportPrintedHandler(DepsPtr d);

}  // namespace corv::http
