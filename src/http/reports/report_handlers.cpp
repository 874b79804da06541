/*
 * Builds the handlers that turn a request into one report call and its JSON reply. A handler works
 * out its period, where the report has one, against the injected clock, calls analytics or
 * performance, and passes the result's error to Respond with a lambda that writes the success
 * reply. The lambdas refer to the handler's locals, so they must run before it returns, and the
 * result is dereferenced only inside them.
 */
#include "http/reports/report_handlers.h"

#include "base/json.h"
#include "http/period_query.h"
#include "http/reply.h"
#include "service/reports/analytics.h"
#include "service/reports/performance.h"

namespace corv::http {

Handler RevenueHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto report = d->analytics->RevenueFor(req.ctx, PeriodFrom(req, d->clock->Now()));
    d->Respond(res, report.error(), [&] { WriteRecord(res, 200, *report); });
  };
}

Handler RevenueItemsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // Held as a local because it is used twice: to pick the items and to be echoed in the reply as
    // it was asked.
    const std::string source = req.Query("source");
    auto items = d->analytics->Items(req.ctx, source, PeriodFrom(req, d->clock->Now()));
    d->Respond(res, items.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Field("source", source);
        WriteRecords(w, "items", *items);
        w.EndObject();
      });
    });
  };
}

Handler RevenuePaymentsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    const std::string item = req.Query("item");
    auto payments = d->analytics->Payments(req.ctx, item, PeriodFrom(req, d->clock->Now()));
    d->Respond(res, payments.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Field("item", item);
        WriteRecords(w, "payments", *payments);
        w.EndObject();
      });
    });
  };
}

Handler DashboardHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto board = d->analytics->DashboardFor(req.ctx, PeriodFrom(req, d->clock->Now(), "30days"));
    d->Respond(res, board.error(), [&] { WriteRecord(res, 200, *board); });
  };
}

Handler ExemptionsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto report = d->analytics->Exemptions(req.ctx);
    // The empty braces fill the argument before Otherwise, which carries this route's own status,
    // sentence and log text for a failure.
    d->Respond(
        res, report.error(), [&] { WriteRecord(res, 200, *report); }, {},
        Otherwise{500, "Could not load the exemptions.", "reading gate exemptions"});
  };
}

Handler DoctorsReportHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // The 0 stands where OwnReportHandler passes a single staff id.
    auto report = d->performance->Doctors(req.ctx, 0, PeriodFrom(req, d->clock->Now(), "30days"));
    d->Respond(res, report.error(), [&] { WriteRecord(res, 200, *report); });
  };
}

Handler OwnReportHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    const service::Period period = service::ResolveDashboardPeriod("30days", "", "", d->clock->Now());
    // The staff id comes from the session and never from the request, so a member cannot ask for
    // another's report. MustSession needs the sign-in gate to have run first.
    auto report = d->performance->Doctors(req.ctx, MustSession(req)->staff.id, period);
    d->Respond(res, report.error(), [&] {
      // Must come before the record is written, since WriteRecord serialises whatever the report
      // still holds.
      report->DropMoney();
      WriteRecord(res, 200, *report);
    });
  };
}

Handler ServicesReportHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto report = d->performance->Services(req.ctx, PeriodFrom(req, d->clock->Now(), "30days"));
    d->Respond(res, report.error(), [&] { WriteRecord(res, 200, *report); });
  };
}

}  // namespace corv::http
