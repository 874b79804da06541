// Billing: bills and their lines on the reception and pharmacy tills.
//
// A bill is raised pending_payment with at least one line: a rate-card
// item, a medicine at its MRP, a health-check package or a custom charge.
// GST is carried inside the price of goods (medicine, consumable) when the
// clinic is GST-registered and is never added on top. Each line starts its
// work at once, in the bill's transaction, as orders and radiology studies
// that wait for payment (service/clinical/orders.h); a bill without a visit whose
// work needs one gets the patient's walk-in visit of today. Lines may be
// added to and removed from a bill until it is paid.
//
// Numbers are "IN-" (reception) or "PH-" (pharmacy) followed by the local
// time to the millisecond; a number already taken (another process, the
// same millisecond) is drawn again inside the transaction, up to five times.
//
// Billing holds the shared database handle and the live-update hub; one
// instance is built at start and shared by every request and by the
// services that raise bills. It keeps no state: each operation is one
// transaction, and its live-update events are published after that
// transaction commits (a bill raised or settled on a caller's transaction
// announces itself when the caller's commits). A failure leaves no bill,
// line, order, study or visit behind and announces nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "domain/records/invoice.h"
#include "domain/records/staff.h"
#include "service/billing/lines.h"
#include "service/billing/payment.h"
#include "service/billing/refunds.h"
#include "service/billing/upi_payment.h"
#include "store/db.h"

namespace corv::realtime {
class Hub;
}

namespace corv::service {

// The right to give a discount, shared by line discounts and the discount on
// the whole bill: ErrDiscountAboveLimit (with the member's name) when the
// member may not approve discounts, or when discount is above their cap
// percent of base; a base of 0 or below sets no cap. base is what the bill
// stands at before the member's own discounts: its gross less what others
// took off their lines; discount is all the member gives on it.
Error CheckDiscountRight(const domain::Staff& by, int64_t base, int64_t discount);
// The sum of the line discounts on the bill that staff_id gave: the lines
// they put on it, and lines that name no one (added before bills kept who
// added each line).
Result<int64_t> LineDiscountsBy(store::Runner& on, int64_t bill_id, int64_t staff_id);
// "a discount of ₹X is more than the ₹Y being charged"
Error DiscountMoreThanCharged(int64_t discount, int64_t charged);

class Billing {
 public:
  Billing(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub,
          const Clock& clock = Clock::System());

  // Raises a bill for the patient (and, when given, the visit, which must be
  // the patient's) on the till. discounts_by: when set, line discounts are
  // held to that staff member's right to approve discounts and to their cap
  // on what the bill stands at before their own discounts (the bill routes
  // pass the signed-in member; internal callers that ask for no discount
  // pass nothing).
  Result<domain::Invoice> CreateInvoice(const Ctx& ctx, int64_t patient_id, std::optional<int64_t> visit_id,
                                        std::string_view till, int64_t staff_id,
                                        const std::vector<LineRequest>& lines,
                                        const domain::Staff* discounts_by = nullptr);
  // CreateInvoice's work on the caller's transaction, so the bill commits or
  // rolls back with the caller's other writes (registration raises a
  // visit's first bill this way). billing/invoice_pending follows tx's
  // commit. ids_written: the caller has itself written the visit, for that
  // patient (read under the clinic's binding), in tx, so neither is read
  // again.
  Result<domain::Invoice> CreateInvoiceTx(store::Tx& tx, int64_t patient_id, std::optional<int64_t> visit_id,
                                          std::string_view till, int64_t staff_id,
                                          const std::vector<LineRequest>& lines,
                                          const domain::Staff* discounts_by = nullptr, bool ids_written = false);
  // Holds the caller back, outside any transaction, while bills of the till
  // (and clinic) are being numbered faster than one a millisecond; call it
  // before the transaction that runs CreateInvoiceTx. CreateInvoice does.
  void AwaitBillNumber(const Ctx& ctx, std::string_view till);
  // Adds lines to a bill that is not paid. An empty list answers the bill
  // as it is. A settlement of the bill running at the same moment is
  // waited for; the bill is then paid and the change refused (so for
  // RemoveLine too).
  Result<domain::Invoice> AddLines(const Ctx& ctx, int64_t bill_id, const std::vector<LineRequest>& lines,
                                   int64_t staff_id, const domain::Staff* discounts_by = nullptr);
  // Takes a line, and the work ordered through it, off a bill that is not
  // paid; refused while that work has started or is done, or already holds
  // a record (a lab report, a Form F, a scan's images). A line that is not
  // on the bill changes nothing.
  Result<domain::Invoice> RemoveLine(const Ctx& ctx, int64_t bill_id, int64_t line_id);
  // The bill with its lines, read in a transaction of its own.
  Result<domain::Invoice> Invoice(const Ctx& ctx, int64_t bill_id);

  // Settles a bill that is not paid yet (service/billing/settlement.cpp): a discount
  // on the whole bill held to staff's right and cap and spread over the
  // lines, status paid, one payment row or the company's account, the
  // bill's waiting orders and studies released, and the medicine a
  // pharmacy bill holds taken off the shelf (service/pharmacy/
  // held_dispenses.h; a batch that can no longer give it fails the
  // settlement), all in one transaction; the events follow the commit. A
  // second settlement, also a concurrent one, fails with
  // ErrAlreadySettled. When req carries the total the payer was shown and
  // the bill, read under its lock, stands at another, nothing is written
  // and the answer is a conflict naming what it stands at now. Answers the
  // settled bill.
  Result<domain::Invoice> MarkPaid(const Ctx& ctx, int64_t bill_id, const domain::Staff& staff,
                                   const PaymentRequest& req);
  // MarkPaid's work on the caller's transaction; the release events and
  // billing/invoice_paid follow tx's commit. A pharmacy bill's medicine
  // counts as handed over when it is settled at the pharmacy counter
  // (at_counter: the pharmacy's own dispense); settled at the reception it
  // waits for the pharmacist's hand-over. The payment is recorded with the
  // till that took it: the pharmacy at the counter, else the reception.
  Result<Settlement> MarkPaidTx(store::Tx& tx, int64_t bill_id, const domain::Staff& staff,
                                const PaymentRequest& req, bool at_counter = false);

  // The clinic's UPI ID and payee, the payee falling back to the hospital
  // name and then the clinic's name (service/billing/upi_payment.cpp).
  Result<service::UPISettings> UPISettings(const Ctx& ctx);
  // Stores both trimmed, key by key; a non-empty ID must be a UPI ID
  // (ErrBadUPIID). Empty values switch pay links off or bring the payee's
  // fallbacks back. Failure: "saving <key>: <cause>".
  Error SetUPISettings(const Ctx& ctx, std::string_view id, std::string_view payee);
  // The payment request of a bill still owed: ErrNoUPIID, not found, or
  // ErrNothingOwed unless it is pending_payment or due with a total above 0.
  Result<UPIPayment> UPIFor(const Ctx& ctx, int64_t bill_id);

  // Refunds and credit notes (service/billing/refunds.cpp).
  //
  // The refund plan of a bill: each line with what was paid, given back
  // and still to give back, where its work stands and what a full refund
  // does to it, and the bill's credit notes. Not found for no such bill;
  // ErrRefundAccountBill for a bill settled on a company's account.
  Result<service::RefundPlan> RefundPlan(const Ctx& ctx, int64_t bill_id);
  // Gives money back on a paid bill as one credit note, in one transaction
  // that rebuilds the plan under a lock on the bill, so two refunds at once
  // never give back more than a line was paid. approver is the giver or the
  // second person who proved themselves; the bill's credit notes together
  // are held to their cap percent of the bill's total
  // (ErrRefundApproval). A line given back in full cancels its work not
  // yet started, its studies not yet taken and, for a consultation, the
  // visit while the patient has not been seen; restocked medicine goes
  // back into the batches it was sold from that are still in date. refund_given follows the
  // commit on billing and on the topics of what it changed.
  Result<service::Refund> Refund(const Ctx& ctx, int64_t bill_id, int64_t giver_id,
                                 const domain::Staff& approver, RefundRequest req);
  // One credit note; not found when there is none.
  Result<service::Refund> RefundByID(const Ctx& ctx, int64_t refund_id);
  // Active staff who may approve discounts, highest cap first, then name.
  Result<std::vector<Approver>> Approvers(const Ctx& ctx);

  // The bill with its refunded amount and its lines in id order (package
  // lines with what they include). "reading invoice <id>: <cause>" also
  // when there is no such bill.
  static Result<domain::Invoice> LoadInvoiceTx(store::Tx& tx, int64_t bill_id);
  // The summary text of a package line's pieces. Failure: "reading what the
  // package covers: <cause>".
  static Result<std::string> LineIncludes(store::Runner& on, int64_t line_id);

  store::DB& db() { return *db_; }
  const Clock& clock() const { return clock_; }

 private:
  Result<bool> GSTRegistered(const Ctx& ctx);
  // GSTRegistered on the given runner, answered from memory once read (see
  // gst_).
  Result<bool> GSTRegisteredOn(store::Runner& on);
  Result<std::string> InsertBill(store::Tx& tx, int64_t patient_id, std::optional<int64_t> visit_id,
                                 std::string_view till, int64_t staff_id, int64_t subtotal, int64_t discount,
                                 int64_t tax, int64_t* bill_id);
  // The patient's newest visit of today, else their newest carried from an
  // earlier day that the day's work holds (DaysWork of now's local day),
  // else a new walk-in visit arriving at now.
  Result<int64_t> OpenWalkInVisit(store::Tx& tx, int64_t patient_id, Time now);
  Error Retotal(store::Tx& tx, int64_t bill_id);
  Result<service::RefundPlan> RefundPlanTx(store::Tx& tx, int64_t bill_id);
  static Result<std::vector<service::Refund>> RefundsTx(store::Runner& on, std::string_view condition,
                                                        const store::Args& args);
  Result<std::pair<std::string, int64_t>> InsertCreditNote(store::Tx& tx, const service::RefundPlan& plan,
                                                           const RefundRequest& req, int64_t amount,
                                                           int64_t gst, int64_t giver_id,
                                                           int64_t approver_id);
  Error Restock(store::Tx& tx, int64_t bill_id, int64_t line_id, int64_t units, int64_t refund_id,
                int64_t giver_id, std::string_view number);
  // The events of a raised and of a settled bill, after tx's commit.
  void AnnouncePending(store::Tx& tx, const domain::Invoice& bill);
  void AnnouncePaid(store::Tx& tx, const Settlement& settled);

  // The clinic's tax registration as last read, which every bill needs.
  // The clinic edition keeps it until the next write to the clinic table
  // (store::DB::WatchTables); the hosted edition reads it every time.
  struct KnownGST {
    std::mutex mu;
    uint64_t generation = 0;  // moves on with every write to the clinic
    std::optional<bool> registered;
  };

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<realtime::Hub> hub_;
  const Clock& clock_;
  std::shared_ptr<KnownGST> gst_;
};

}  // namespace corv::service
