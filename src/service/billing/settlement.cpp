// Settling a bill: Billing::MarkPaid and its steps (the bill discount, its
// spread over the lines, a company's account, the payment row, the release
// of the work the bill pays for and the hand-over of the medicine a
// pharmacy bill holds).
#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "domain/values.h"
#include "realtime/hub.h"
#include "service/billing/accounts.h"
#include "service/billing/billing.h"
#include "service/billing/math.h"
#include "service/common/client_id.h"
#include "service/common/errors.h"
#include "service/common/publish.h"
#include "service/pharmacy/held_dispenses.h"
#include "service/radiology/studies.h"

namespace corv::service {

namespace {

const Error ErrAccountTill = Error::Sentinel(ErrorKind::kInvalid, "only reception settles a bill on account");
const Error ErrUnknownPaymentMode =
    Error::Sentinel(ErrorKind::kInvalid, "a bill is paid in cash, by UPI, by card or on account");
const Error ErrNoSuchPayer =
    Error::Sentinel(ErrorKind::kInvalid, "choose a company the clinic has an account with");
const Error ErrNotCovered = Error::Sentinel(
    ErrorKind::kInvalid,
    "only what the company agreed to pay for goes on its account \xE2\x80\x94 bill the rest separately");
const Error ErrPastCredit = Error::Sentinel(
    ErrorKind::kInvalid,
    "this would take the company past its credit for the month \xE2\x80\x94 the patient pays at the desk");
const Error ErrBillChanged = Error::Sentinel(ErrorKind::kConflict, "this bill changed after it was opened");
// A bill never stands below zero, so no payer was shown such a total.
const Error ErrTotalBelowZero = Error::Sentinel(ErrorKind::kInvalid, "a bill's total cannot be below zero");
const Error ErrDiscountPercent =
    Error::Sentinel(ErrorKind::kInvalid, "a discount in percent is a whole number from 0 to 100");

// ErrBillChanged in the desk's words, with what the bill stands at now.
Error BillChanged(int64_t stands) {
  return Error::Wrapped("This bill changed after it was opened: it now stands at " +
                            domain::Paise(stands).Display() + ". Look at it again before taking the money.",
                        ErrBillChanged);
}

Result<int64_t> Sub(int64_t a, int64_t b, std::string_view what) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return Error::Wrap(domain::ErrAmountTooLarge, what);
  return out;
}

// The discount asked on the whole bill, which stands at `stands` (T), its
// gross less the lines' own discounts: recorded and returned, or 0 when
// none is asked. The approver's cap holds what they give on the bill, this
// discount and their own lines' discounts together, on what the bill stood
// at before any of them: T with their own lines' discounts put back. Lines
// another person put on the bill with a discount were held to that
// person's cap, and what they took off is not the approver's to take a
// share of.
Result<int64_t> ResolveInvoiceDiscount(store::Tx& tx, int64_t bill_id, const domain::Staff& staff,
                                       const PaymentRequest& req, int64_t stands, Time now) {
  std::string kind;
  int64_t value = 0, amount = 0;
  if (req.discount_percent < 0 || req.discount_percent > 100) return ErrDiscountPercent;
  if (req.discount_percent > 0) {
    kind = "percent";
    auto bp = domain::CheckedMul(req.discount_percent, 100);
    if (!bp.ok()) return Error::Wrap(bp.error(), "working out the discount");
    value = *bp;
    CORV_ASSIGN_OR_RETURN(amount, PercentHalfUp(stands, req.discount_percent));
  } else if (req.invoice_discount_paise > 0) {
    kind = "flat";
    value = amount = req.invoice_discount_paise;
  }
  if (amount <= 0) return int64_t{0};

  const std::string reason = text::TrimSpace(req.discount_reason);
  if (reason.empty()) return ErrDiscountNeedsReason;
  CORV_ASSIGN_OR_RETURN(int64_t own, LineDiscountsBy(tx, bill_id, staff.id));
  auto whole = domain::CheckedAdd(own, amount);
  if (!whole.ok()) return Error::Wrap(whole.error(), "working out the discount");
  auto before = domain::CheckedAdd(stands, own);
  if (!before.ok()) return Error::Wrap(before.error(), "working out the discount");
  // A bill that stands at nothing sets no cap.
  CORV_RETURN_IF_ERROR(CheckDiscountRight(staff, stands > 0 ? *before : 0, *whole));

  store::Value suggested;
  if (req.suggested_by_staff_id > 0) {
    CORV_RETURN_IF_ERROR(CheckClientID(tx, "staff", req.suggested_by_staff_id, "staff member"));
    suggested = req.suggested_by_staff_id;
  }
  auto r = tx.Exec(
      "INSERT INTO discounts (invoice_id, kind, value, amount_paise, reason, suggested_by, approved_by, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {bill_id, kind, value, amount, reason, suggested, staff.id, store::SQLTime(now)});
  if (!r.ok()) return Error::Wrap(r.error(), "recording the discount");
  return amount;
}

// Spreads discount over the bill's lines in proportion to what each still
// has to give (its gross less its own discount), the paise left over one at
// a time from the largest line down, and recomputes each changed line's
// GST at its stored rate.
Error SpreadDiscount(store::Tx& tx, int64_t bill_id, int64_t discount) {
  struct Line {
    int64_t id, gross, discount, rate_bp, room, share = 0;
  };
  auto rows = tx.Query(
      "SELECT id, qty, unit_price_paise, discount_paise, gst_rate_bp FROM invoice_items WHERE invoice_id = ?",
      {bill_id});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading lines to discount");
  std::vector<Line> lines;
  int64_t rooms = 0;
  for (const auto& r : *rows) {
    auto gross = LineGross(r.Int(1), r.Int(2));
    if (!gross.ok()) return Error::Wrap(gross.error(), "reading lines to discount");
    Line l{r.Int(0), *gross, r.Int(3), r.Int(4), 0};
    CORV_ASSIGN_OR_RETURN(l.room, Sub(l.gross, l.discount, "reading lines to discount"));
    auto sum = domain::CheckedAdd(rooms, l.room);
    if (!sum.ok()) return Error::Wrap(sum.error(), "reading lines to discount");
    rooms = *sum;
    lines.push_back(l);
  }
  if (rooms <= 0) return {};
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return a.gross != b.gross ? a.gross > b.gross : a.id < b.id;
  });

  int64_t given = 0;
  for (auto& l : lines) {
    // discount × room fits in 128 bits; the share itself never exceeds the
    // discount.
    l.share = static_cast<int64_t>(static_cast<__int128>(discount) * l.room / rooms);
    given += l.share;
  }
  int64_t left = discount - given;
  while (left > 0) {
    bool took = false;
    for (auto& l : lines) {
      if (left == 0) break;
      if (l.share < l.room) {
        ++l.share;
        --left;
        took = true;
      }
    }
    if (!took) break;  // every line is discounted to nothing
  }

  for (const auto& l : lines) {
    if (l.share <= 0) continue;
    const int64_t new_discount = l.discount + l.share;
    const int64_t amount = l.gross - new_discount;
    auto gst = GSTInside(amount, static_cast<int>(l.rate_bp));
    if (!gst.ok()) return Error::Wrap(gst.error(), "applying the discount to a line");
    auto r =
        tx.Exec("UPDATE invoice_items SET discount_paise = ?, amount_paise = ?, gst_paise = ? WHERE id = ?",
                {new_discount, amount, *gst, l.id});
    if (!r.ok()) return Error::Wrap(r.error(), "applying the discount to a line");
  }
  return {};
}

// Puts the bill on the company's account: the till, the company, its covers
// and its credit for the month are checked, then the bill carries the
// company and the month key.
Error SettleOnAccount(store::Tx& tx, int64_t bill_id, const std::string& till, int64_t total,
                      const PaymentRequest& req, Time now) {
  if (till != "reception") return ErrAccountTill;
  // The payer's row is locked on PostgreSQL so that two bills put on one
  // company at once are checked against its credit one after the other.
  auto payer =
      tx.QueryRow(tx.dialect().LockRows("SELECT covers, credit_limit_paise, active FROM payers WHERE id = ?"),
                  {req.payer_id});
  if (!payer.ok()) {
    if (payer.error().Is(store::ErrNoRows)) return ErrNoSuchPayer;
    return payer.error();
  }
  if (!payer->Bool(2)) return ErrNoSuchPayer;
  const std::vector<std::string> covers = SplitCovers(payer->Text(0));
  const int64_t limit = payer->Int(1);

  auto cats = tx.Query("SELECT DISTINCT category FROM invoice_items WHERE invoice_id = ?", {bill_id});
  if (!cats.ok()) return cats.error();
  for (const auto& c : *cats) {
    const std::string_view kind = CoverKindOf(c.Text(0));
    if (kind.empty() || std::find(covers.begin(), covers.end(), kind) == covers.end()) return ErrNotCovered;
  }

  const std::string month = ThisMonth(now);
  if (limit > 0) {
    auto used = tx.QueryRow(
        "SELECT COALESCE(SUM(total_paise), 0) FROM invoices WHERE payer_id = ? AND status = 'paid' AND "
        "account_month = ?",
        {req.payer_id, month});
    if (!used.ok()) return used.error();
    auto after = domain::CheckedAdd(used->Int(0), total);
    if (!after.ok() || *after > limit) return ErrPastCredit;
  }
  auto r = tx.Exec(
      "UPDATE invoices SET payer_id = ?, payer_ref = ?, payer_slip = ?, account_month = ? WHERE id = ?",
      {req.payer_id, text::TrimSpace(req.payer_ref), text::TrimSpace(req.payer_slip), month, bill_id});
  if (!r.ok()) return r.error();
  return {};
}

// Lets the bill's waiting orders through to their benches, counted by kind.
Error ReleaseOrders(store::Tx& tx, int64_t bill_id, Time now, Settlement* out) {
  auto rows = tx.Query(
      "SELECT o.id, o.kind FROM orders o JOIN invoice_items ii ON ii.id = o.invoice_item_id "
      "WHERE ii.invoice_id = ? AND o.status = 'pending_payment' ORDER BY o.id",
      {bill_id});
  if (!rows.ok()) return Error::Wrap(rows.error(), "finding the work this bill pays for");
  const std::string at = store::SQLTime(now);
  for (const auto& o : *rows) {
    const int64_t id = o.Int(0);
    auto r = tx.Exec(
        "UPDATE orders SET status = 'in_queue', released_at = ? WHERE id = ? AND status = 'pending_payment'",
        {at, id});
    if (!r.ok()) return Error::Wrap(r.error(), "releasing order " + std::to_string(id));
    if (r->rows_affected == 0) continue;
    const std::string kind = o.Text(1);
    if (kind == "lab")
      ++out->lab;
    else if (kind == "procedure")
      ++out->procedure;
    else if (kind == "pharmacy")
      ++out->pharmacy;
  }
  return {};
}

}  // namespace

Result<Settlement> Billing::MarkPaidTx(store::Tx& tx, int64_t bill_id, const domain::Staff& staff,
                                       const PaymentRequest& req, bool at_counter) {
  const std::string mode = req.mode.empty() ? "cash" : req.mode;
  if (mode != "cash" && mode != "upi" && mode != "card" && mode != "account") return ErrUnknownPaymentMode;
  CORV_RETURN_IF_ERROR(domain::CheckPaise(req.tendered_paise));
  CORV_RETURN_IF_ERROR(domain::CheckPaise(req.invoice_discount_paise));
  if (req.expected_total_paise) {
    if (*req.expected_total_paise < 0) return ErrTotalBelowZero;
    CORV_RETURN_IF_ERROR(domain::CheckPaise(*req.expected_total_paise));
  }
  // On PostgreSQL the row is locked as it is read, so a second settlement
  // of the same bill waits here and then reads it paid; SQLite's writers
  // already take turns.
  auto bill = tx.QueryRow(
      tx.dialect().LockRows("SELECT status, subtotal_paise, discount_paise, till FROM invoices WHERE id = ?"),
      {bill_id});
  if (!bill.ok()) {
    if (bill.error().Is(store::ErrNoRows)) return NotFound("bill " + std::to_string(bill_id));
    return Error::Wrap(bill.error(), "reading invoice");
  }
  if (bill->Text(0) == "paid") return ErrAlreadySettled;
  const int64_t subtotal = bill->Int(1);
  int64_t discount = bill->Int(2);
  const std::string till = bill->Text(3);
  const Time now = clock_.Now();

  CORV_ASSIGN_OR_RETURN(int64_t stands, Sub(subtotal, discount, "working out the bill"));
  // Money is taken for the bill the payer was shown: a line added or taken
  // off since then (the row is locked now, so nothing changes it before the
  // commit) stops the settlement before anything is written.
  if (req.expected_total_paise && *req.expected_total_paise != stands) return BillChanged(stands);
  CORV_ASSIGN_OR_RETURN(int64_t extra, ResolveInvoiceDiscount(tx, bill_id, staff, req, stands, now));
  if (extra > 0) {
    CORV_RETURN_IF_ERROR(SpreadDiscount(tx, bill_id, extra));
    auto sum = domain::CheckedAdd(discount, extra);
    if (!sum.ok()) return Error::Wrap(sum.error(), "working out the discount");
    discount = *sum;
  }
  CORV_ASSIGN_OR_RETURN(int64_t total, Sub(subtotal, discount, "working out the bill"));
  if (total < 0) return DiscountMoreThanCharged(discount, subtotal);

  std::string set_tax;
  if (extra > 0)
    set_tax = ", tax_paise = (SELECT COALESCE(SUM(gst_paise), 0) FROM invoice_items WHERE invoice_id = ?)";
  store::Args args{discount, total, store::SQLTime(now), store::SQLTime(now)};
  if (extra > 0) args.emplace_back(bill_id);
  args.emplace_back(bill_id);
  auto upd = tx.Exec(
      "UPDATE invoices SET status = 'paid', discount_paise = ?, total_paise = ?, paid_at = ?, "
      "updated_at = ?" +
          set_tax + " WHERE id = ? AND status <> 'paid'",
      args);
  if (!upd.ok()) return Error::Wrap(upd.error(), "settling invoice");
  if (upd->rows_affected == 0) return ErrAlreadySettled;

  int64_t tendered = req.tendered_paise;
  if (mode == "account") {
    CORV_RETURN_IF_ERROR(SettleOnAccount(tx, bill_id, till, total, req, now));
    tendered = 0;
  }
  if (total > 0) {
    const int64_t change = tendered > total ? tendered - total : 0;
    auto pay = tx.Exec(
        "INSERT INTO payments (invoice_id, mode, amount_paise, tendered_paise, change_paise, collected_by, "
        "reference, till, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {bill_id, mode, total, tendered, change, staff.id, text::TrimSpace(req.reference),
         at_counter ? "pharmacy" : "reception", store::SQLTime(now)});
    if (!pay.ok()) return Error::Wrap(pay.error(), "recording payment");
  }

  Settlement out;
  CORV_RETURN_IF_ERROR(ReleaseOrders(tx, bill_id, now, &out));
  CORV_ASSIGN_OR_RETURN(out.radiology, ReleaseStudies(tx, bill_id, now));
  if (till == "pharmacy") {
    // Paid at the reception the medicine is still on the pharmacy's shelf:
    // the pharmacist hands it over and is recorded as having done so.
    out.handed_over = at_counter;
    CORV_ASSIGN_OR_RETURN(out.dispensed, DispenseHeldTx(tx, bill_id, staff.id, now, out.handed_over));
  }
  CORV_ASSIGN_OR_RETURN(out.invoice, LoadInvoiceTx(tx, bill_id));
  AnnouncePaid(tx, out);
  return out;
}

void Billing::AnnouncePaid(store::Tx& tx, const Settlement& s) {
  auto released = [&](std::string_view topic, int64_t count) {
    if (count <= 0) return;
    json::Writer w;
    w.BeginObject().Field("count", count).Field("invoiceId", s.invoice.id).EndObject();
    PublishAfterCommit(tx, hub_, topic, "orders_released", w.Take());
  };
  released(realtime::topic::kLab, s.lab);
  released(realtime::topic::kNurse, s.procedure);
  released(realtime::topic::kPharmacy, s.pharmacy);
  released(realtime::topic::kLab, s.radiology);
  if (s.dispensed) {
    json::Writer d;
    d.BeginObject().Field("invoiceId", s.invoice.id).EndObject();
    PublishAfterCommit(tx, hub_, realtime::topic::kPharmacy, s.handed_over ? "dispensed" : "to_hand_over", d.Take());
  }
  json::Writer w;
  w.BeginObject().Field("invoiceId", s.invoice.id).Field("number", s.invoice.number).EndObject();
  PublishAfterCommit(tx, hub_, realtime::topic::kBilling, "invoice_paid", w.Take());
}

Result<domain::Invoice> Billing::MarkPaid(const Ctx& ctx, int64_t bill_id, const domain::Staff& staff,
                                          const PaymentRequest& req) {
  Settlement settled;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(settled, MarkPaidTx(tx, bill_id, staff, req));
    return {};
  });
  CORV_RETURN_IF_ERROR(err);
  return std::move(settled.invoice);
}

}  // namespace corv::service
