/*
 * Moves an order through its work, from started to completed with a result, and lists the open and
 * finished orders of one kind. The two order actions take the order from the path and the worker
 * from the session, so they need RequireAuth ahead of them. The two lists differ only in the
 * service call and the name of the array they send.
 */
#include "http/clinical/work_handlers.h"

#include "http/reply.h"
#include "service/clinical/clinical.h"

namespace corv::http {

Handler StartOrderHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That work could not be identified.");
    d->Respond(res, d->clinical->StartOrder(req.ctx, *id, MustSession(req)->staff.id), [&] { WriteOK(res); });
  };
}

Handler CompleteOrderHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That work could not be identified.");
    service::ResultRequest body;
    if (DecodeBody(req, [&](json::Fields& f) { body.Read(f); })) {
      return WriteError(res, 400, "That result could not be read.");
    }
    // Unlike starting, which needs only the staff id, recording a result hands the service the
    // whole staff record.
    d->Respond(res, d->clinical->RecordResult(req.ctx, *id, MustSession(req)->staff, body),
               [&] { WriteOK(res); });
  };
}

Handler QueueHandler(DepsPtr d, std::string kind) {
  // The kind is copied into the handler at registration, so a request cannot choose another and
  // each kind needs its own route.
  return [d, kind](Request& req, Response& res) {
    auto queue = d->clinical->Queue(req.ctx, kind);
    d->Respond(res, queue.error(), [&] { WriteRecordList(res, "queue", *queue); });
  };
}

Handler CompletedHandler(DepsPtr d, std::string kind) {
  return [d, kind](Request& req, Response& res) {
    // The 50 caps the reply, and the request has no way to ask for more or for a later page.
    auto items = d->clinical->Completed(req.ctx, kind, 50);
    d->Respond(res, items.error(), [&] { WriteRecordList(res, "items", *items); });
  };
}

}  // namespace corv::http
