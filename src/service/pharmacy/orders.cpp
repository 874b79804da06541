// The pharmacy's bench: work orders a paid bill released to it (a
// consumable billed from the rate card at the desk), listed until the goods
// are handed over and taken from the shelf.
#include "base/json.h"
#include "base/text.h"
#include "domain/values.h"
#include "realtime/hub.h"
#include "service/common/errors.h"
#include "service/common/publish.h"
#include "service/pharmacy/held_dispenses.h"
#include "service/pharmacy/move_stock.h"
#include "service/pharmacy/pharmacy.h"
#include "store/collect.h"

namespace corv::service {

const Error ErrOrderNotWaiting =
    Error::Sentinel(ErrorKind::kConflict, "that work is no longer waiting to be handed over");
const Error ErrOrderNeedsMedicine =
    Error::Sentinel(ErrorKind::kInvalid,
                    "choose what to take from the shelf: no medicine in the catalogue has this work's name");

namespace {

// The active medicine named as the order is (ignoring case), the first
// added; over an order aliased o.
constexpr char kNamedMedicine[] =
    "(SELECT MIN(m2.id) FROM medicines m2 WHERE m2.active = 1 AND LOWER(m2.name) = LOWER(o.description))";

}  // namespace

Result<std::vector<OrderToHandOver>> Pharmacy::OrdersToHandOver(const Ctx& ctx) {
  const std::string today = timeutil::LocalDate(clock_.Now()).String();
  auto rows = db_->Query(ctx,
                         std::string("SELECT o.id, o.visit_id, v.token, v.token_date, p.name, o.description, "
                                     "COALESCE(ii.qty, 1), s.name, o.status, o.released_at, ") +
                             kNamedMedicine +
                             " FROM orders o JOIN visits v ON v.id = o.visit_id "
                             "JOIN patients p ON p.id = v.patient_id "
                             "LEFT JOIN invoice_items ii ON ii.id = o.invoice_item_id "
                             "LEFT JOIN staff s ON s.id = o.ordered_by "
                             "WHERE o.kind = 'pharmacy' AND o.status IN ('in_queue', 'in_progress') "
                             "ORDER BY o.released_at, o.id",
                         {});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the pharmacy's work");
  return store::Collect(*rows, [&today](const store::Row& r) {
    OrderToHandOver o;
    o.order_id = r.Int(0);
    o.visit_id = r.Int(1);
    o.token = r.OptText(2);
    if (std::string day = r.Text(3); day != today) o.token_date = std::move(day);
    o.patient_name = r.Text(4);
    o.description = r.Text(5);
    o.qty = r.Int(6);
    o.ordered_by = r.OptText(7);
    o.status = r.Text(8);
    if (auto at = r.Instant(9)) o.released_at = timeutil::RFC3339UTC(*at);
    o.matched_medicine_id = r.OptInt(10);
    return o;
  });
}

Error Pharmacy::HandOverOrder(const Ctx& ctx, int64_t order_id, int64_t medicine_id,
                              const domain::Staff& staff) {
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // The order's row is held until the commit: a second hand-over of it
    // waits, then finds it done.
    auto order = tx.QueryRow(
        tx.dialect().LockRows("SELECT status FROM orders WHERE id = ? AND kind = 'pharmacy'"), {order_id});
    if (!order.ok()) {
      if (order.error().Is(store::ErrNoRows)) return NotFound("pharmacy order " + std::to_string(order_id));
      return Error::Wrap(order.error(), "reading the order");
    }
    const std::string status = order->Text(0);
    if (status != "in_queue" && status != "in_progress") return ErrOrderNotWaiting;
    auto what = tx.QueryRow(std::string("SELECT COALESCE(ii.qty, 1), ") + kNamedMedicine +
                                " FROM orders o LEFT JOIN invoice_items ii ON ii.id = o.invoice_item_id "
                                "WHERE o.id = ?",
                            {order_id});
    if (!what.ok()) return Error::Wrap(what.error(), "reading the order");
    const int64_t qty = what->Int(0);
    CORV_RETURN_IF_ERROR(domain::CheckQty(qty));
    const int64_t medicine = medicine_id > 0 ? medicine_id : what->OptInt(1).value_or(0);
    if (medicine <= 0) return ErrOrderNeedsMedicine;

    const Time now = clock_.Now();
    CORV_ASSIGN_OR_RETURN(PickedBatch picked, PickBatchOn(tx, medicine, 0, qty, LocalMonth(now)));
    auto batch = tx.QueryRow("SELECT batch_no FROM medicine_batches WHERE id = ?", {picked.batch_id});
    if (!batch.ok()) return Error::Wrap(batch.error(), "reading the batch");
    CORV_RETURN_IF_ERROR(
        MoveStock(tx, medicine, picked.batch_id, -qty, "dispense", "", "order", order_id, staff.id));
    const std::string notes =
        picked.name + " \xC3\x97 " + std::to_string(qty) + " \xC2\xB7 batch " + batch->Text(0);
    auto done = tx.Exec(
        "UPDATE orders SET status = 'completed', completed_at = ?, completed_by = ?, notes = ? "
        "WHERE id = ? AND status IN ('in_queue', 'in_progress')",
        {store::SQLTime(now), staff.id, notes, order_id});
    if (!done.ok()) return Error::Wrap(done.error(), "completing the order");
    if (done->rows_affected == 0) return ErrOrderNotWaiting;
    json::Writer w;
    w.BeginObject().Field("orderId", order_id).EndObject();
    PublishAfterCommit(tx, hub_, realtime::topic::kPharmacy, "order_completed", w.Take());
    return Error();
  });
}

}  // namespace corv::service
