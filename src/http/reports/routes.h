// The owner's reports in their group: revenue with its items and payments,
// the dashboard, the payment-gate exemptions and the doctors' and services'
// performance (report_handlers.h lists them).
#pragma once

#include "http/deps.h"
#include "http/routes.h"

namespace corv::http {

void RegisterReportRoutes(const Groups& g, const DepsPtr& d);

}  // namespace corv::http
