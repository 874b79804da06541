// Pharmacy: batch stock, goods receipts, adjustments and supplier returns,
// dispensing on the pharmacy till, the counter's prescription queue, the
// medicine catalogue, the suppliers and the stock-movement log.
//
// Stock is kept by batch (number, expiry month, quantity, cost, MRP) and
// changes only through MoveStock (service/pharmacy/move_stock.h), so each
// change has its row in the movement log. "This month" and "today" are the
// clinic's local calendar, from the Clock.
//
// Dispense raises a pharmacy bill through Billing. Each line's medicine is
// held against its bill line (dispense_holds); the settlement of the bill,
// at once in the same transaction or later at the till, takes the held
// stock off the shelf and writes the dispenses rows (DispenseHeldTx), so a
// bill is never paid for stock that did not move, and stock never moves
// for a bill that is not paid. A pharmacy bill paid at the reception leaves
// its dispenses without a name: the pharmacist's list of what to hand over
// (ToHandOver) holds it until HandOver records who gave it to the patient.
//
// Pharmacy holds the shared database handle, the live-update hub and the
// Billing service; one instance is built at start and shared by every
// request. It keeps no state: each write is one transaction, and its
// events are published after the commit. A failure leaves nothing behind.
//
// Errors carry their kind: a medicine, batch or supplier that is not there
// is the not-found error; refusals are invalid (400) with their sentence,
// a name already in use a conflict (409); database failures are wrapped
// with what was being done.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "domain/records/invoice.h"
#include "domain/records/staff.h"
#include "service/common/open_visits.h"
#include "service/pharmacy/records.h"
#include "store/db.h"

namespace corv::realtime {
class Hub;
}

namespace corv::service {

class Billing;

// "that work is no longer waiting to be handed over" (409)
extern const Error ErrOrderNotWaiting;
// "no medicine in the catalogue has this work's name: choose what to take
// from the shelf and say why" (400)
extern const Error ErrOrderNeedsMedicine;
// "say why something other than what was billed is handed over" (400)
extern const Error ErrOrderNeedsReason;
// "a Schedule H medicine is dispensed against a prescription, never in
// place of what was billed" (400)
extern const Error ErrOrderScheduleH;
// "only a consumable from the catalogue can be handed over in place of
// what was billed" (400)
extern const Error ErrOrderNotConsumable;
// "keep the reason to 200 characters" (400)
extern const Error ErrOrderReasonTooLong;
// The units of a bill line of qty units that its work order hands over once
// refunded_paise of its amount_paise were given back: a partial refund
// leaves the work whole (all qty), a refund of the whole amount leaves
// none; qty for a line of no amount.
int64_t OrderUnitsToHandOver(int64_t qty, int64_t amount_paise, int64_t refunded_paise);
// "That is not a kind of stock movement." (400)
extern const Error ErrNotAMovementKind;
// True for dispense, purchase, adjustment and return.
bool ValidMovementReason(std::string_view reason);
// The statement of the prescription queue on the local day (read by
// Pharmacy::PrescriptionQueue; its plan is held by a test).
Clause PrescriptionQueueQuery(const Date& day);

class Pharmacy {
 public:
  Pharmacy(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub,
           std::shared_ptr<Billing> billing, const Clock& clock = Clock::System());

  // The batch from which the whole quantity of an active medicine will be
  // taken, and the medicine's name; read outside any transaction, so the
  // guarded update of MoveStock still decides. batch_id 0 or less: the
  // unexpired batch holding qty that expires first (a quantity is never
  // split over batches). Failures: not found ("...: medicine <id>",
  // "...: batch <id> of <name>"), ErrBatchExpired ("...: <name> batch
  // expired <YYYY-MM>"), ErrNotEnoughStock ("...: no unexpired batch of
  // <name> has <qty> in stock", "...: <name> has <n> left, <qty>
  // requested").
  struct Picked {
    int64_t batch_id = 0;
    std::string name;
  };
  Result<Picked> PickBatch(const Ctx& ctx, int64_t medicine_id, int64_t batch_id, int64_t qty);

  // Whether the clinic is GST-registered; a failed read counts as not.
  bool GSTRegistered(const Ctx& ctx);
  // Every batch of every active medicine, empty and expired ones included,
  // by expiry then name. Without GST registration the HSN is blanked and
  // the GST rate 0.
  Result<std::vector<StockRow>> Stock(const Ctx& ctx, bool gst_registered);
  // Moves the batch by delta with the reason as the movement's note
  // (ErrAdjustmentNeedsReason when blank); a delta of 0 writes nothing.
  Error AdjustStock(const Ctx& ctx, int64_t medicine_id, int64_t batch_id, int delta, std::string_view reason,
                    int64_t staff_id);
  // Takes qty (at least one) back to the supplier against their credit or
  // debit note reference (required).
  Error ReturnToSupplier(const Ctx& ctx, int64_t medicine_id, int64_t batch_id, int qty,
                         std::string_view reference, int64_t staff_id);
  // A goods receipt: the purchase, its lines, new batches where the
  // medicine has none of that number, and the stock moved in, all or
  // nothing. Answers the purchase id. Lines are checked first (quantity,
  // an expiry after this month, cost not above MRP).
  Result<int64_t> ReceiveStock(const Ctx& ctx, int64_t staff_id, const PurchaseRequest& req);

  // Bills the lines on the pharmacy till (a walk-in without a patient goes
  // to the counter-sale patient "P-COUNTER", without a visit). Every line
  // is checked against stock first, with the quantities of one batch
  // summed. With settle the bill is paid at once and the stock moves in
  // the same transaction (pharmacy/dispensed); without, the bill waits
  // (pharmacy/bill_pending) and its settlement moves the stock. Answers the
  // bill.
  Result<domain::Invoice> Dispense(const Ctx& ctx, const DispenseRequest& req, const domain::Staff& staff);
  // The prescribed lines of the day's work (DaysWork: today's visits, and
  // the earlier days' it still holds), and the lines not yet dispensed of
  // the day before's work (not cancelled),
  // marked with their token date when not today's, by the visits' arrival,
  // each matched to the active medicine of the same name (ignoring case)
  // and marked once anything has been dispensed against it.
  Result<std::vector<PrescriptionRow>> PrescriptionQueue(const Ctx& ctx);
  // Pharmacy bills paid at the reception whose medicine is still to be
  // handed over (DispenseHeldTx), oldest payment first.
  Result<std::vector<HandOverBill>> ToHandOver(const Ctx& ctx);
  // The pharmacy's released work orders (a consumable routed to stock,
  // billed and paid at the desk), started or not, by their release, oldest
  // first, whatever their day: each with the units it hands over
  // (OrderUnitsToHandOver), its visit's day when that is not today, and the medicine it
  // is for, when the catalogue has one: the active medicine of the order's
  // name (ignoring case).
  Result<std::vector<OrderToHandOver>> OrdersToHandOver(const Ctx& ctx);
  // Records that staff handed over what the order is for: the units of its
  // line (OrderUnitsToHandOver) leave the unexpired batches of the medicine in
  // order of expiry, as dispenses against its bill line and movements
  // logged against the order, both by staff, and the order is completed by
  // staff with "<medicine> × <qty> · batch <no>" as its notes, all in one
  // transaction. medicine_id 0 or less takes the medicine of the order's
  // name; another one is a consumable (not Schedule H) handed over in its
  // place only with a reason, which the movements' note and the order's
  // notes keep. A line refunded in full completes the order with nothing
  // taken. The batches are read under the medicine's hold
  // (HoldMedicineStock), so two hand-overs of one medicine at once take
  // their units one after the other. Refusals: ErrOrderNotWaiting (already done or cancelled),
  // ErrOrderNeedsMedicine (none given and none of that name),
  // ErrOrderNeedsReason, ErrOrderReasonTooLong (past 200 characters),
  // ErrOrderScheduleH, ErrOrderNotConsumable, not
  // found for an id that names no pharmacy order or an unknown medicine,
  // and ErrNotEnoughStock.
  Error HandOverOrder(const Ctx& ctx, int64_t order_id, int64_t medicine_id, std::string_view reason,
                      const domain::Staff& staff);
  // The counter's finished work of today (the clinic's local day), newest
  // first: each bill whose medicine was handed over today, and the pharmacy
  // orders completed today.
  Result<std::vector<FinishedWork>> Completed(const Ctx& ctx);
  // Records that staff handed over the medicine of that bill: its
  // dispenses and their stock movements take staff's name and the time.
  // A bill with nothing waiting: ErrNothingToHandOver.
  Error HandOver(const Ctx& ctx, int64_t bill_id, const domain::Staff& staff);

  // The active medicines by name with the stock of all their batches.
  Result<std::vector<Medicine>> Catalogue(const Ctx& ctx, bool gst_registered);
  // Adds (id 0 or less) or edits a medicine; answers the new id, or 0 for
  // an edit (ErrNotFound for an id that names no medicine). Refusals: a name is
  // required; no negative price, reorder level or tax rate; no second
  // active medicine of the same name ignoring case (conflict).
  Result<int64_t> SaveMedicine(const Ctx& ctx, Medicine in);
  // Takes the medicine out of the catalogue, stock list and dispensing;
  // its batches, movements and bills stay. An id that names none of the
  // clinic's medicines is service::ErrNotFound.
  Error RetireMedicine(const Ctx& ctx, int64_t id);
  // The active suppliers by name.
  Result<std::vector<Supplier>> Suppliers(const Ctx& ctx);
  // Adds (id 0 or less) or edits a supplier; answers the new id, or 0 for
  // an edit (ErrNotFound for an id that names no supplier). The GSTIN is kept in upper case and is 15 characters or
  // empty; a name may not repeat one of any supplier, retired ones
  // included (conflict).
  Result<int64_t> SaveSupplier(const Ctx& ctx, Supplier in);
  // Takes the supplier off the list. An id that names none of the clinic's
  // suppliers is service::ErrNotFound.
  Error RetireSupplier(const Ctx& ctx, int64_t id);
  // The newest movements (limit 1 to 500, anything else 200), of one
  // reason when reason is not blank (ErrNotAMovementKind unless it is one).
  Result<MovementLog> Movements(const Ctx& ctx, int64_t limit, std::string_view reason);

 private:
  Result<int64_t> CounterPatient(const Ctx& ctx);

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<realtime::Hub> hub_;
  std::shared_ptr<Billing> billing_;
  const Clock& clock_;
};

}  // namespace corv::service
