// The radiology studies a bill pays for: creating a study when its line is
// billed, and letting the bill's studies onto the worklist when it is paid
// or a casualty case releases its work.
//
// Both run inside the caller's transaction and commit or roll back with it;
// neither publishes anything. Plain functions, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"
#include "store/db.h"

namespace corv::service {

// Creates the study of one bill line at now, status pending_payment. Does
// nothing without a rate item, when the rate item cannot be read or has no
// modality, or when the visit does not exist. The reporting is radiologist
// for an ultrasound, else the rate item's reported_by; ordered_by is the
// orderer when a doctor or the owner, else the visit's doctor. A failed
// insert gives "queueing the study: <cause>".
Error QueueStudy(store::Tx& tx, int64_t visit_id, int64_t line_id, std::optional<int64_t> rate_item_id,
                 std::string_view description, int64_t ordered_by, Time now);

// Moves every pending_payment study on the bill's lines to waiting with
// released_at = now; returns how many moved. Failure: "releasing the
// studies: <cause>".
Result<int64_t> ReleaseStudies(store::Tx& tx, int64_t invoice_id, Time now);

}  // namespace corv::service
