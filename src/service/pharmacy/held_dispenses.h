// Handing over what a pharmacy bill holds, when the bill is settled, and
// the batch choosers: one batch for a quantity (the counter, the
// settlement, casualty), or a quantity over batches in order of expiry
// (the hand-over of a consumable billed at the desk).
//
// Plain functions on the caller's runner or transaction; no state, nothing
// published.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "store/db.h"

namespace corv::service {

// The batch chosen for qty of an active medicine, and what it holds.
struct PickedBatch {
  int64_t batch_id = 0;
  std::string name;  // the medicine's
  int64_t qty = 0;   // the batch's quantity when read
};

// Pharmacy::PickBatch's choice on a runner, with month (YYYY-MM) as this
// month: an expiry before it is expired.
Result<PickedBatch> PickBatchOn(store::Runner& on, int64_t medicine_id, int64_t batch_id, int64_t qty,
                                std::string_view month);

// What one batch gives towards a quantity taken over several batches.
struct BatchShare {
  int64_t batch_id = 0;
  std::string batch_no;
  int64_t qty = 0;  // taken from this batch
};

// qty of an active medicine taken from its unexpired batches in order of
// expiry (then of receipt), each giving what it holds until qty is met,
// with month (YYYY-MM) as this month; name is set to the medicine's.
// Read on the caller's runner; the guarded update of MoveStock still
// decides. Failures as PickBatchOn's: not found ("...: medicine <id>"),
// ErrNotEnoughStock ("...: <name> has <n> left in unexpired batches, <qty>
// requested").
Result<std::vector<BatchShare>> SplitOverBatchesOn(store::Runner& on, int64_t medicine_id, int64_t qty,
                                                   std::string_view month, std::string* name);

// "YYYY-MM" of now on the clinic's local calendar.
std::string LocalMonth(Time now);

// Inside the bill's settlement: for each line of the bill that holds
// medicine, in line order, the batch held (or, when none was named, the
// unexpired one that expires first and holds the quantity) is checked
// again and moved by minus the quantity (reason dispense, ref invoice),
// a dispenses row is written by staff_id, and the hold is cleared. Answers
// whether anything was dispensed. When the medicine is not handed over
// where the bill was settled (a pharmacy bill paid at the reception), the
// stock still leaves the shelf's count, so nobody else can sell it, but the
// dispenses rows and the movements carry nobody: they wait for the
// pharmacist's hand-over (Pharmacy::HandOver). Any failure (an expired or
// short batch) is returned, so the settlement rolls back with it. Failure
// of a dispenses row: "recording the dispense of <name>: <cause>".
Result<bool> DispenseHeldTx(store::Tx& tx, int64_t bill_id, int64_t staff_id, Time now, bool handed_over = true);

}  // namespace corv::service
