// Handlers of the owner's reports. Each reads its period from the query
// ("period", "from", "to"), calls one report operation and answers the
// report; failures go through Deps::Respond.
#pragma once

#include "http/deps.h"
#include "http/router.h"

namespace corv::http {

// GET /api/revenue: the revenue report (period default today).
Handler RevenueHandler(DepsPtr d);
// GET /api/revenue/items?source=: {source, items} (period default today);
// 404 for an unknown source.
Handler RevenueItemsHandler(DepsPtr d);
// GET /api/revenue/payments?item=: {item, payments} (period default today).
Handler RevenuePaymentsHandler(DepsPtr d);
// GET /api/dashboard (period default the last 30 days).
Handler DashboardHandler(DepsPtr d);
// GET /api/system/exemptions: {exemptions, outstandingPaise}; a failure is
// 500 "Could not load the exemptions.".
Handler ExemptionsHandler(DepsPtr d);
// GET /api/analytics/doctors (period default the last 30 days).
Handler DoctorsReportHandler(DepsPtr d);
// GET /api/analytics/me: the signed-in member's own report over the last
// 30 days (the query is not read), without money, specialities or insights.
Handler OwnReportHandler(DepsPtr d);
// GET /api/analytics/services (period default the last 30 days).
Handler ServicesReportHandler(DepsPtr d);

}  // namespace corv::http
