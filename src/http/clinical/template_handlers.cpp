/*
 * Serves a doctor's prescription templates: listing, saving and the actions on one template. The
 * acting staff id comes from the session and is passed to every service call, so the service can
 * tell whose template it is. Saving and copying answer with an id, the other actions with a plain
 * ok.
 */
#include "http/clinical/template_handlers.h"

#include "base/json.h"
#include "http/reply.h"
#include "service/clinical/templates.h"

namespace corv::http {

namespace {

void WriteID(Response& res, int64_t id) {
  WriteJSON(res, 200, [&](json::Writer& w) { w.BeginObject().Field("id", id).EndObject(); });
}

}  // namespace

Handler TemplatesHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto list = d->templates->List(req.ctx, MustSession(req)->staff.id);
    d->Respond(res, list.error(), [&] { WriteRecordList(res, "templates", *list); });
  };
}

Handler SaveTemplateHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::RxTemplate body;
    if (DecodeBody(req, [&](json::Fields& f) { body.Read(f); })) {
      return WriteError(res, 400, "That template could not be read.");
    }
    // The owner is given as a separate argument taken from the session, so it does not depend on
    // what the body says.
    auto id = d->templates->Save(req.ctx, MustSession(req)->staff.id, body);
    d->Respond(res, id.error(), [&] { WriteID(res, *id); });
  };
}

// One factory serves five routes: the action is fixed when the route is registered and captured by
// value, so a request chooses only the template id.
Handler TemplateActionHandler(DepsPtr d, TemplateAction action) {
  return [d, action](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That template could not be identified.");
    const int64_t me = MustSession(req)->staff.id;
    service::Templates& t = *d->templates;
    // Copy is handled apart because it yields a Result with an id to send back, where the others
    // yield only an Error.
    if (action == TemplateAction::kCopy) {
      auto copy = t.Copy(req.ctx, me, *id);
      return d->Respond(res, copy.error(), [&] { WriteID(res, *copy); });
    }
    Error err;
    switch (action) {
      case TemplateAction::kDelete: err = t.Delete(req.ctx, me, *id); break;
      case TemplateAction::kUsed: err = t.Used(req.ctx, me, *id); break;
      case TemplateAction::kStar: err = t.Star(req.ctx, me, *id, true); break;
      case TemplateAction::kUnstar: err = t.Star(req.ctx, me, *id, false); break;
      // Never reached, since copy has returned above; the case keeps every action named in the
      // switch.
      case TemplateAction::kCopy: break;
    }
    d->Respond(res, err, [&] { WriteOK(res); });
  };
}

}  // namespace corv::http
