// The pharmacy's bench: work orders a paid bill released to it (a
// consumable billed from the rate card at the desk), listed until the goods
// are handed over and taken from the shelf.
#include <algorithm>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "domain/values.h"
#include "realtime/hub.h"
#include "service/common/errors.h"
#include "service/common/publish.h"
#include "service/pharmacy/held_dispenses.h"
#include "service/pharmacy/line_dispense.h"
#include "service/pharmacy/move_stock.h"
#include "service/pharmacy/named_medicine.h"
#include "service/pharmacy/pharmacy.h"
#include "store/collect.h"

namespace corv::service {

const Error ErrOrderNotWaiting =
    Error::Sentinel(ErrorKind::kConflict, "that work is no longer waiting to be handed over");
const Error ErrOrderNeedsMedicine = Error::Sentinel(
    ErrorKind::kInvalid, "no medicine in the catalogue has this work's name: choose what to take from the shelf and say why");
const Error ErrOrderNeedsReason =
    Error::Sentinel(ErrorKind::kInvalid, "say why something other than what was billed is handed over");
const Error ErrOrderScheduleH = Error::Sentinel(
    ErrorKind::kInvalid, "a Schedule H medicine is dispensed against a prescription, never in place of what was billed");
const Error ErrOrderNotConsumable = Error::Sentinel(
    ErrorKind::kInvalid, "only a consumable from the catalogue can be handed over in place of what was billed");

const Error ErrOrderReasonTooLong =
    Error::Sentinel(ErrorKind::kInvalid, "keep the reason to 200 characters");

int64_t OrderUnitsToHandOver(int64_t qty, int64_t amount_paise, int64_t refunded_paise) {
  if (amount_paise > 0 && refunded_paise >= amount_paise) return 0;
  return qty;
}

namespace {

constexpr size_t kMostReasonRunes = 200;

// The medicine an order is for: the one named as the order is (the rate
// item's name on the bill line); over an order aliased o.
const std::string kNamedMedicine = NamedMedicine("o.description");

// What the order's bill line was paid for: its quantity, its amount and
// what credit notes gave back of it; over a bill line aliased ii (left
// joined: an order without a line is one unit, paid for).
constexpr char kLinePaid[] =
    "COALESCE(ii.qty, 1), COALESCE(ii.amount_paise, 0), "
    "COALESCE((SELECT SUM(ri.amount_paise) FROM refund_items ri WHERE ri.invoice_item_id = ii.id), 0)";

}  // namespace

Result<std::vector<OrderToHandOver>> Pharmacy::OrdersToHandOver(const Ctx& ctx) {
  const std::string today = timeutil::LocalDate(clock_.Now()).String();
  auto rows = db_->Query(ctx,
                         std::string("SELECT o.id, o.visit_id, v.token, v.token_date, p.name, o.description, ") +
                             kLinePaid + ", s.name, o.status, o.released_at, " + kNamedMedicine +
                             ", (SELECT m.name FROM medicines m WHERE m.id = " + kNamedMedicine +
                             ") FROM orders o JOIN visits v ON v.id = o.visit_id "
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
    o.qty = OrderUnitsToHandOver(r.Int(6), r.Int(7), r.Int(8));
    o.ordered_by = r.OptText(9);
    o.status = r.Text(10);
    if (auto at = r.Instant(11)) o.released_at = timeutil::RFC3339UTC(*at);
    o.matched_medicine_id = r.OptInt(12);
    o.matched_name = r.OptText(13).value_or("");
    return o;
  });
}

Error Pharmacy::HandOverOrder(const Ctx& ctx, int64_t order_id, int64_t medicine_id, std::string_view reason,
                              const domain::Staff& staff) {
  const std::string why = text::TrimSpace(reason);
  if (text::RuneCount(why) > kMostReasonRunes) return ErrOrderReasonTooLong;
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // The order's bill and then the order are held until the commit, in the
    // order a refund takes them: a refund of the bill waits for the
    // hand-over (and the hand-over for the refund, which it then sees), and
    // a second hand-over of the order waits, then finds it done.
    auto bill_row = tx.QueryRow(tx.dialect().LockRows(
                                    "SELECT id FROM invoices WHERE id = (SELECT ii.invoice_id FROM orders o "
                                    "JOIN invoice_items ii ON ii.id = o.invoice_item_id WHERE o.id = ?)"),
                                {order_id});
    if (!bill_row.ok() && !bill_row.error().Is(store::ErrNoRows)) {
      return Error::Wrap(bill_row.error(), "reading the order's bill");
    }
    auto order = tx.QueryRow(
        tx.dialect().LockRows("SELECT status FROM orders WHERE id = ? AND kind = 'pharmacy'"), {order_id});
    if (!order.ok()) {
      if (order.error().Is(store::ErrNoRows)) return NotFound("pharmacy order " + std::to_string(order_id));
      return Error::Wrap(order.error(), "reading the order");
    }
    const std::string status = order->Text(0);
    if (status != "in_queue" && status != "in_progress") return ErrOrderNotWaiting;
    auto what = tx.QueryRow(std::string("SELECT ") + kLinePaid + ", " + kNamedMedicine +
                                ", o.description, o.invoice_item_id, i.number "
                                "FROM orders o LEFT JOIN invoice_items ii ON ii.id = o.invoice_item_id "
                                "LEFT JOIN invoices i ON i.id = ii.invoice_id WHERE o.id = ?",
                            {order_id});
    if (!what.ok()) return Error::Wrap(what.error(), "reading the order");
    const int64_t qty = OrderUnitsToHandOver(what->Int(0), what->Int(1), what->Int(2));
    CORV_RETURN_IF_ERROR(domain::CheckQty(qty));
    const int64_t matched = what->OptInt(3).value_or(0);
    const std::string description = what->Text(4);
    const std::optional<int64_t> line = what->OptInt(5);
    const std::string bill = what->OptText(6).value_or("");
    const Time now = clock_.Now();

    auto complete = [&](const std::string& notes) -> Error {
      CORV_ASSIGN_OR_RETURN(bool done, CompletePharmacyOrder(tx, hub_, order_id, staff.id, notes, now));
      return done ? Error() : ErrOrderNotWaiting;
    };
    // Given back in full before it left the shelf: nothing is handed over.
    if (qty == 0) return complete("Refunded before it was handed over: nothing taken from the shelf");

    // A casualty case closed before its close recorded dispenses took the
    // line's medicine off the shelf against the bill alone and left this
    // order waiting: it is done, and nothing leaves the shelf again. (Closes
    // now write the line's dispense and complete its order, so only those
    // earlier movements, with no dispense of their batch on the bill, count.)
    if (line && matched > 0) {
      auto taken = tx.QueryRow(
          "SELECT COUNT(*) FROM invoice_items ii JOIN invoices i ON i.id = ii.invoice_id "
          "JOIN casualty_cases c ON c.visit_id = i.visit_id AND c.closed_at IS NOT NULL "
          "JOIN stock_movements sm ON sm.ref_type = 'invoice' AND sm.ref_id = i.id "
          "AND sm.reason = 'dispense' AND sm.medicine_id = ? "
          "WHERE ii.id = ? AND NOT EXISTS (SELECT 1 FROM dispenses d JOIN invoice_items di "
          "ON di.id = d.invoice_item_id WHERE di.invoice_id = i.id AND d.batch_id = sm.batch_id)",
          {matched, *line});
      if (!taken.ok()) return Error::Wrap(taken.error(), "reading what the casualty case took");
      if (taken->Int(0) > 0) return complete("Taken off the shelf at the casualty case's close");
    }

    const int64_t medicine = medicine_id > 0 ? medicine_id : matched;
    if (medicine <= 0) return ErrOrderNeedsMedicine;
    const bool substituted = medicine != matched;
    if (substituted) {
      auto kind = tx.QueryRow("SELECT schedule_h, is_consumable FROM medicines WHERE id = ? AND active = 1",
                              {medicine});
      if (!kind.ok()) {
        if (kind.error().Is(store::ErrNoRows)) return NotFound("medicine " + std::to_string(medicine));
        return Error::Wrap(kind.error(), "reading medicine " + std::to_string(medicine));
      }
      if (kind->Bool(0)) return ErrOrderScheduleH;
      if (!kind->Bool(1)) return ErrOrderNotConsumable;
      if (why.empty()) return ErrOrderNeedsReason;
    }

    // The batches are read under the medicine's hold: a second hand-over
    // of it reads them once the first has taken its units.
    CORV_RETURN_IF_ERROR(HoldMedicineStock(tx, medicine));
    std::string name;
    CORV_ASSIGN_OR_RETURN(std::vector<BatchShare> shares,
                          SplitOverBatchesOn(tx, medicine, qty, LocalMonth(now), &name));
    std::string note = "For " + description + (bill.empty() ? "" : " \xC2\xB7 " + bill);
    if (substituted) note += " \xC2\xB7 in its place: " + why;
    // Against the bill line, so the line's cost is what left the shelf.
    CORV_RETURN_IF_ERROR(TakeForLine(tx, line.value_or(0), medicine, name, shares, substituted,
                                     {note, "order", order_id}, staff.id, now));
    std::string notes = TakenText(name, qty, shares);
    if (substituted) notes += " \xC2\xB7 in place of " + description + ": " + why;
    return complete(notes);
  });
}

}  // namespace corv::service
