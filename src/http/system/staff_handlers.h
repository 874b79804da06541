// The owner's staff routes (registered by RegisterSystemRoutes in the
// owner group):
//
//   GET  /api/staff                          everyone, with sign-in state
//   POST /api/staff                          add or edit a person; a new
//        hosted person is invited: {"ok": true, "invited": bool}
//   POST /api/staff/{id}/reset-pin           {"pin"}: a new PIN, every
//        session ended, the PIN to be changed at the next sign-in
//   POST /api/staff/{id}/send-password-link  hosted: a new password link
//        by e-mail; the clinic edition answers 404
//
// Handlers keep no state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler StaffListHandler(DepsPtr d);
Handler SaveStaffHandler(DepsPtr d);
Handler ResetPinHandler(DepsPtr d);
Handler SendPasswordLinkHandler(DepsPtr d);

}  // namespace corv::http
