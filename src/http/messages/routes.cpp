/*
 * Binds the outbox handlers to their paths, all in the front_desk group, so that group's access
 * rules cover them.
 */
#include "http/messages/routes.h"

#include "http/messages/outbox_handlers.h"

namespace corv::http {

void RegisterMessageRoutes(const Groups& g, const DepsPtr& d) {
  g.front_desk.Get("/messages", OutboxHandler(d));
  g.front_desk.Post("/messages/{id}/opened", MarkOpenedHandler(d));
  g.front_desk.Post("/appointments/follow-ups/{id}/remind", RemindFollowUpHandler(d));
}

}  // namespace corv::http
