/*
 * Connects the outbox routes to the message service. Each handler makes one service call and
 * leaves errors to d->Respond; the two that act on an id refuse an unreadable one with 400 before
 * the service is reached.
 */
#include "http/messages/outbox_handlers.h"

#include "http/reply.h"
#include "service/messages/messages.h"

namespace corv::http {

Handler OutboxHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto outbox = d->messages->Outbox(req.ctx);
    d->Respond(res, outbox.error(), [&] { WriteRecord(res, 200, *outbox); });
  };
}

Handler MarkOpenedHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That message could not be identified.");
    // Passes the signed-in person's staff id along, so a session must be present.
    d->Respond(res, d->messages->MarkOpened(req.ctx, *id, MustSession(req)->staff.id), [&] { WriteOK(res); });
  };
}

Handler RemindFollowUpHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That follow-up could not be identified.");
    d->Respond(res, d->messages->RemindFollowUp(req.ctx, *id), [&] { WriteOK(res); });
  };
}

}  // namespace corv::http
