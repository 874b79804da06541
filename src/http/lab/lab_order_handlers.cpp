/*
 * Answers with one order and its reports, fetched by two service calls and joined before anything
 * is written.
 */
#include "http/lab/lab_order_handlers.h"

#include "http/reply.h"
#include "service/billing/reads.h"
#include "service/lab/lab_reports.h"

namespace corv::http {

Handler LabOrderHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That test could not be identified.");
    auto order = d->reads->LabOrder(req.ctx, *id);
    // Stops before the reports are fetched; the success callback is empty because this path always
    // carries an error.
    if (!order.ok()) return d->Respond(res, order.error(), [] {});
    auto reports = d->lab_reports->Reports(req.ctx, *id);
    d->Respond(res, reports.error(), [&] {
      order->reports = std::move(*reports);
      WriteJSON(res, 200, [&](json::Writer& w) { order->WriteJSON(w); });
    });
  };
}

}  // namespace corv::http
