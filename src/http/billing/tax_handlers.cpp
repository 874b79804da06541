/*
 * Answers the tax summary, saves the registration and exports a period as CSV. The summary and the
 * export take their period from the query in the same way, so the same query covers the same days
 * in both.
 */
#include "http/billing/tax_handlers.h"

#include <sstream>

#include "http/period_query.h"
#include "http/reply.h"
#include "service/billing/tax.h"

namespace corv::http {

Handler TaxSummaryHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto summary = d->tax->Summary(req.ctx, PeriodFrom(req, d->clock->Now()));
    d->Respond(res, summary.error(), [&] { WriteRecord(res, 200, *summary); });
  };
}

Handler SaveTaxRegistrationHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::TaxRegistration reg;
    if (DecodeBody(req, [&](json::Fields& f) { reg.ReadJSON(f); })) {
      return WriteError(res, 400, "That could not be read.");
    }
    Error err =
        d->tax->SetRegistration(req.ctx, reg.registered, reg.gstin, reg.state_code, reg.threshold_basis);
    d->Respond(res, err, [&] { WriteOK(res); });
  };
}

Handler TaxExportHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    const std::string kind = req.PathValue("kind");
    const service::Period period = PeriodFrom(req, d->clock->Now());
    // Collected in memory first, because the status can be chosen only once Export has finished.
    std::ostringstream file;
    Error err = d->tax->Export(req.ctx, file, kind, period);
    // An unknown kind is the caller's mistake and is not logged. The logger may be null here, so
    // it is tested before use.
    if (err && !err.Is(service::ErrUnknownExport) && d->logger) {
      d->logger->Error("export failed", {{"kind", kind}, {"error", err}});
    }
    d->Respond(res, err,
               [&] {
                 // The kind is one of the known ones here, so the name needs no
                 // escaping.
                 WriteCSV(res, kind + "-" + timeutil::LocalDate(period.from).String() + ".csv",
                          std::move(file).str());
               },
               {{service::ErrUnknownExport, "There is no such export."}});
  };
}

}  // namespace corv::http
