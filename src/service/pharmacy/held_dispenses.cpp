#include "service/pharmacy/held_dispenses.h"

#include <vector>

#include "service/common/errors.h"
#include "service/pharmacy/move_stock.h"

namespace corv::service {

std::string LocalMonth(Time now) { return timeutil::Format(now, "2006-01"); }

Result<PickedBatch> PickBatchOn(store::Runner& on, int64_t medicine_id, int64_t batch_id, int64_t qty,
                                std::string_view month) {
  PickedBatch out;
  auto med = on.QueryRow("SELECT name FROM medicines WHERE id = ? AND active = 1", {medicine_id});
  if (!med.ok()) {
    if (med.error().Is(store::ErrNoRows)) return NotFound("medicine " + std::to_string(medicine_id));
    return Error::Wrap(med.error(), "reading medicine " + std::to_string(medicine_id));
  }
  out.name = med->Text(0);

  if (batch_id <= 0) {
    auto rows = on.Query(
        "SELECT id, qty FROM medicine_batches WHERE medicine_id = ? AND qty >= ? AND expiry >= ? "
        "ORDER BY expiry, id LIMIT 1",
        {medicine_id, qty, month});
    if (!rows.ok()) return Error::Wrap(rows.error(), "choosing a batch of " + out.name);
    if (rows->empty()) {
      return Detail(ErrNotEnoughStock, "no unexpired batch of " + out.name + " has " + std::to_string(qty) +
                                           " in stock");
    }
    out.batch_id = (*rows)[0].Int(0);
    out.qty = (*rows)[0].Int(1);
    return out;
  }

  auto b = on.QueryRow("SELECT expiry, qty FROM medicine_batches WHERE id = ? AND medicine_id = ?",
                       {batch_id, medicine_id});
  if (!b.ok()) {
    if (b.error().Is(store::ErrNoRows)) return NotFound("batch " + std::to_string(batch_id) + " of " + out.name);
    return Error::Wrap(b.error(), "choosing a batch of " + out.name);
  }
  const std::string expiry = b->Text(0);
  if (expiry < month) return Detail(ErrBatchExpired, out.name + " batch expired " + expiry);
  out.batch_id = batch_id;
  out.qty = b->Int(1);
  if (out.qty < qty) {
    return Detail(ErrNotEnoughStock, out.name + " has " + std::to_string(out.qty) + " left, " +
                                         std::to_string(qty) + " requested");
  }
  return out;
}

Result<bool> DispenseHeldTx(store::Tx& tx, int64_t bill_id, int64_t staff_id, Time now) {
  auto rows = tx.Query(
      "SELECT h.id, h.invoice_item_id, h.prescription_id, h.medicine_id, h.batch_id, h.qty, h.substituted "
      "FROM dispense_holds h JOIN invoice_items ii ON ii.id = h.invoice_item_id "
      "WHERE ii.invoice_id = ? ORDER BY ii.id, h.id",
      {bill_id});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading what the bill holds");
  if (rows->empty()) return false;
  const std::string month = LocalMonth(now);
  for (const auto& h : *rows) {
    const int64_t medicine = h.Int(3), qty = h.Int(5);
    CORV_ASSIGN_OR_RETURN(PickedBatch picked, PickBatchOn(tx, medicine, h.Int(4), qty, month));
    CORV_RETURN_IF_ERROR(MoveStock(tx, medicine, picked.batch_id, -qty, "dispense", "", "invoice", bill_id, staff_id));
    auto d = tx.Exec(
        "INSERT INTO dispenses (invoice_item_id, prescription_id, medicine_id, batch_id, qty, substituted, "
        "dispensed_by) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {h.Int(1), h.OptInt(2), medicine, picked.batch_id, qty, h.Int(6), staff_id > 0 ? store::Value(staff_id) : store::Value()});
    if (!d.ok()) return Error::Wrap(d.error(), "recording the dispense of " + picked.name);
  }
  auto cleared = tx.Exec(
      "DELETE FROM dispense_holds WHERE invoice_item_id IN (SELECT id FROM invoice_items WHERE invoice_id = ?)",
      {bill_id});
  if (!cleared.ok()) return Error::Wrap(cleared.error(), "clearing what the bill held");
  return true;
}

}  // namespace corv::service
