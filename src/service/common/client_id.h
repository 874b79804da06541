// Checking an id the client sent before it is stored as a reference.
//
// In the hosted edition the engine's foreign keys do not see row-level
// security: an id of another clinic's row would pass them. So an id taken
// from a request is first read under the clinic's binding, on the runner
// (usually the transaction) that stores it:
//
//   CORV_RETURN_IF_ERROR(CheckClientID(tx, "referrers", ref.referrer_id, "referrer"));
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "store/db.h"

namespace corv::service {

// Whether the row of that id in table (a name written in the code, never
// one from a request) is the clinic's. Failures: NotFound("<what> <id>")
// when it is not; "reading the <what>: <cause>".
Error CheckClientID(store::Runner& on, std::string_view table, int64_t id, std::string_view what);

}  // namespace corv::service
