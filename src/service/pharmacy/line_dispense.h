// A bill line's units taken off the shelf with their dispense recorded:
// the one path by which a consumable billed on a line leaves the shelf,
// whether the pharmacist hands its work order over or a casualty case's
// close takes what was used at the bedside. The dispenses rows carry the
// line's cost into the pharmacy's margin and make the line a stock line for
// its refunds (units go back on the shelf, as for a medicine). Either path
// sees the other's work as done: the hand-over finds the order completed,
// the close finds the line dispensed or its order no longer waiting.
//
// Plain functions on the caller's transaction; events only through it,
// after the commit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "service/pharmacy/held_dispenses.h"
#include "store/db.h"

namespace corv::realtime {
class Hub;
}

namespace corv::service {

// Holds the medicine's row until the commit, so two takers of one medicine
// read its batches one after the other and the second sees what the first
// took (PostgreSQL; SQLite's writers already take turns). Taken before the
// batches are read; a taker of several medicines takes them in id order.
// Failure: "holding <medicine id>'s stock: <cause>" (a medicine that is not
// there holds nothing and is left to the reads after it).
Error HoldMedicineStock(store::Tx& tx, int64_t medicine_id);

// How the movements of a take are logged.
struct TakeLog {
  std::string note;
  std::string ref_type;
  int64_t ref_id = 0;
};

// Moves each share of the medicine off the shelf (minus its qty, reason
// dispense, logged as `log` says), in batch id order so two takers lock
// the same batches in one order, and records a dispenses row for each
// against line_id, by staff_id at now, substituted when the medicine stands
// in for what was billed. line_id 0 (a work order without a bill line)
// moves the stock and records no dispense. MoveStock's errors; a dispenses
// row that fails: "recording the dispense of <name>: <cause>".
Error TakeForLine(store::Tx& tx, int64_t line_id, int64_t medicine_id, std::string_view name,
                  const std::vector<BatchShare>& shares, bool substituted, const TakeLog& log,
                  int64_t staff_id, Time now);

// "<name> × <qty> · batch G1", or "· batches G1 × 2, G2 × 1" for several.
std::string TakenText(std::string_view name, int64_t qty, const std::vector<BatchShare>& shares);

// Completes a pharmacy order still waiting (in_queue or in_progress) by
// staff_id at now with notes, and publishes pharmacy/order_completed after
// the commit. Answers whether it was waiting (false changes nothing).
// Failure: "completing the order: <cause>".
Result<bool> CompletePharmacyOrder(store::Tx& tx, const std::shared_ptr<realtime::Hub>& hub, int64_t order_id,
                                   int64_t staff_id, std::string_view notes, Time now);

}  // namespace corv::service
