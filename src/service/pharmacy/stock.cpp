// Pharmacy's batch stock: choosing a batch, the stock list, adjustments,
// supplier returns and goods receipts.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/text.h"
#include "domain/values.h"
#include "service/billing/billing.h"
#include "service/common/client_id.h"
#include "service/common/errors.h"
#include "service/pharmacy/held_dispenses.h"
#include "service/pharmacy/move_stock.h"
#include "service/pharmacy/pharmacy.h"
#include "store/collect.h"

namespace corv::service {

namespace {

const Error ErrReturnQty = Error::Sentinel(ErrorKind::kInvalid, "a return must be at least one unit");
const Error ErrReturnNeedsNote =
    Error::Sentinel(ErrorKind::kInvalid, "a return needs the credit or debit note it goes back against");
const Error ErrReceiptEmpty = Error::Sentinel(ErrorKind::kInvalid, "a goods receipt needs at least one line");
const Error ErrReceiptNeedsInvoice =
    Error::Sentinel(ErrorKind::kInvalid, "a goods receipt needs the supplier's invoice number");
const Error ErrReceivedQty = Error::Sentinel(ErrorKind::kInvalid, "a received quantity must be at least one");
const Error ErrSupplierInvoiceRecorded =
    Error::Sentinel(ErrorKind::kConflict, "That supplier invoice is already recorded.");
const Error ErrReceiptNeedsBatch = Error::Sentinel(ErrorKind::kInvalid, "every line needs its batch number");
const Error ErrReceiptBadExpiry =
    Error::Sentinel(ErrorKind::kInvalid, "an expiry is a month, written YYYY-MM");
const Error ErrReceiptNegative =
    Error::Sentinel(ErrorKind::kInvalid, "a cost, an MRP or a tax cannot be negative");

// Carried inside the sentence that names the batch and both prices.
const Error ErrCostAboveMRP = Error::Sentinel(ErrorKind::kInvalid, "a batch cannot cost more than its MRP");

// The month form the stock tables compare as text.
bool IsMonth(std::string_view s) {
  // The length test comes first, so every fixed position read in this function exists, even when
  // the text is empty.
  if (s.size() != 7 || s[4] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  // Two digits can give 0 to 99, so the range test is what refuses "2027-00" and "2027-13". The
  // year may be any four digits.
  const int month = (s[5] - '0') * 10 + (s[6] - '0');
  return month >= 1 && month <= 12;
}

// The batch must be the medicine's: a movement logged under another
// medicine would no longer explain either count.
Error CheckBatchOf(store::Tx& tx, int64_t medicine_id, int64_t batch_id) {
  auto rows =
      tx.Query("SELECT id FROM medicine_batches WHERE id = ? AND medicine_id = ?", {batch_id, medicine_id});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the batch");
  // A batch that exists under another medicine gives no row either, so it is answered as not
  // found, just like an id that names nothing.
  if (rows->empty()) {
    return NotFound("batch " + std::to_string(batch_id) + " of medicine " + std::to_string(medicine_id));
  }
  return {};
}

// Answers the first rule the line breaks. The month passed in must have the same YYYY-MM form as
// the expiry. Whether the medicine exists is not asked here; ReceiveStock settles that inside its
// transaction.
Error ReceiptLineOK(const PurchaseLine& l, const std::string& month) {
  if (l.qty <= 0) return ErrReceivedQty;
  if (text::TrimSpace(l.batch).empty()) return ErrReceiptNeedsBatch;
  if (!IsMonth(l.expiry)) return ErrReceiptBadExpiry;
  // Text order is date order here because IsMonth has already passed. Without that check an
  // unpadded "2027-9" would sort after "2027-10".
  if (l.expiry <= month) return Detail(ErrBatchExpired, "batch " + l.batch + " expires " + l.expiry);
  if (l.cost_paise < 0 || l.mrp_paise < 0 || l.tax_paise < 0) return ErrReceiptNegative;
  // Runs after the negative test, so a minus sign gets the refusal written for it.
  for (int64_t paise : {l.cost_paise, l.mrp_paise, l.tax_paise})
    CORV_RETURN_IF_ERROR(domain::CheckPaise(paise));
  CORV_RETURN_IF_ERROR(domain::CheckQty(l.qty));
  // Equal prices pass: a cost of 4000 paise against an MRP of 4000 is accepted, 4001 is refused.
  if (l.cost_paise > l.mrp_paise) {
    return Error::Wrapped("batch " + l.batch + " would sell at " + domain::Paise(l.mrp_paise).Display() +
                              " but cost " + domain::Paise(l.cost_paise).Display(),
                          ErrCostAboveMRP);
  }
  return {};
}

}  // namespace

Pharmacy::Pharmacy(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub,
                   std::shared_ptr<Billing> billing, const Clock& clock)
    : db_(std::move(db)), hub_(std::move(hub)), billing_(std::move(billing)), clock_(clock) {}

// The choice is PickBatchOn's, with this local month as its measure of expiry. Its error is passed
// on, and of its answer the batch id and the name are kept.
Result<Pharmacy::Picked> Pharmacy::PickBatch(const Ctx& ctx, int64_t medicine_id, int64_t batch_id,
                                             int64_t qty) {
  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(PickedBatch p, PickBatchOn(on, medicine_id, batch_id, qty, LocalMonth(clock_.Now())));
  return Picked{p.batch_id, std::move(p.name)};
}

// A failed read or a missing clinic row counts as not registered; no error reaches the caller.
bool Pharmacy::GSTRegistered(const Ctx& ctx) {
  auto row = db_->QueryRow(ctx, "SELECT gst_registered FROM clinic WHERE id = 1");
  return row.ok() && row->Bool(0);
}

Result<std::vector<StockRow>> Pharmacy::Stock(const Ctx& ctx, bool gst_registered) {
  // There is no filter on quantity, so a batch that has run out stays in the list while its
  // medicine is active. The batch id comes last in the order to settle ties, so equal rows keep
  // their places between reads.
  auto rows = db_->Query(
      ctx,
      "SELECT m.id, b.id, m.name, m.generic, m.pack_size, m.pack_unit, m.hsn, m.gst_rate_bp, b.batch_no, "
      "b.expiry, b.qty, m.reorder_level, b.mrp_paise, b.cost_paise, m.schedule_h, m.is_consumable "
      "FROM medicine_batches b JOIN medicines m ON m.id = b.medicine_id WHERE m.active = 1 "
      "ORDER BY b.expiry, m.name, b.id");
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading stock");
  const Time now = clock_.Now();
  const std::string month = LocalMonth(now);
  // The window is the month three months ahead, as text. In mid-November 2026 it is "2027-02", so
  // a batch of "2027-02" is expiring and one of "2027-03" is not yet.
  const Date soon = timeutil::LocalDate(now).Add(0, 3, 0);
  char window[16];
  std::snprintf(window, sizeof window, "%04d-%02d", soon.year, soon.month);
  return store::Collect(*rows, [&](const store::Row& r) {
    StockRow s;
    s.medicine_id = r.Int(0);
    s.batch_id = r.Int(1);
    // The label takes the medicine's columns from 2 on, up to the GST rate at 7, which is why the
    // batch number is read at 8. A column added to the SELECT shifts these positions.
    s.label.Read(r, 2, gst_registered);
    s.batch = r.Text(8);
    s.expiry = r.Text(9);
    s.qty = r.Int(10);
    s.reorder_level = r.Int(11);
    s.mrp_paise = r.Int(12);
    s.cost_paise = r.Int(13);
    s.schedule_h = r.Bool(14);
    s.consumable = r.Bool(15);
    // A batch lasts through its expiry month: in 2026-11 one of "2026-10" is expired and one of
    // "2026-11" is still expiring. No row is both.
    s.expired = s.expiry < month;
    s.expiring = !s.expired && s.expiry <= window;
    // Reaching the level is enough: at a reorder level of 20 a batch of 20 is low and one of 21 is
    // not. The count is the batch's own, the level the medicine's.
    s.low_stock = s.reorder_level >= s.qty;
    return s;
  });
}

Error Pharmacy::AdjustStock(const Ctx& ctx, int64_t medicine_id, int64_t batch_id, int delta,
                            std::string_view reason, int64_t staff_id) {
  if (text::TrimSpace(reason).empty()) return ErrAdjustmentNeedsReason;
  CORV_RETURN_IF_ERROR(domain::CheckQty(delta));
  // A change of zero succeeds with no movement written and before the batch is looked up. A blank
  // reason has already been refused by then, even for zero.
  if (delta == 0) return {};
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(CheckBatchOf(tx, medicine_id, batch_id));
    return MoveStock(tx, medicine_id, batch_id, delta, "adjustment", reason, "", 0, staff_id, clock_.Now());
  });
}

Error Pharmacy::ReturnToSupplier(const Ctx& ctx, int64_t medicine_id, int64_t batch_id, int qty,
                                 std::string_view reference, int64_t staff_id) {
  if (qty <= 0) return ErrReturnQty;
  CORV_RETURN_IF_ERROR(domain::CheckQty(qty));
  // The trimmed text is what the movement records, so a reference of spaces alone is refused as
  // missing.
  const std::string note = text::TrimSpace(reference);
  if (note.empty()) return ErrReturnNeedsNote;
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(CheckBatchOf(tx, medicine_id, batch_id));
    // The caller gives the units going out as a positive number and the sign is turned here: a qty
    // of 12 moves the batch by -12.
    return MoveStock(tx, medicine_id, batch_id, -static_cast<int64_t>(qty), "return", note, "", 0, staff_id,
                     clock_.Now());
  });
}

Result<int64_t> Pharmacy::ReceiveStock(const Ctx& ctx, int64_t staff_id, const PurchaseRequest& req) {
  if (req.lines.empty()) return ErrReceiptEmpty;
  if (text::TrimSpace(req.invoice_no).empty()) return ErrReceiptNeedsInvoice;
  const std::string month = LocalMonth(clock_.Now());
  // The subtotal is quantity times cost over the lines, and a line's tax is added once, not per
  // unit. Lines of 10 at 500 and 4 at 250 paise, taxed 600 and 120, give 6000 and 720, so a total
  // of 6720.
  int64_t subtotal = 0, tax = 0;
  for (const auto& l : req.lines) {
    CORV_RETURN_IF_ERROR(ReceiptLineOK(l, month));
    // The checked sums return an error where plain signed arithmetic would overflow, which C++
    // leaves undefined.
    auto cost = domain::CheckedMul(l.qty, l.cost_paise);
    if (!cost.ok()) return Error::Wrap(cost.error(), "adding up the receipt");
    auto sum = domain::CheckedAdd(subtotal, *cost);
    if (!sum.ok()) return Error::Wrap(sum.error(), "adding up the receipt");
    subtotal = *sum;
    auto taxes = domain::CheckedAdd(tax, l.tax_paise);
    if (!taxes.ok()) return Error::Wrap(taxes.error(), "adding up the receipt");
    tax = *taxes;
  }
  auto total = domain::CheckedAdd(subtotal, tax);
  if (!total.ok()) return Error::Wrap(total.error(), "adding up the receipt");
  // Amounts that pass line by line can still add up to one that does not, so the total is checked
  // by itself.
  CORV_RETURN_IF_ERROR(domain::CheckPaise(*total));

  int64_t purchase_id = 0;
  // One instant serves the purchase, the batches it makes and the movements, so their times agree.
  const Time now = clock_.Now();
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(CheckClientID(tx, "suppliers", req.supplier_id, "supplier"));
    // This answers the ordinary repeat. Two receipts saved together can both find nothing here,
    // and the insert below then refuses the later one. The same number from another supplier is no
    // repeat.
    auto recorded = tx.Query("SELECT id FROM purchases WHERE supplier_id = ? AND invoice_no = ?",
                             {req.supplier_id, req.invoice_no});
    if (!recorded.ok()) return Error::Wrap(recorded.error(), "looking for the supplier's invoice");
    if (!recorded->empty()) return ErrSupplierInvoiceRecorded;
    // A staff id of zero or less is stored as NULL, so no row names a staff member who does not
    // exist.
    auto id = tx.InsertID(
        "INSERT INTO purchases (supplier_id, invoice_no, invoice_date, subtotal_paise, tax_paise, "
        "total_paise, "
        "on_credit, received_by, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {req.supplier_id, req.invoice_no, req.invoice_date, subtotal, tax, *total, req.on_credit,
         staff_id > 0 ? store::Value(staff_id) : store::Value(), now});
    if (!id.ok()) {
      // The same invoice recorded by someone else at this very moment.
      if (store::IsUniqueViolation(id.error())) return ErrSupplierInvoiceRecorded;
      return Error::Wrap(id.error(), "recording the purchase");
    }
    purchase_id = *id;

    // Each line's batch, found or made in line order; the stock moves after,
    // in batch order as a sale's do, so a receipt and a sale of the same
    // batches never wait on each other in a circle on PostgreSQL.
    std::vector<std::pair<int64_t, const PurchaseLine*>> moves;
    // The pointers lead into the caller's request, which stays unchanged until the transaction
    // ends.
    moves.reserve(req.lines.size());
    for (const auto& l : req.lines) {
      CORV_RETURN_IF_ERROR(CheckClientID(tx, "medicines", l.medicine_id, "medicine"));
      int64_t batch_id = 0;
      // Two lines of one new batch share it: the first makes the batch and the second, in the same
      // transaction, finds it.
      auto found = tx.Query("SELECT id FROM medicine_batches WHERE medicine_id = ? AND batch_no = ?",
                            {l.medicine_id, l.batch});
      if (!found.ok()) return Error::Wrap(found.error(), "looking up batch " + l.batch);
      if (!found->empty()) {
        batch_id = (*found)[0].Int(0);
      } else {
        // A new batch starts at 0 because its units arrive through MoveStock below; starting at
        // the line's quantity would count them twice.
        auto made = tx.InsertID(
            "INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty, cost_paise, mrp_paise, "
            "received_at) VALUES (?, ?, ?, 0, ?, ?, ?)",
            {l.medicine_id, l.batch, l.expiry, l.cost_paise, l.mrp_paise, now});
        if (!made.ok()) return Error::Wrap(made.error(), "creating batch " + l.batch);
        batch_id = *made;
      }
      moves.emplace_back(batch_id, &l);
      auto item = tx.Exec(
          "INSERT INTO purchase_items (purchase_id, medicine_id, batch_id, qty, cost_paise, mrp_paise, "
          "tax_paise) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {purchase_id, l.medicine_id, batch_id, l.qty, l.cost_paise, l.mrp_paise, l.tax_paise});
      if (!item.ok()) return Error::Wrap(item.error(), "recording purchase line for batch " + l.batch);
    }
    // Lines for batches 9, 4 and 9 move as 4, 9, 9. The stable sort keeps two lines of one batch
    // in the order of the receipt.
    std::stable_sort(moves.begin(), moves.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [batch_id, l] : moves) {
      CORV_RETURN_IF_ERROR(MoveStock(tx, l->medicine_id, batch_id, l->qty, "purchase", "", "purchase",
                                     purchase_id, staff_id, now));
    }
    return {};
  });
  // The error must be looked at before the id: the id is already set when a later line fails and
  // the purchase is undone.
  CORV_RETURN_IF_ERROR(err);
  return purchase_id;
}

}  // namespace corv::service
