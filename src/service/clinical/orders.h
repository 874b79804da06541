// The work a bill pays for: turning a newly stored bill line into orders,
// radiology studies and package-piece rows, and telling whether a health
// check's results are all back.
//
// An order is born pending_payment and stays invisible to every bench until
// settlement (or a casualty release) moves it to in_queue. Where a line's or
// piece's work goes:
//   a modality (xray, usg)   one radiology study, no order
//   routing lab              one order of kind lab
//   routing nurse            one order of kind procedure
//   routing stock            one order of kind pharmacy
//   doctor, none, prints_only  nothing
// One order per line or piece, whatever the quantity.
//
// Plain functions, no state; QueueWork runs inside the bill's transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "service/billing/lines.h"
#include "store/db.h"

namespace corv::service {

// The order kind for a routing: "lab", "procedure", "pharmacy", or empty
// when the routing makes no order.
std::string_view OrderKindFor(std::string_view routing);

// True when the line's work needs a visit: routing lab, nurse or stock, a
// modality, or a package piece routed lab, nurse, stock or doctor or with a
// modality.
bool NeedsVisit(const ResolvedLine& line);

// Queues the work of one stored line (line_id) of a bill, ordered at now. A
// package line first records its pieces in invoice_item_parts, whether or
// not there is a visit; without a visit nothing else happens. Failures: "recording what the
// package includes: <cause>", "creating the <kind> order for "<desc>":
// <cause>", or the study's own error.
Error QueueWork(store::Tx& tx, std::optional<int64_t> visit_id, int64_t line_id, int64_t ordered_by,
                const ResolvedLine& line, Time now);

// For each of the visits whose paid bill holds a package piece routed to
// the doctor and which still waits for some of its package orders and
// studies: "Health check: <back> of <total> results back". Visits with
// nothing outstanding are left out, and so is every visit on a failure.
// One statement for up to 500 visits, however many of them there are.
std::map<int64_t, std::string> ResultsPending(const Ctx& ctx, store::DB& db,
                                              const std::vector<int64_t>& visit_ids);

}  // namespace corv::service
