/*
 * Binds the report paths to their handlers, with all but one of them in the owner's group.
 */
#include "http/reports/routes.h"

#include "http/reports/report_handlers.h"

namespace corv::http {

void RegisterReportRoutes(const Groups& g, const DepsPtr& d) {
  g.owner.Get("/revenue", RevenueHandler(d));
  g.owner.Get("/revenue/items", RevenueItemsHandler(d));
  g.owner.Get("/revenue/payments", RevenuePaymentsHandler(d));
  g.owner.Get("/dashboard", DashboardHandler(d));
  g.owner.Get("/system/exemptions", ExemptionsHandler(d));
  g.owner.Get("/analytics/doctors", DoctorsReportHandler(d));
  // Doctors pass this group's gate, which the owner group would refuse them; the handler then
  // limits the report to the caller.
  g.own_report.Get("/analytics/me", OwnReportHandler(d));
  g.owner.Get("/analytics/services", ServicesReportHandler(d));
}

}  // namespace corv::http
