// Reading a reporting period from a request's query: "period", "from" and
// "to" (YYYY-MM-DD) as the dashboard's period rules resolve them
// (service/common/period.h). Safe from any thread.
#pragma once

#include <string_view>

#include "base/timeutil.h"
#include "http/message.h"
#include "service/common/period.h"

namespace corv::http {

// The period named by the query as of now; an absent "period" is fallback
// (today when that is empty too).
service::Period PeriodFrom(const Request& req, Time now, std::string_view fallback = "");

}  // namespace corv::http
