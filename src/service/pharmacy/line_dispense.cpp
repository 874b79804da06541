/*
 * Takes already chosen batch shares off the shelf for a bill line, words the result, and closes
 * the pharmacy order. The caller locks the medicine with HoldMedicineStock before reading batches,
 * then passes the same shares to TakeForLine and TakenText. The writes all go through the caller's
 * transaction, so they stand or fall together.
 */
#include "service/pharmacy/line_dispense.h"

#include <algorithm>

#include "base/json.h"
#include "realtime/hub.h"
#include "service/common/publish.h"
#include "service/pharmacy/move_stock.h"

namespace corv::service {

Error HoldMedicineStock(store::Tx& tx, int64_t medicine_id) {
  // The row is selected only for its lock; the result is checked for an error and otherwise
  // ignored.
  auto held = tx.Query(tx.dialect().LockRows("SELECT id FROM medicines WHERE id = ?"), {medicine_id});
  if (!held.ok()) return Error::Wrap(held.error(), "holding " + std::to_string(medicine_id) + "'s stock");
  return {};
}

Error TakeForLine(store::Tx& tx, int64_t line_id, int64_t medicine_id, std::string_view name,
                  const std::vector<BatchShare>& shares, bool substituted, const TakeLog& log,
                  int64_t staff_id, Time now) {
  // Sorted on a copy, so the caller's list keeps its own order, such as the expiry order from
  // SplitOverBatchesOn.
  std::vector<BatchShare> by_id = shares;
  std::sort(by_id.begin(), by_id.end(),
            [](const BatchShare& a, const BatchShare& b) { return a.batch_id < b.batch_id; });
  for (const BatchShare& s : by_id) {
    CORV_RETURN_IF_ERROR(MoveStock(tx, medicine_id, s.batch_id, -s.qty, "dispense", log.note, log.ref_type,
                                   log.ref_id, staff_id, now));
    if (line_id <= 0) continue;
    auto d = tx.Exec(
        "INSERT INTO dispenses (invoice_item_id, medicine_id, batch_id, qty, substituted, dispensed_by, "
        "dispensed_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {line_id, medicine_id, s.batch_id, s.qty, substituted ? 1 : 0, staff_id, store::SQLTime(now)});
    if (!d.ok()) return Error::Wrap(d.error(), "recording the dispense of " + std::string(name));
  }
  return {};
}

// The escaped bytes are the UTF-8 forms of × and ·. A single share leaves out its own count, as
// qty already gives it.
std::string TakenText(std::string_view name, int64_t qty, const std::vector<BatchShare>& shares) {
  std::string out = std::string(name) + " \xC3\x97 " + std::to_string(qty) + " \xC2\xB7 ";
  if (shares.size() == 1) return out + "batch " + shares.front().batch_no;
  out += "batches ";
  for (size_t i = 0; i < shares.size(); ++i) {
    if (i > 0) out += ", ";
    out += shares[i].batch_no + " \xC3\x97 " + std::to_string(shares[i].qty);
  }
  return out;
}

Result<bool> CompletePharmacyOrder(store::Tx& tx, const std::shared_ptr<realtime::Hub>& hub, int64_t order_id,
                                   int64_t staff_id, std::string_view notes, Time now) {
  // The status test sits in the UPDATE itself, so checking and completing are one step: of two
  // callers closing one order, the later matches no row, gets false and publishes nothing. The
  // given notes replace those on the order.
  auto done = tx.Exec(
      "UPDATE orders SET status = 'completed', completed_at = ?, completed_by = ?, notes = ? "
      "WHERE id = ? AND kind = 'pharmacy' AND status IN ('in_queue', 'in_progress')",
      {store::SQLTime(now), staff_id > 0 ? store::Value(staff_id) : store::Value(), std::string(notes),
       order_id});
  if (!done.ok()) return Error::Wrap(done.error(), "completing the order");
  if (done->rows_affected == 0) return false;
  json::Writer w;
  w.BeginObject().Field("orderId", order_id).EndObject();
  PublishAfterCommit(tx, hub, realtime::topic::kPharmacy, "order_completed", w.Take());
  return true;
}

}  // namespace corv::service
