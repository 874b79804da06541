// The pathologist's sign-off: the owner's switch and the signing routes.
//
//   GET  /api/settings/lab  owner   {"pathologistSignOff": bool}
//   POST /api/settings/lab  owner   {"pathologistSignOff": bool} -> {"ok": true}
//   GET  /api/lab/sign      doctor  {"reports": [ToSign]}
//   POST /api/lab/sign      doctor  {"resultIds": [ids]} -> {"signed": n}
//
// (The owner passes every role gate; who may sign is the staff record's
// own mark, checked by the service.) Handlers keep no state and run on any
// worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler LabSettingsHandler(DepsPtr d);
Handler SaveLabSettingsHandler(DepsPtr d);
Handler ToSignHandler(DepsPtr d);
Handler SignHandler(DepsPtr d);

}  // namespace corv::http
