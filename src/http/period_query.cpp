/*
 * Hands the query's period, from and to to the dashboard's resolver, with fallback replacing an
 * empty period.
 */
#include "http/period_query.h"

namespace corv::http {

service::Period PeriodFrom(const Request& req, Time now, std::string_view fallback) {
  return service::ResolveDashboardPeriod(service::OrElse(req.Query("period"), fallback), req.Query("from"),
                                         req.Query("to"), now);
}

}  // namespace corv::http
