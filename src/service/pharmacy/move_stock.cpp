/*
 * Changes a batch's quantity and logs the change as a pair of writes in the caller's transaction.
 * The update comes first and carries its own stock check, so a refused move leaves no log row.
 */
#include "service/pharmacy/move_stock.h"

#include <string>

#include "base/text.h"
#include "service/common/errors.h"

namespace corv::service {

const Error ErrNotEnoughStock = Error::Sentinel(ErrorKind::kInvalid, "there is not enough stock for that");
const Error ErrBatchExpired =
    Error::Sentinel(ErrorKind::kInvalid, "that batch has expired and cannot be dispensed");
const Error ErrAdjustmentNeedsReason =
    Error::Sentinel(ErrorKind::kInvalid, "a stock adjustment needs a reason");

Error MoveStock(store::Tx& tx, int64_t medicine_id, int64_t batch_id, int64_t delta, std::string_view reason,
                std::string_view note, std::string_view ref_type, int64_t ref_id, int64_t staff_id,
                Time now) {
  // Tested before the note, so a zero adjustment with a blank note succeeds and logs nothing.
  if (delta == 0) return {};
  if (reason == "adjustment" && text::TrimSpace(note).empty()) return ErrAdjustmentNeedsReason;
  // Checked and changed in one statement, leaving no gap between reading and writing. A batch of 5
  // with delta -6 would reach -1, so no row matches.
  auto moved = tx.Exec("UPDATE medicine_batches SET qty = qty + ? WHERE id = ? AND qty + ? >= 0",
                       {delta, batch_id, delta});
  if (!moved.ok()) return Error::Wrap(moved.error(), "moving stock");
  if (moved->rows_affected == 0) return Detail(ErrNotEnoughStock, "that would take the batch below zero");
  auto logged = tx.Exec(
      "INSERT INTO stock_movements (medicine_id, batch_id, delta, reason, note, ref_type, ref_id, "
      "created_by, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {medicine_id, batch_id, delta, reason, note, ref_type,
       ref_id > 0 ? store::Value(ref_id) : store::Value(),
       staff_id > 0 ? store::Value(staff_id) : store::Value(), now});
  // The quantity has already changed here, so the caller must roll back to keep count and log in
  // step.
  if (!logged.ok()) return Error::Wrap(logged.error(), "recording the stock movement");
  return {};
}

}  // namespace corv::service
