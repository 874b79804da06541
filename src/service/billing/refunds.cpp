// Billing's refunds and credit notes.
#include "service/billing/refunds.h"

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "domain/docnumber.h"
#include "domain/lookup.h"
#include "realtime/hub.h"
#include "service/billing/billing.h"
#include "service/billing/math.h"
#include "service/billing/payment.h"
#include "service/common/errors.h"
#include "service/common/publish.h"
#include "service/pharmacy/move_stock.h"
#include "store/collect.h"

namespace corv::service {

// Apart from ErrRefundApproval, which gets a detail naming the approver, these are returned bare,
// so their text must make sense by itself.
const Error ErrRefundReason = Error::Sentinel(
    ErrorKind::kInvalid, "a refund needs a reason \xE2\x80\x94 and a note, when the reason is other");
const Error ErrRefundMode = Error::Sentinel(ErrorKind::kInvalid, "money goes back by cash, UPI or card");
const Error ErrRefundNoLines = Error::Sentinel(ErrorKind::kInvalid, "choose what to give back");
const Error ErrRefundNotPaid = Error::Sentinel(ErrorKind::kConflict, "only a paid bill can be refunded");
const Error ErrRefundAccountBill =
    Error::Sentinel(ErrorKind::kInvalid,
                    "a bill on a company's account is corrected on its statement, not refunded at the desk");
const Error ErrRefundLineNotOnBill = Error::Sentinel(ErrorKind::kInvalid, "that line is not on this bill");
const Error ErrRefundUnits =
    Error::Sentinel(ErrorKind::kInvalid, "say how many units of the medicine came back");
// Covers units beyond what can still come back, an amount beyond what is left, an amount below 1
// and a product that overflows.
const Error ErrRefundTooMuch =
    Error::Sentinel(ErrorKind::kInvalid, "that is more than is left to give back on that line");
// Raised in two places: by Refund when the line's latest batch is out of date, and by Restock when
// the batches still in date cannot take every unit.
const Error ErrRefundRestock =
    Error::Sentinel(ErrorKind::kInvalid, "only medicine in date can go back on the shelf");
const Error ErrRefundApproval =
    Error::Sentinel(ErrorKind::kForbidden, "that refund is more than this person may approve");
// Has no error kind, because running out of numbers is not the request's doing.
const Error ErrNoCreditNoteNumber = Error::Sentinel("could not allocate a credit note number");

namespace {

// What one request line gives back, once checked against the plan.
struct Give {
  // Points into the plan's lines, so the plan must outlive the gives and its lines must not be
  // added to or moved meanwhile.
  const RefundableLine* line = nullptr;
  int64_t amount = 0;
  int64_t gst = 0;
  // Stays 0 on a line that is not medicine, as does restock.
  int64_t units = 0;
  bool restock = false;
  bool in_full = false;  // the line has nothing left to give back after this
};

// The tax inside amount in the line's proportion, toward zero. The result
// is at most line_gst, so the 128-bit product never leaves int64 on return.
int64_t GSTShare(int64_t amount, int64_t line_gst, int64_t line_amount) {
  // Guards the division for a line that cost nothing. Otherwise the share is cut, not rounded: 500
  // back on a line of 1180 holding 180 of tax gives 90000 / 1180 = 76.
  if (line_amount == 0) return 0;
  return static_cast<int64_t>(static_cast<__int128>(amount) * line_gst / line_amount);
}

// Fills the work and effect of a plan line from its first study, its
// medicine, its first order or the bill's visit, by the first that applies.
void DescribeWork(RefundableLine& l, const std::optional<std::string>& study,
                  const std::optional<std::string>& order_kind,
                  const std::optional<std::string>& order_status,
                  const std::optional<std::string>& visit_status, const std::optional<std::string>& token) {
  // The statuses said here to leave a worklist or queue are the very ones Refund cancels once a
  // line is given back in full. Change one side and the other must follow, or the screen promises
  // something the refund does not do.
  if (study) {
    if (*study == "in_room") {
      l.work = "In the room";
      l.effect = "Already started \xE2\x80\x94 it stays";
    } else if (*study == "waiting" || *study == "pending_payment") {
      l.work = "Not taken yet \xC2\xB7 in radiology";
      l.effect = "Leaves radiology's worklist";
    } else if (*study == "cancelled") {
      l.work = "Cancelled";
    } else {
      // Any status not named above lands here and reads as work already done.
      l.work = "Taken";
      l.effect = "Stays done; its images and report are kept";
    }
    return;
  }
  // Comes before the order test, so a medicine line is described by its sale even when it also has
  // an order.
  if (l.medicine) {
    l.work = "Sold " + std::to_string(l.qty);
    l.effect = "What comes back unopened and in date goes back on the shelf; anything else is written off";
    return;
  }
  if (order_status) {
    // Kind and status come from the same order, the line's lowest id. Every kind other than
    // pharmacy and procedure is spoken of as lab work.
    const std::string queue = *order_kind == "pharmacy"    ? "pharmacy"
                              : *order_kind == "procedure" ? "nurse"
                                                           : "lab";
    const std::string& s = *order_status;
    // A status outside these four groups leaves both texts unset.
    if (s == "pending_payment" || s == "in_queue") {
      l.work = "Not done yet \xC2\xB7 in the " + queue + " queue";
      l.effect = "Leaves the " + queue + " queue";
    } else if (s == "in_progress") {
      l.work = "Started";
      l.effect = "Already started \xE2\x80\x94 it stays";
    } else if (s == "completed") {
      l.work = "Done";
      l.effect = "Stays done; its result is kept";
    } else if (s == "cancelled") {
      l.work = "Cancelled";
    }
    return;
  }
  // Reached only by a line with no study, medicine or order. A consultation on a bill without a
  // visit gets no text.
  if (l.category == "consultation" && visit_status) {
    const std::string& s = *visit_status;
    if (s == "registered" || s == "waiting") {
      l.work = "Not seen";
      if (token && !token->empty()) l.work += " \xC2\xB7 token " + *token;
      l.effect = "The visit is cancelled and leaves the doctor's queue";
    } else if (s == "cancelled") {
      l.work = "Visit cancelled";
    } else {
      l.work = "Seen";
      l.effect = "Already seen \xE2\x80\x94 the visit stays in the record";
    }
  }
}

// The approver's right to give this much back on the bill: they must be
// allowed to approve discounts, and the bill's credit notes together may
// not pass their cap percent of its total.
Error CheckRefundRight(const domain::Staff& approver, const RefundPlan& plan, int64_t amount) {
  if (!approver.can_approve_discount)
    return Detail(ErrRefundApproval, approver.name + " may not give money back");
  int64_t limit = 0;
  // Without a positive cap the limit stays 0, and since a refund is at least 1 paisa, every refund
  // is then refused.
  if (approver.discount_cap_percent > 0) {
    CORV_ASSIGN_OR_RETURN(limit, PercentHalfUp(plan.total.value(), approver.discount_cap_percent));
  }
  CORV_ASSIGN_OR_RETURN(int64_t after, domain::CheckedAdd(plan.refunded.value(), amount));
  // Reaching the limit exactly is allowed. On a bill of 100000 with a cap of 10 percent the limit
  // is 10000; with 8000 already returned, 2000 more passes and 3000 is refused. Counting earlier
  // credit notes stops a large refund from being split into small ones.
  if (limit < after) {
    return Detail(ErrRefundApproval, approver.name + " can approve up to " + domain::Paise(limit).Display() +
                                         " back on this bill, and this would make it " +
                                         domain::Paise(after).Display());
  }
  return {};
}

}  // namespace

void RefundLine::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("description", description).Field("amountPaise", amount.value()).OptInt("qty", qty);
  w.Field("restocked", restocked).EndObject();
}

void Refund::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("number", number)
      .Field("invoiceId", invoice_id)
      .Field("till", till)
      .Field("mode", mode)
      .Field("reference", reference)
      .Field("amountPaise", amount.value())
      .Field("gstPaise", gst.value())
      .Field("reason", reason)
      .Field("reasonText", reason_text)
      .Field("note", note)
      .Field("givenBy", given_by)
      .Field("approvedBy", approved_by)
      .Field("at", at)
      .Key("lines")
      .BeginArray();
  for (const auto& l : lines) l.WriteJSON(w);
  w.EndArray().EndObject();
}

// The line's gst is held in the plan for Refund's sums but is not sent.
void RefundableLine::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("itemId", item_id)
      .Field("description", description)
      .Field("category", category)
      .Field("qty", qty)
      .Field("paidPaise", paid.value())
      .Field("refundedPaise", refunded.value())
      .Field("refundablePaise", refundable.value())
      .Field("work", work)
      .Field("effect", effect)
      .Field("medicine", medicine)
      .Field("returned", returned)
      .Field("returnable", returnable)
      .Field("unitPaise", unit.value())
      .OptString("packUnit", pack_unit)
      .OptString("batch", batch)
      .Field("inDate", in_date)
      .EndObject();
}

void RefundPlan::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("invoiceId", invoice_id)
      .Field("number", number)
      .Field("till", till)
      .Field("status", status)
      .Field("patientName", patient_name)
      .Field("patientId", patient_id)
      .Field("totalPaise", total.value())
      .Field("refundedPaise", refunded.value())
      .Field("paidMode", paid_mode)
      .Field("paidAt", paid_at)
      .Key("lines")
      .BeginArray();
  for (const auto& l : lines) l.WriteJSON(w);
  w.EndArray().Key("refunds").BeginArray();
  for (const auto& r : refunds) r.WriteJSON(w);
  // Reasons go out as an object from key to label; a refund request must send back the key, which
  // Refund looks up again.
  w.EndArray().Key("reasons").BeginObject();
  for (std::string_view key : domain::RefundReasons())
    w.Field(key, std::string(domain::RefundReasonText(key)));
  w.EndObject().EndObject();
}

void RefundRequest::ReadJSON(json::Fields& f) {
  f.Objects("lines",
            [this](json::Fields& lf) {
              // A fresh value for each element, so nothing carries over from the line before.
              // Lines are appended in the order sent, and one bill line may appear more than once;
              // Refund adds such repeats up.
              RefundLineRequest l;
              lf.Int("itemId", &l.item_id)
                  .Int("amountPaise", &l.amount)
                  .Int("qty", &l.qty)
                  .Bool("restock", &l.restock);
              lines.push_back(l);
            })
      .Str("reason", &reason)
      .Str("note", &note)
      .Str("mode", &mode)
      .Str("reference", &reference);
}

void Approver::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("id", id).Field("name", name).Field("capPercent", cap_percent).EndObject();
}

// The condition is pasted into the SQL text, so it must be fixed text written in the code, with
// every value passed as a ? through args. It can refer to the refund as r.
Result<std::vector<service::Refund>> Billing::RefundsTx(store::Runner& on, std::string_view condition,
                                                        const store::Args& args) {
  auto rows = on.Query(
      "SELECT r.id, r.number, r.invoice_id, r.till, r.mode, r.reference, r.amount_paise, r.gst_paise, "
      "r.reason, "
      "r.note, COALESCE(g.name, ''), COALESCE(a.name, ''), r.created_at FROM refunds r "
      "LEFT JOIN staff g ON g.id = r.given_by LEFT JOIN staff a ON a.id = r.approved_by WHERE " +
          std::string(condition) + " ORDER BY r.id",
      args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading credit notes");
  std::vector<service::Refund> out = store::Collect(*rows, [](const store::Row& r) {
    service::Refund f;
    f.id = r.Int(0);
    f.number = r.Text(1);
    f.invoice_id = r.Int(2);
    f.till = r.Text(3);
    f.mode = r.Text(4);
    f.reference = r.Text(5);
    f.amount = domain::Paise(r.Int(6));
    f.gst = domain::Paise(r.Int(7));
    f.reason = r.Text(8);
    f.reason_text = std::string(domain::RefundReasonText(f.reason));
    f.note = r.Text(9);
    f.given_by = r.Text(10);
    f.approved_by = r.Text(11);
    // A note whose time cannot be read is still listed, with at left unset.
    if (auto at = r.Instant(12)) f.at = timeutil::RFC3339UTC(*at);
    return f;
  });
  // One further query for each note, which suits the callers here: they ask for one bill's notes
  // or for a single note.
  for (service::Refund& f : out) {
    auto lines = on.Query(
        "SELECT ii.description, ri.amount_paise, ri.qty, ri.restocked FROM refund_items ri "
        "JOIN invoice_items ii ON ii.id = ri.invoice_item_id WHERE ri.refund_id = ? ORDER BY ri.id",
        {f.id});
    if (!lines.ok()) return Error::Wrap(lines.error(), "reading credit notes");
    f.lines = store::Collect(*lines, [](const store::Row& r) {
      return RefundLine{r.Text(0), domain::Paise(r.Int(1)), r.Int(2), r.Bool(3)};
    });
  }
  return out;
}

// Reads only and takes no lock, so the caller decides how firm the figures are: RefundPlan shows
// them as they stand, while Refund locks the bill's row first. A bill that is not paid still gets
// a plan; Refund is the one to refuse it.
Result<service::RefundPlan> Billing::RefundPlanTx(store::Tx& tx, int64_t bill_id) {
  // The plan's till is the one that took the money: the refund is given
  // there and its cash comes out of that drawer.
  static const std::string kHead =
      "SELECT i.number, " + MoneyTillSQL("i") +
      ", i.status, p.name, i.patient_id, i.total_paise, i.paid_at, v.status, v.token "
      "FROM invoices i JOIN patients p ON p.id = i.patient_id LEFT JOIN visits v ON v.id = i.visit_id "
      "WHERE i.id = ?";
  // The visit is left-joined so that a bill without one is still found; its status and token are
  // then empty.
  auto head = tx.QueryRow(kHead, {bill_id});
  if (!head.ok()) {
    if (head.error().Is(store::ErrNoRows)) return NotFound("bill " + std::to_string(bill_id));
    return Error::Wrap(head.error(), "reading the bill");
  }
  service::RefundPlan plan;
  plan.invoice_id = bill_id;
  plan.number = head->Text(0);
  plan.till = head->Text(1);
  plan.status = head->Text(2);
  plan.patient_name = head->Text(3);
  plan.patient_id = head->Int(4);
  plan.total = domain::Paise(head->Int(5));
  if (auto paid = head->Instant(6)) plan.paid_at = timeutil::RFC3339UTC(*paid);
  const std::optional<std::string> visit_status = head->OptText(7), token = head->OptText(8);

  auto mode = tx.Query("SELECT mode FROM payments WHERE invoice_id = ? ORDER BY id LIMIT 1", {bill_id});
  if (!mode.ok()) return Error::Wrap(mode.error(), "reading the bill");
  if (!mode->empty()) plan.paid_mode = (*mode)[0].Text(0);
  // The bill's first payment decides. An account bill is refused here, before its lines are read,
  // so even viewing its plan gives this error.
  if (plan.paid_mode == "account") return ErrRefundAccountBill;

  // Each subquery returns one value, so a line stays one row however many orders or dispenses it
  // has. Work is described by the first order or study, but batch, expiry and pack unit come from
  // the latest dispense. The columns are read by position below.
  auto lines = tx.Query(
      "SELECT ii.id, ii.description, ii.category, ii.qty, ii.amount_paise, ii.gst_paise, "
      "COALESCE((SELECT SUM(ri.amount_paise) FROM refund_items ri WHERE ri.invoice_item_id = ii.id), 0), "
      "COALESCE((SELECT SUM(ri.qty) FROM refund_items ri WHERE ri.invoice_item_id = ii.id), 0), "
      "(SELECT o.kind FROM orders o WHERE o.invoice_item_id = ii.id ORDER BY o.id LIMIT 1), "
      "(SELECT o.status FROM orders o WHERE o.invoice_item_id = ii.id ORDER BY o.id LIMIT 1), "
      "(SELECT s.status FROM radiology_studies s WHERE s.invoice_item_id = ii.id ORDER BY s.id LIMIT 1), "
      "(SELECT b.batch_no FROM dispenses d JOIN medicine_batches b ON b.id = d.batch_id "
      "WHERE d.invoice_item_id = ii.id ORDER BY d.id DESC LIMIT 1), "
      "(SELECT b.expiry FROM dispenses d JOIN medicine_batches b ON b.id = d.batch_id "
      "WHERE d.invoice_item_id = ii.id ORDER BY d.id DESC LIMIT 1), "
      "(SELECT m.pack_unit FROM medicines m WHERE m.id = COALESCE(ii.medicine_id, (SELECT d.medicine_id "
      "FROM dispenses d WHERE d.invoice_item_id = ii.id ORDER BY d.id DESC LIMIT 1))) "
      "FROM invoice_items ii WHERE ii.invoice_id = ? ORDER BY ii.id",
      {bill_id});
  if (!lines.ok()) return Error::Wrap(lines.error(), "reading the bill's lines");
  // An expiry month sorts as text: "2026-12" is after "2026-11".
  const std::string this_month = timeutil::Format(clock_.Now(), "2006-01");
  int64_t refunded = 0;
  for (const store::Row& row : *lines) {
    RefundableLine l;
    l.item_id = row.Int(0);
    l.description = row.Text(1);
    l.category = row.Text(2);
    l.qty = row.Int(3);
    l.paid = domain::Paise(row.Int(4));
    l.gst = domain::Paise(row.Int(5));
    l.refunded = domain::Paise(row.Int(6));
    // Held at zero, so a line credited beyond its price cannot offer a negative sum.
    l.refundable = domain::Paise(std::max<int64_t>(0, l.paid.value() - l.refunded.value()));
    // A line that carries dispenses left the shelf (a consumable handed
    // over as well as a medicine): it goes back by units, as medicine does.
    l.medicine = l.category == "medicine" || !row.IsNull(11);
    l.returned = row.Int(7);
    if (l.medicine) {
      l.returnable = std::max<int64_t>(0, l.qty - l.returned);
      // Whole paise for one unit, cut toward zero: 1000 paid for 3 units gives 333. Refund makes
      // up the odd paisa when the last units come back.
      l.unit = domain::Paise(l.qty > 0 ? l.paid.value() / l.qty : 0);
      l.pack_unit = text::TrimSpace(row.OptText(13).value_or(""));
      if (auto batch = row.OptText(11)) {
        const std::string expiry = row.Text(12);
        l.batch = *batch + " \xC2\xB7 " + expiry;
        // Strictly after this month, so medicine expiring this month no longer counts as in date.
        // Restock compares the same way; the two must agree, or a return accepted by one is
        // refused by the other.
        l.in_date = expiry > this_month;
      }
    }
    DescribeWork(l, row.OptText(10), row.OptText(8), row.OptText(9), visit_status, token);
    // Summed from the lines' earlier refunds. CheckRefundRight adds the new refund to this sum
    // when it tests the approver's cap.
    CORV_ASSIGN_OR_RETURN(refunded, domain::CheckedAdd(refunded, l.refunded.value()));
    plan.lines.push_back(std::move(l));
  }
  plan.refunded = domain::Paise(refunded);
  // Read in the same transaction as the lines, so the notes listed and the sums above belong
  // together.
  CORV_ASSIGN_OR_RETURN(plan.refunds, RefundsTx(tx, "r.invoice_id = ?", {bill_id}));
  return plan;
}

// The figures may be stale by the time someone acts on them, which is why Refund takes no sums
// from the screen's plan and builds its own.
Result<service::RefundPlan> Billing::RefundPlan(const Ctx& ctx, int64_t bill_id) {
  service::RefundPlan plan;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(plan, RefundPlanTx(tx, bill_id));
    return {};
  });
  CORV_RETURN_IF_ERROR(err);
  return plan;
}

Result<service::Refund> Billing::RefundByID(const Ctx& ctx, int64_t refund_id) {
  service::Refund out;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // RefundsTx gives an empty list for an unknown id, not an error, so not found has to be
    // decided here.
    CORV_ASSIGN_OR_RETURN(auto found, RefundsTx(tx, "r.id = ?", {refund_id}));
    if (found.empty()) return NotFound("credit note " + std::to_string(refund_id));
    out = std::move(found.front());
    return {};
  });
  CORV_RETURN_IF_ERROR(err);
  return out;
}

Result<std::vector<Approver>> Billing::Approvers(const Ctx& ctx) {
  // Highest cap first, so those who can approve the most head the list.
  auto rows = db_->Query(ctx,
                         "SELECT id, name, discount_cap_percent FROM staff WHERE active = 1 AND "
                         "can_approve_discount = 1 ORDER BY discount_cap_percent DESC, name",
                         {});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading who may approve");
  return store::Collect(*rows, [](const store::Row& r) { return Approver{r.Int(0), r.Text(1), r.Int(2)}; });
}

Result<std::pair<std::string, int64_t>> Billing::InsertCreditNote(store::Tx& tx,
                                                                  const service::RefundPlan& plan,
                                                                  const RefundRequest& req, int64_t amount,
                                                                  int64_t gst, int64_t giver_id,
                                                                  int64_t approver_id) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The number is built from the clock in milliseconds, so waiting one gives the next try a
    // different number. Five tries wait at most four times.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string number = domain::DocumentNumber(domain::docprefix::kCreditNote, clock_.Now());
    int64_t id = 0;
    // The savepoint confines a clash of numbers to this insert. Without it, PostgreSQL would
    // refuse every later statement of the refund's transaction.
    Error err = tx.Savepoint([&](store::Tx& sp) -> Error {
      CORV_ASSIGN_OR_RETURN(
          id,
          sp.InsertID(
              "INSERT INTO refunds (number, invoice_id, till, mode, reference, amount_paise, gst_paise, "
              "reason, note, given_by, approved_by, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {number, plan.invoice_id, plan.till, req.mode, req.reference, amount, gst, req.reason, req.note,
               giver_id, approver_id, store::SQLTime(clock_.Now())}));
      return {};
    });
    if (!err) return std::make_pair(number, id);
    // Another credit note has this millisecond's number: take the next.
    if (store::IsUniqueViolation(err)) continue;
    // Only a duplicate is worth another try; any other failure ends the refund.
    return Error::Wrap(err, "writing the credit note");
  }
  return ErrNoCreditNoteNumber;
}

Error Billing::Restock(store::Tx& tx, int64_t bill_id, int64_t line_id, int64_t units, int64_t refund_id,
                       int64_t giver_id, std::string_view number) {
  // Only batches still in date take units back: a line sold from an older
  // batch that has expired since puts nothing back into it. A batch takes
  // back at most what this line took from it, and at most what the whole
  // bill took from it less what the bill's credit notes have put back, so
  // two lines of one bill sold from one batch each return their own units.
  auto sources = tx.Query(
      "SELECT d.medicine_id, d.batch_id, SUM(d.qty), "
      "(SELECT SUM(bd.qty) FROM dispenses bd JOIN invoice_items bi ON bi.id = bd.invoice_item_id "
      "WHERE bi.invoice_id = ? AND bd.batch_id = d.batch_id) - "
      "COALESCE((SELECT SUM(sm.delta) FROM stock_movements sm "
      "WHERE sm.batch_id = d.batch_id AND sm.ref_type = 'credit_note' AND sm.ref_id IN "
      "(SELECT r.id FROM refunds r WHERE r.invoice_id = ?)), 0) "
      "FROM dispenses d JOIN medicine_batches b ON b.id = d.batch_id WHERE d.invoice_item_id = ? AND "
      "b.expiry > ? "
      "GROUP BY d.medicine_id, d.batch_id ORDER BY MAX(d.id) DESC",
      {bill_id, bill_id, line_id, timeutil::Format(clock_.Now(), "2006-01")});
  if (!sources.ok()) return Error::Wrap(sources.error(), "finding where the medicine came from");
  const std::string note = "Returned by the patient \xC2\xB7 " + std::string(number);
  // Batches come latest dispensed first and are filled in turn. If a line took 4 units from one
  // batch and then 6 from another, returning 8 puts 6 into the later batch and 2 into the earlier.
  for (const store::Row& src : *sources) {
    if (units == 0) break;
    // The first figure is what this line took from the batch, the second what the whole bill still
    // has out of it. With 5 taken by the line, 8 by the bill and 6 already back, there is room for
    // 2.
    const int64_t room = std::min(src.Int(2), src.Int(3));
    const int64_t put = std::min(units, std::max<int64_t>(0, room));
    if (put == 0) continue;
    // The "credit_note" type and the refund's id are what the query above looks for when it counts
    // units already put back. Recording the movement under anything else would let the same units
    // return twice.
    CORV_RETURN_IF_ERROR(MoveStock(tx, src.Int(0), src.Int(1), put, "return", note, "credit_note", refund_id,
                                   giver_id, clock_.Now()));
    units -= put;
  }
  // Putting back only some of the units is not accepted: the error ends the caller's transaction,
  // and the credit note goes with it.
  if (units > 0) return ErrRefundRestock;
  return {};
}

Result<service::Refund> Billing::Refund(const Ctx& ctx, int64_t bill_id, int64_t giver_id,
                                        const domain::Staff& approver, RefundRequest req) {
  req.note = text::TrimSpace(req.note);
  req.reference = text::TrimSpace(req.reference);
  // An unknown reason key has an empty text. The note is trimmed first, so blanks alone do not
  // explain "other".
  if (domain::RefundReasonText(req.reason).empty() || (req.reason == "other" && req.note.empty())) {
    return ErrRefundReason;
  }
  if (req.mode != "cash" && req.mode != "upi" && req.mode != "card") return ErrRefundMode;
  if (req.lines.empty()) return ErrRefundNoLines;

  int64_t refund_id = 0;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // The bill's row is held until the commit, so two refunds of one bill
    // take turns and the second sees what the first gave back.
    auto lock = tx.QueryRow(tx.dialect().LockRows("SELECT id FROM invoices WHERE id = ?"), {bill_id});
    // A missing bill is let through on purpose: RefundPlanTx finds it missing as well and answers
    // with the not-found error that names it.
    if (!lock.ok() && !lock.error().Is(store::ErrNoRows))
      return Error::Wrap(lock.error(), "reading the bill");
    // Must follow the lock. A plan read before it could miss a refund committed while this one
    // waited, and the same money would be given back twice.
    CORV_ASSIGN_OR_RETURN(service::RefundPlan plan, RefundPlanTx(tx, bill_id));
    if (plan.status != "paid") return ErrRefundNotPaid;

    std::map<int64_t, const RefundableLine*> on_plan;
    for (const auto& l : plan.lines) on_plan[l.item_id] = &l;
    // What earlier request lines already take from each bill line.
    std::map<int64_t, std::pair<int64_t, int64_t>> taken;  // line -> (amount, units)
    std::vector<Give> gives;
    int64_t amount = 0, gst = 0;
    for (const RefundLineRequest& r : req.lines) {
      auto found = on_plan.find(r.item_id);
      if (found == on_plan.end()) return ErrRefundLineNotOnBill;
      const RefundableLine& line = *found->second;
      // The first mention of a line creates a pair of zeros. These are references, so the
      // additions at the end of the loop are seen by a later request line for the same item.
      auto& [taken_amount, taken_units] = taken[line.item_id];
      const int64_t refundable = line.refundable.value() - taken_amount;
      Give g;
      g.line = &line;
      // Medicine goes by units and its price is worked out here, so an amount sent with it is
      // ignored. Other lines go by amount, and their qty and restock are ignored.
      if (line.medicine) {
        if (r.qty < 1) return ErrRefundUnits;
        const int64_t returnable = line.returnable - taken_units;
        if (r.qty > returnable) return ErrRefundTooMuch;
        // The last units take all the money left instead of units times unit price. For 3 units
        // paid 1000, returning 2 gives 666 and the third then gives 334, not 333, so the line
        // closes at exactly 1000.
        if (r.qty == returnable) {
          g.amount = refundable;
        } else {
          auto product = domain::CheckedMul(r.qty, line.unit.value());
          if (!product.ok()) return ErrRefundTooMuch;
          g.amount = *product;
        }
        // An early refusal based on the line's latest batch. Restock still tests each batch, since
        // a line can be sold from several.
        if (r.restock && !line.in_date) return ErrRefundRestock;
        g.units = r.qty;
        g.restock = r.restock;
      } else {
        g.amount = r.amount;
      }
      // The lower bound also catches a zero or negative amount sent for a line that is not
      // medicine.
      if (g.amount < 1 || g.amount > refundable) return ErrRefundTooMuch;
      // Measured against what is left, not the line's full price, so the refund that finishes off
      // a line given back in parts is the one that cancels its work.
      g.in_full = g.amount >= refundable;
      // Uses the line's original tax and price, not what is left of them, so earlier refunds do
      // not change the proportion.
      g.gst = GSTShare(g.amount, line.gst.value(), line.paid.value());
      taken_amount += g.amount;
      taken_units += g.units;
      CORV_ASSIGN_OR_RETURN(amount, domain::CheckedAdd(amount, g.amount));
      CORV_ASSIGN_OR_RETURN(gst, domain::CheckedAdd(gst, g.gst));
      gives.push_back(g);
    }

    // Judged on the sum of all lines, so it has to wait for the loop. No row has been written up
    // to this point.
    CORV_RETURN_IF_ERROR(CheckRefundRight(approver, plan, amount));

    // Comes before the lines and the stock because both need its id, and the movement note quotes
    // its number. Restock also finds this refund among the bill's credit notes, so units put back
    // by one request line count against the next.
    CORV_ASSIGN_OR_RETURN(auto note, InsertCreditNote(tx, plan, req, amount, gst, giver_id, approver.id));
    refund_id = note.second;
    // Each flag records that rows really changed and later decides which screens are told.
    bool restocked = false, orders = false, studies = false, visit = false;
    for (const Give& g : gives) {
      auto item = tx.Exec(
          "INSERT INTO refund_items (refund_id, invoice_item_id, amount_paise, gst_paise, qty, restocked) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          {refund_id, g.line->item_id, g.amount, g.gst, g.units, g.restock ? 1 : 0});
      if (!item.ok()) return Error::Wrap(item.error(), "writing a credit note line");
      if (g.restock) {
        CORV_RETURN_IF_ERROR(Restock(tx, bill_id, g.line->item_id, g.units, refund_id, giver_id, note.first));
        restocked = true;
      }
      // A line given back in part keeps its order, study and visit as they are.
      if (!g.in_full) continue;
      // Work that has started or finished is outside these statuses and stays. The test is part of
      // the update, so it goes by the status at that moment, not the one the plan read.
      auto o = tx.Exec(
          "UPDATE orders SET status = 'cancelled' WHERE invoice_item_id = ? AND status IN "
          "('pending_payment', "
          "'in_queue')",
          {g.line->item_id});
      if (!o.ok()) return Error::Wrap(o.error(), "taking the work out of its queue");
      orders = orders || o->rows_affected > 0;
      auto st = tx.Exec(
          "UPDATE radiology_studies SET status = 'cancelled' WHERE invoice_item_id = ? AND status IN "
          "('pending_payment', 'waiting')",
          {g.line->item_id});
      if (!st.ok()) return Error::Wrap(st.error(), "taking the study off the worklist");
      studies = studies || st->rows_affected > 0;
      // The visit is reached through the bill, so a second consultation line finds it already
      // cancelled and changes nothing. The flag keeps the first result.
      if (g.line->category == "consultation") {
        auto v = tx.Exec(
            "UPDATE visits SET status = 'cancelled', updated_at = ? WHERE id = (SELECT visit_id FROM "
            "invoices "
            "WHERE id = ?) AND status IN ('registered', 'waiting')",
            {store::SQLTime(clock_.Now()), bill_id});
        if (!v.ok()) return Error::Wrap(v.error(), "cancelling the visit");
        visit = visit || v->rows_affected > 0;
      }
    }

    json::Writer w;
    w.BeginObject().Field("invoiceId", bill_id).Field("refundId", refund_id).EndObject();
    const std::string payload = w.Take();
    // A set, so a topic wanted for two reasons is published once.
    std::set<std::string_view> topics{realtime::topic::kBilling};
    if (restocked) topics.insert(realtime::topic::kPharmacy);
    // The row count does not say whose queue the orders were in, so both lab and nurse are told.
    if (orders) topics.insert({realtime::topic::kLab, realtime::topic::kNurse});
    // Radiology changes go out on the lab topic.
    if (studies) topics.insert(realtime::topic::kLab);
    if (visit) topics.insert(realtime::topic::kTokens);
    // Each topic gets the same event and payload, which holds only the two ids; a listener has to
    // read the figures for itself.
    for (std::string_view topic : topics) PublishAfterCommit(tx, hub_, topic, "refund_given", payload);
    return {};
  });
  CORV_RETURN_IF_ERROR(err);
  // The refund is committed by now. Reading it back in a transaction of its own gives the caller
  // staff names, reason text and line descriptions in the form RefundByID always uses.
  return RefundByID(ctx, refund_id);
}

}  // namespace corv::service
