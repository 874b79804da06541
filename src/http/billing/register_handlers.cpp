/*
 * Draws the OP register or the bill register of one day as a PDF. Both routes share one handler,
 * which checks the date and then calls the drawing method it was built with.
 */
#include "http/billing/register_handlers.h"

#include "http/reply.h"
#include "service/billing/printing.h"
#include "service/common/period.h"

namespace corv::http {

namespace {

using Draw = Result<pdf::Doc> (service::Printing::*)(const Ctx&, const Date&, std::string_view);

Handler RegisterHandler(DepsPtr d, Draw draw) {
  return [d, draw](Request& req, Response& res) {
    // A day the bill register's period can hold; no bill is older.
    auto day = service::CustomDate(req.PathValue("date"));
    if (!day.ok()) return WriteError(res, 400, "That is not a date this register can be drawn for.");
    // Compares the day's first moment with now, so today passes from midnight on and tomorrow is
    // refused.
    if (timeutil::LocalMidnight(*day) > d->clock->Now()) {
      return WriteError(res, 400, "That day has not happened yet.");
    }
    // Calls the chosen Printing method through its member pointer; a new register must have the
    // signature of Draw.
    auto doc = ((*d->printing).*draw)(req.ctx, *day, MustSession(req)->staff.name);
    d->Respond(res, doc.error(), [&] { WritePDF(res, doc->filename, std::move(doc->body)); });
  };
}

}  // namespace

Handler OPRegisterHandler(DepsPtr d) { return RegisterHandler(std::move(d), &service::Printing::OPRegister); }
Handler BillRegisterHandler(DepsPtr d) {
  return RegisterHandler(std::move(d), &service::Printing::BillRegister);
}

}  // namespace corv::http
