/*
 * Decides which batches give a quantity of a medicine, and at settlement turns a bill's holds into
 * stock movements and dispenses rows. The two choosers only read, so the guarded update in
 * MoveStock has the last word on whether the stock is there. DispenseHeldTx makes three passes in
 * the caller's transaction: pick a batch for each hold, move and record in batch order, then
 * delete the holds. An error in any pass is returned at once, and the caller must roll back what
 * was already written.
 */
#include "service/pharmacy/held_dispenses.h"

#include <algorithm>
#include <vector>

#include "service/common/errors.h"
#include "service/pharmacy/move_stock.h"

namespace corv::service {

// Year first and zero-padded, so months compare correctly as plain text, which the expiry checks
// here rely on.
std::string LocalMonth(Time now) { return timeutil::Format(now, "2006-01"); }

namespace {

// The active medicine's name; the not-found error when there is none.
Result<std::string> ActiveMedicineName(store::Runner& on, int64_t medicine_id) {
  auto row = on.QueryRow("SELECT name FROM medicines WHERE id = ? AND active = 1", {medicine_id});
  if (row.ok()) return row->Text(0);
  if (row.error().Is(store::ErrNoRows)) return NotFound("medicine " + std::to_string(medicine_id));
  return Error::Wrap(row.error(), "reading medicine " + std::to_string(medicine_id));
}

}  // namespace

// Takes greedily from the earliest expiry. With qty 5 and batches of 2, 4 and 1 the shares are 2
// and 3; with qty 9 all 7 units are used, 2 stay uncovered and the error says 7 left, 9 requested.
// A qty of 0 gives an empty list.
Result<std::vector<BatchShare>> SplitOverBatchesOn(store::Runner& on, int64_t medicine_id, int64_t qty,
                                                   std::string_view month, std::string* name) {
  CORV_ASSIGN_OR_RETURN(*name, ActiveMedicineName(on, medicine_id));
  auto rows = on.Query(
      "SELECT id, batch_no, qty FROM medicine_batches WHERE medicine_id = ? AND qty > 0 AND expiry >= ? "
      "ORDER BY expiry, id",
      {medicine_id, month});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the batches of " + *name);
  std::vector<BatchShare> out;
  int64_t left = qty, held = 0;
  for (const store::Row& r : *rows) {
    held += r.Int(2);
    if (left == 0) continue;
    const int64_t take = std::min(left, r.Int(2));
    out.push_back({r.Int(0), r.Text(1), take});
    left -= take;
  }
  if (left > 0) {
    return Detail(ErrNotEnoughStock, *name + " has " + std::to_string(held) + " left in unexpired batches, " +
                                         std::to_string(qty) + " requested");
  }
  return out;
}

Result<PickedBatch> PickBatchOn(store::Runner& on, int64_t medicine_id, int64_t batch_id, int64_t qty,
                                std::string_view month) {
  // The medicine and its candidate batch in one read: with no batch given,
  // the unexpired one holding qty that expires first.
  const bool chosen = batch_id > 0;
  // The LEFT JOIN keeps the medicine's row even when no batch matches. So no row at all means the
  // medicine is missing or inactive, while a NULL batch id means only the batch is lacking.
  auto row = chosen
                 ? on.QueryRow(
                       "SELECT m.name, b.id, b.expiry, b.qty FROM medicines m LEFT JOIN medicine_batches b "
                       "ON b.id = ? AND b.medicine_id = m.id WHERE m.id = ? AND m.active = 1",
                       {batch_id, medicine_id})
                 : on.QueryRow(
                       "SELECT m.name, b.id, b.expiry, b.qty FROM medicines m LEFT JOIN medicine_batches b "
                       "ON b.id = (SELECT id FROM medicine_batches WHERE medicine_id = m.id AND qty >= ? AND "
                       "expiry >= ? ORDER BY expiry, id LIMIT 1) WHERE m.id = ? AND m.active = 1",
                       {qty, month, medicine_id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return NotFound("medicine " + std::to_string(medicine_id));
    return Error::Wrap(row.error(), "reading medicine " + std::to_string(medicine_id));
  }
  PickedBatch out;
  out.name = row->Text(0);
  if (row->IsNull(1)) {
    if (chosen) return NotFound("batch " + std::to_string(batch_id) + " of " + out.name);
    return Detail(ErrNotEnoughStock,
                  "no unexpired batch of " + out.name + " has " + std::to_string(qty) + " in stock");
  }
  out.batch_id = row->Int(1);
  out.qty = row->Int(3);
  const std::string expiry = row->Text(2);
  // A batch is good through its expiry month: with month 2025-03, an expiry of 2025-03 passes and
  // 2025-02 fails. This check and the next matter for a named batch, as the other query already
  // filters on both.
  if (expiry < month) return Detail(ErrBatchExpired, out.name + " batch expired " + expiry);
  if (out.qty < qty) {
    return Detail(ErrNotEnoughStock, out.name + " has " + std::to_string(out.qty) + " left, " +
                                         std::to_string(qty) + " requested");
  }
  return out;
}

Result<bool> DispenseHeldTx(store::Tx& tx, int64_t bill_id, int64_t staff_id, Time now, bool handed_over) {
  const int64_t by = handed_over ? staff_id : 0;
  auto rows = tx.Query(
      "SELECT h.id, h.invoice_item_id, h.prescription_id, h.medicine_id, h.batch_id, h.qty, h.substituted "
      "FROM dispense_holds h JOIN invoice_items ii ON ii.id = h.invoice_item_id "
      "WHERE ii.invoice_id = ? ORDER BY ii.id, h.id",
      {bill_id});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading what the bill holds");
  if (rows->empty()) return false;
  // Every batch is picked first and the stock then moved in batch order, so
  // two bills taking the same batches always lock them in one order and
  // never deadlock each other on PostgreSQL.
  struct Move {
    const store::Row* hold;
    PickedBatch picked;
  };
  std::vector<Move> moves;
  moves.reserve(rows->size());
  const std::string month = LocalMonth(now);
  for (const auto& h : *rows) {
    // Picks do not see each other, since nothing has moved yet. Two holds of 3 on a batch of 5
    // both pass here, and the second MoveStock then fails on the remaining 2.
    CORV_ASSIGN_OR_RETURN(PickedBatch picked, PickBatchOn(tx, h.Int(3), h.Int(4), h.Int(5), month));
    moves.push_back({&h, std::move(picked)});
  }
  // Stable, so holds on the same batch keep their bill line order.
  std::stable_sort(moves.begin(), moves.end(),
                   [](const Move& a, const Move& b) { return a.picked.batch_id < b.picked.batch_id; });
  for (const Move& m : moves) {
    const store::Row& h = *m.hold;
    const int64_t medicine = h.Int(3), qty = h.Int(5);
    CORV_RETURN_IF_ERROR(
        MoveStock(tx, medicine, m.picked.batch_id, -qty, "dispense", "", "invoice", bill_id, by, now));
    auto d = tx.Exec(
        "INSERT INTO dispenses (invoice_item_id, prescription_id, medicine_id, batch_id, qty, substituted, "
        "dispensed_by, dispensed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {h.Int(1), h.OptInt(2), medicine, m.picked.batch_id, qty, h.Int(6),
         by > 0 ? store::Value(by) : store::Value(), store::SQLTime(now)});
    if (!d.ok()) return Error::Wrap(d.error(), "recording the dispense of " + m.picked.name);
  }
  // Covers the same lines as the query above. With the holds gone, a later call for this bill
  // finds none and answers false instead of dispensing twice.
  auto cleared = tx.Exec(
      "DELETE FROM dispense_holds WHERE invoice_item_id IN (SELECT id FROM invoice_items WHERE invoice_id = "
      "?)",
      {bill_id});
  if (!cleared.ok()) return Error::Wrap(cleared.error(), "clearing what the bill held");
  return true;
}

}  // namespace corv::service
