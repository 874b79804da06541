// Exemptions from the payment gate: one gate_exemptions row for every time
// work went ahead before its bill was paid, so the owner can see what went
// unpaid and whether it was paid later. Rows are written inside the
// transaction of the action that bypassed the gate and never updated; a row
// goes with its visit or its order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"
#include "store/db.h"

namespace corv::service {

// The note of a casualty visit that goes into service before billing.
inline constexpr std::string_view kTreatedBeforeBilling = "Emergency: treated before billing";
// The note of a casualty order released to its bench before payment.
inline constexpr std::string_view kWorkBeforePayment = "Emergency: work started before payment";

// One casualty exemption of the visit (and, for released work, the order),
// authorised by the staff member (none when staff_id is 0), stamped now.
// Failure: "recording the emergency exemption: <cause>".
Error RecordExemption(store::Runner& on, int64_t visit_id, std::optional<int64_t> order_id,
                      std::string_view note, int64_t staff_id, Time now);

// Moves every order of the bill still waiting for payment (of any of its
// lines) to its bench queue, released at now, with one exemption row each
// authorised by the staff member, and the bill's radiology studies past the
// gate; inside tx, whose rollback undoes it all. Failures: "finding
// emergency orders: <cause>", "releasing emergency order <id>: <cause>",
// RecordExemption's.
Error ReleaseCasualtyWork(store::Tx& tx, int64_t bill_id, int64_t visit_id, int64_t staff_id, Time now);

}  // namespace corv::service
