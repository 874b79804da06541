// The outbox and the staff's message actions (receptionist; the owner
// passes every gate):
//
//   GET  /api/messages                            Outbox (runs the scheduler first)
//   POST /api/messages/{id}/opened                {"ok": true}
//   POST /api/appointments/follow-ups/{id}/remind {"ok": true} (the consultation's id)
//
// The message refusals (no consent, no mobile, nothing to open) answer 409,
// a message or follow-up that is not there 404. Handlers keep no state and
// run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler OutboxHandler(DepsPtr d);
Handler MarkOpenedHandler(DepsPtr d);
Handler RemindFollowUpHandler(DepsPtr d);

}  // namespace corv::http
