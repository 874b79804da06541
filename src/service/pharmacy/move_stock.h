// The one way a batch's quantity changes: MoveStock adds a delta to one
// batch inside the caller's transaction and writes the movement log row
// that explains it. Dispensing, goods receipts, adjustments, supplier
// returns, refunds that put medicine back and casualty stock use all go
// through it, so every count on the shelf can be explained from the log.
//
// The update is guarded: a batch never goes below zero, also when two
// counters take from it at once (the one that comes second fails with
// ErrNotEnoughStock and its transaction rolls back). A plain function, no
// state; it publishes nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "store/db.h"

namespace corv::service {

// "there is not enough stock for that" (400)
extern const Error ErrNotEnoughStock;
// "that batch has expired and cannot be dispensed" (400)
extern const Error ErrBatchExpired;
// "a stock adjustment needs a reason" (400)
extern const Error ErrAdjustmentNeedsReason;

// Adds delta to the batch's qty and logs it with medicine_id, reason
// (dispense, purchase, adjustment or return), note, ref_type, ref_id (NULL
// when 0 or less), created_by and created_at (now). A delta of 0 does nothing. An adjustment
// whose note is blank fails with ErrAdjustmentNeedsReason. When the batch
// would go below zero, or no batch has that id, nothing changes and the
// error wraps ErrNotEnoughStock ("...: that would take the batch below
// zero"). The batch is found by its id alone; the medicine id is logged as
// given. Failures: "moving stock: <cause>", "recording the stock movement:
// <cause>".
Error MoveStock(store::Tx& tx, int64_t medicine_id, int64_t batch_id, int64_t delta, std::string_view reason,
                std::string_view note, std::string_view ref_type, int64_t ref_id, int64_t staff_id, Time now);

}  // namespace corv::service
