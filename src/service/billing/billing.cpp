/*
 * Builds bills and keeps them right until they are paid: prices the lines asked for, checks
 * discounts, draws a number, stores everything and queues the work the lines call for.
 * CreateInvoiceTx and AddLines follow the same path, resolving and checking all lines before
 * writing one, then inserting each and queuing its work. Both run inside a transaction, so a
 * refused line stores nothing. Changes to an existing bill lock its row, refuse a paid one and
 * finish by summing the stored lines again. The clinic's GST registration is kept in memory
 * between calls and forgotten when the clinic table is written.
 */
#include "service/billing/billing.h"

#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "domain/docnumber.h"
#include "domain/values.h"
#include "realtime/hub.h"
#include "service/billing/math.h"
#include "service/common/client_id.h"
#include "service/common/errors.h"
#include "service/common/open_visits.h"
#include "service/common/publish.h"
#include "service/billing/invoice_rows.h"
#include "service/clinical/orders.h"
#include "service/billing/packages.h"

namespace corv::service {

namespace {

const Error ErrNoReceiptNumber = Error::Sentinel("could not allocate a receipt number");
const Error ErrVisitOfAnotherPatient =
    Error::Sentinel(ErrorKind::kInvalid,
                    "that visit belongs to another patient \xE2\x80\x94 pick one of this patient's visits");
const Error ErrWorkStarted =
    Error::Sentinel(ErrorKind::kInvalid,
                    "the work on that line has already started \xE2\x80\x94 it cannot be taken off the bill");
const Error ErrUnknownTill =
    Error::Sentinel(ErrorKind::kInvalid, "a bill is raised at the reception or the pharmacy till");
const Error ErrNegativeDiscount = Error::Sentinel(ErrorKind::kInvalid, "a discount cannot be negative");

// a + b, held to the most one bill may come to.
Result<int64_t> Sum(int64_t a, int64_t b) {
  // Two limits apply: the addition must not overflow, and the result must also pass the check for
  // a single amount.
  auto r = domain::CheckedAdd(a, b);
  if (!r.ok()) return Error::Wrap(r.error(), "adding up the bill");
  CORV_RETURN_IF_ERROR(domain::CheckPaise(*r));
  return r;
}

// Prices one line as asked for, inside the bill's transaction.
Result<ResolvedLine> ResolveLine(store::Tx& tx, bool gst_registered, const LineRequest& req) {
  ResolvedLine line;
  CORV_RETURN_IF_ERROR(domain::CheckQty(req.qty));
  CORV_RETURN_IF_ERROR(domain::CheckPaise(req.unit_price_paise));
  CORV_RETURN_IF_ERROR(domain::CheckPaise(req.discount_paise));
  // A quantity of 0 that passes the check above is billed as one unit.
  line.qty = req.qty < 1 ? 1 : req.qty;
  if (req.discount_paise < 0) return ErrNegativeDiscount;
  line.discount = req.discount_paise;

  // The first kind of id present decides how the line is priced: package, then medicine, then rate
  // card item, then a typed charge. A request carrying both a package and a medicine is billed as
  // the package alone. Quantity and discount are already on the line by now.
  if (req.package_id > 0) {
    CORV_RETURN_IF_ERROR(ResolvePackage(tx, req.package_id, &line));
  } else if (req.medicine_id > 0) {
    auto m = tx.QueryRow("SELECT name, mrp_paise, gst_rate_bp, active FROM medicines WHERE id = ?",
                         {req.medicine_id});
    if (!m.ok()) {
      if (m.error().Is(store::ErrNoRows)) return NotFound("medicine " + std::to_string(req.medicine_id));
      return Error::Wrap(m.error(), "reading medicine " + std::to_string(req.medicine_id));
    }
    // A medicine no longer active gets the same answer as one that does not exist.
    if (!m->Bool(3)) return NotFound("medicine " + std::to_string(req.medicine_id));
    line.medicine_id = req.medicine_id;
    line.description = m->Text(0);
    line.category = "medicine";
    line.routes_to = "none";
    // The price comes from the medicine's row; a price in the request is ignored.
    line.unit_price = m->Int(1);
    line.gst_rate_bp = static_cast<int>(m->Int(2));
  } else if (req.rate_item_id != 0) {
    const std::string id = std::to_string(req.rate_item_id);
    auto it = tx.QueryRow(
        "SELECT name, category, routes_to, rate_paise, gst_rate_bp, is_open_price, active, modality "
        "FROM rate_items WHERE id = ?",
        {req.rate_item_id});
    if (!it.ok()) {
      if (it.error().Is(store::ErrNoRows)) return NotFound("rate card item " + id);
      return Error::Wrap(it.error(), "reading rate card item " + id);
    }
    if (!it->Bool(6)) return NotFound("rate card item " + id);
    std::string name = it->Text(0);
    // Items done outside or only printed can stand on the rate card, but they are refused here by
    // name so that they never reach a bill.
    if (it->Text(1) == "outside" || it->Text(2) == "prints_only") {
      return Error::New(text::Quote(name) + " is advice, not a service this clinic bills for");
    }
    line.rate_item_id = req.rate_item_id;
    line.description = name;
    line.category = it->Text(1);
    line.routes_to = it->Text(2);
    line.gst_rate_bp = static_cast<int>(it->Int(4));
    line.is_custom = it->Bool(5);
    line.modality = it->Text(7);
    // An open-price item takes its price from the request, which must be at least 1 paisa. The
    // typed description replaces the card's name only when it is not blank. For a fixed-price item
    // both are ignored.
    if (line.is_custom) {
      if (req.unit_price_paise < 1) return ErrCustomChargeNeedsPrice;
      line.unit_price = req.unit_price_paise;
      std::string typed = text::CleanName(req.description);
      if (!typed.empty()) line.description = typed;
    } else {
      line.unit_price = it->Int(3);
    }
  } else {
    // No id at all means a charge typed by hand, so the request must bring both a name and a
    // price. It has no rate card item to take a category from and is filed under "emergency"; it
    // routes to no bench.
    std::string typed = text::CleanName(req.description);
    if (typed.empty() || req.unit_price_paise < 1) return ErrCustomChargeNeedsPrice;
    line.description = typed;
    line.category = "emergency";
    line.routes_to = "none";
    line.is_custom = true;
    line.unit_price = req.unit_price_paise;
  }

  CORV_ASSIGN_OR_RETURN(line.gross, LineGross(line.qty, line.unit_price));
  CORV_RETURN_IF_ERROR(domain::CheckPaise(line.gross));
  // A discount equal to the gross passes and makes the line free. With a gross of 30000, a
  // discount of 5000 leaves an amount of 25000, and 30001 is refused.
  if (line.discount > line.gross) return DiscountMoreThanCharged(line.discount, line.gross);
  if (__builtin_sub_overflow(line.gross, line.discount, &line.amount)) {
    return Error::Wrap(domain::ErrAmountTooLarge, "working out the line's amount");
  }
  // Tax is worked out on the amount after discount, so the discount has to be settled first.
  CORV_ASSIGN_OR_RETURN(LineTax tax,
                        TaxForLine(gst_registered, line.category, line.gst_rate_bp, line.amount));
  // The rate TaxForLine answers replaces the one from the card, so the stored line shows the rate
  // that goes with its stored tax.
  line.gst_rate_bp = tax.rate_bp;
  line.gst = tax.gst;
  return line;
}

// added_by: who puts the line on the bill and gives its discount (0: no
// one).
Result<int64_t> InsertLine(store::Tx& tx, int64_t bill_id, const ResolvedLine& l, int64_t added_by,
                           Time now) {
  // With no staff member given, added_by is stored as null, and LineDiscountsBy then counts the
  // line's discount against whoever is asking.
  auto id = tx.InsertID(
      "INSERT INTO invoice_items (invoice_id, rate_item_id, medicine_id, package_id, description, category, "
      "qty, "
      "unit_price_paise, discount_paise, amount_paise, gst_rate_bp, gst_paise, is_custom, added_by, "
      "created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {bill_id, l.rate_item_id, l.medicine_id, l.package_id, l.description, l.category, l.qty, l.unit_price,
       l.discount, l.amount, l.gst_rate_bp, l.gst, l.is_custom,
       added_by > 0 ? store::Value(added_by) : store::Value(), store::SQLTime(now)});
  if (!id.ok()) return Error::Wrap(id.error(), "adding " + text::Quote(l.description) + " to the bill");
  return id;
}

// Line discounts asked for by a person are held to the right and cap that
// govern a discount on the whole bill: the person must be allowed to
// approve discounts, and the discounts they gave on the bill (discount:
// their lines', the new ones among them) may not pass their cap on what
// the bill stands at before them (base: its gross, new lines included,
// less what others took off their lines).
Error CheckLineDiscounts(const domain::Staff* by, const std::vector<ResolvedLine>& lines, int64_t base,
                         int64_t discount) {
  // Without a person there is no right or cap to test, so a caller passing null takes the
  // discounts as they are.
  if (by == nullptr) return {};
  bool asked = false;
  // Looks at the new lines only. Someone without the right to discount can still add full-price
  // lines to a bill that already carries discounts.
  for (const auto& l : lines) asked = asked || l.discount > 0;
  if (!asked) return {};
  return CheckDiscountRight(*by, base, discount);
}

// A bill's number prefix by its till.
std::string_view BillPrefix(std::string_view till) {
  // Whatever is not the pharmacy gets the reception prefix; CreateInvoiceTx refuses unknown tills
  // before it draws a number.
  return till == "pharmacy" ? domain::docprefix::kPharmacyBill : domain::docprefix::kReceptionBill;
}

}  // namespace

// The sum of the line discounts this person has given on the bill. Lines with nobody recorded are
// included, so an unattributed discount uses up the cap and cannot be used to get round it.
Result<int64_t> LineDiscountsBy(store::Runner& on, int64_t bill_id, int64_t staff_id) {
  auto row = on.QueryRow(
      "SELECT COALESCE(SUM(discount_paise), 0) FROM invoice_items WHERE invoice_id = ? AND "
      "(added_by = ? OR added_by IS NULL)",
      {bill_id, staff_id});
  if (!row.ok()) return Error::Wrap(row.error(), "reading the bill's discounts");
  return row->Int(0);
}

// The right is tested before the amounts, so someone without it is refused even for a discount of
// 0; call this only when a discount is really asked for. On a base of 100000 with a cap of 10
// percent, 10000 passes and 10001 is refused.
Error CheckDiscountRight(const domain::Staff& by, int64_t base, int64_t discount) {
  if (!by.can_approve_discount) {
    return Detail(ErrDiscountAboveLimit, by.name + " may suggest a discount but not approve one");
  }
  // On a base of zero or less there is nothing to take a percentage of, and no cap is applied.
  if (base <= 0) return {};
  CORV_ASSIGN_OR_RETURN(int64_t cap, PercentHalfUp(base, by.discount_cap_percent));
  if (cap < discount) {
    return Detail(ErrDiscountAboveLimit, by.name + " can waive up to " + domain::Paise(cap).Display() +
                                             " on this bill, not " + domain::Paise(discount).Display());
  }
  return {};
}

Error DiscountMoreThanCharged(int64_t discount, int64_t charged) {
  return Error::New("a discount of " + domain::Paise(discount).Display() + " is more than the " +
                    domain::Paise(charged).Display() + " being charged");
}

Billing::Billing(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub, const Clock& clock)
    : db_(std::move(db)), hub_(std::move(hub)), clock_(clock), gst_(std::make_shared<KnownGST>()) {
  // The callback holds only a weak pointer, so it neither keeps the cached value alive after this
  // object is gone nor touches it then. Raising the generation tells a read already under way that
  // its answer may be old.
  db_->WatchTables({"clinic"}, [weak = std::weak_ptr<KnownGST>(gst_)] {
    if (auto g = weak.lock()) {
      std::lock_guard<std::mutex> lock(g->mu);
      ++g->generation;
      g->registered.reset();
    }
  });
}

Result<bool> Billing::GSTRegistered(const Ctx& ctx) {
  auto on = db_->On(ctx);
  return GSTRegisteredOn(on);
}

// Answers from memory when it can, otherwise reads the clinic's row. The lock is not held during
// the query; the generation noted before it is compared afterwards to detect a write in between.
Result<bool> Billing::GSTRegisteredOn(store::Runner& on) {
  // Only the clinic edition (no binding) is told of writes to the clinic.
  const bool keep = !store::ClinicFrom(on.ctx());
  uint64_t generation = 0;
  if (keep) {
    std::lock_guard<std::mutex> lock(gst_->mu);
    if (gst_->registered) return *gst_->registered;
    generation = gst_->generation;
  }
  // A clinic with no row yet counts as not registered, and that answer is kept like any other.
  bool registered = false;
  if (auto row = on.QueryRow("SELECT gst_registered FROM clinic WHERE id = 1"); row.ok()) {
    registered = row->Bool(0);
  } else if (!row.error().Is(store::ErrNoRows)) {
    return Error::Wrap(row.error(), "reading the clinic's tax registration");
  }
  if (keep) {
    std::lock_guard<std::mutex> lock(gst_->mu);
    // If the clinic table was written while the query ran, the value goes to this caller but is
    // not kept, so the next call reads again.
    if (gst_->generation == generation) gst_->registered = registered;
  }
  return registered;
}

void Billing::AwaitBillNumber(const Ctx& ctx, std::string_view till) {
  // Prefix and clinic (0 when there is no binding) must be formed as InsertBill forms them, or
  // this would concern a different run of numbers.
  domain::AwaitDocumentNumber(BillPrefix(till), store::ClinicFrom(ctx).value_or(0));
}

// Finds the visit a bill should hang on and opens a new one only when the patient has none that
// fits. Cancelled visits do not count, so a patient whose only visit today was cancelled gets a
// fresh one.
Result<int64_t> Billing::OpenWalkInVisit(store::Tx& tx, int64_t patient_id, Time now) {
  const Date local = timeutil::LocalDate(now);
  // The patient's newest visit of the day's work (DaysWork), today's before
  // one carried from an earlier day, so a patient carried past midnight
  // takes the bill on that visit rather than a second visit opening.
  Clause work = DaysWork(local);
  // The arguments follow the placeholders: the patient, those of the DaysWork condition, then
  // today's date for the ordering.
  store::Args args{patient_id};
  args.insert(args.end(), work.args.begin(), work.args.end());
  args.emplace_back(local.String());
  auto rows = tx.Query("SELECT v.id FROM visits v WHERE v.patient_id = ? AND " + work.sql +
                           " AND v.status <> 'cancelled' "
                           "ORDER BY CASE WHEN v.token_date = ? THEN 0 ELSE 1 END, v.id DESC LIMIT 1",
                       args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "looking for today's visit");
  if (!rows->empty()) return (*rows)[0].Int(0);
  auto id = tx.InsertID(
      "INSERT INTO visits (patient_id, token_date, kind, reason, status, arrived_at, created_at, updated_at) "
      "VALUES (?, ?, 'op', 'Walk-in', 'waiting', ?, ?, ?)",
      {patient_id, local.String(), now, now, now});
  if (!id.ok()) return Error::Wrap(id.error(), "opening a walk-in visit");
  return id;
}

// Stores the bill as pending payment under a freshly drawn number. The total is subtotal less
// discount; tax is kept in its own column and not added: 40000 with 5000 off and 1800 tax is
// stored with a total of 35000. On success the new row's id is left in bill_id and the number is
// returned.
Result<std::string> Billing::InsertBill(store::Tx& tx, int64_t patient_id, std::optional<int64_t> visit_id,
                                        std::string_view till, int64_t staff_id, int64_t subtotal,
                                        int64_t discount, int64_t tax, int64_t* bill_id) {
  const std::string_view prefix = BillPrefix(till);
  const int64_t clinic = store::ClinicFrom(tx.ctx()).value_or(0);
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A repeat draw takes the next millisecond of the sequence at once.
    const Time now = clock_.Now();
    std::string number = domain::DocumentNumber(prefix, now, clinic);
    // The savepoint confines a refused insert. On PostgreSQL a failed statement would otherwise
    // make the rest of the caller's transaction unusable, and no second attempt could follow.
    Error err = tx.Savepoint([&](store::Tx& sp) -> Error {
      auto id = sp.InsertID(
          "INSERT INTO invoices (number, patient_id, visit_id, status, till, subtotal_paise, discount_paise, "
          "total_paise, tax_paise, created_by, created_at, updated_at) "
          "VALUES (?, ?, ?, 'pending_payment', ?, ?, ?, ?, ?, ?, ?, ?)",
          {number, patient_id, visit_id, till, subtotal, discount, subtotal - discount, tax,
           staff_id > 0 ? store::Value(staff_id) : store::Value(), store::SQLTime(now), store::SQLTime(now)});
      if (!id.ok()) return id.error();
      *bill_id = *id;
      return {};
    });
    if (!err) return number;
    // Another bill took this number first: draw again.
    if (store::IsUniqueViolation(err)) continue;
    // Only a clash of unique values is tried again; another error ends the loop at once. After
    // five clashes the caller gets ErrNoReceiptNumber.
    return Error::Wrap(err, "creating invoice");
  }
  return ErrNoReceiptNumber;
}

// Sums the stored lines afresh instead of adjusting the old figures, so it must run after the
// lines are changed and in the same transaction. COALESCE gives zeros when the last line has gone.
Error Billing::Retotal(store::Tx& tx, int64_t bill_id) {
  auto row = tx.QueryRow(
      "SELECT COALESCE(SUM(qty * unit_price_paise), 0), COALESCE(SUM(discount_paise), 0), "
      "COALESCE(SUM(gst_paise), 0) FROM invoice_items WHERE invoice_id = ?",
      {bill_id});
  if (!row.ok()) return Error::Wrap(row.error(), "re-totalling the bill");
  int64_t subtotal = row->Int(0), discount = row->Int(1), tax = row->Int(2);
  auto r = tx.Exec(
      "UPDATE invoices SET subtotal_paise = ?, discount_paise = ?, total_paise = ?, tax_paise = ?, "
      "updated_at = ? WHERE id = ?",
      {subtotal, discount, subtotal - discount, tax, store::SQLTime(clock_.Now()), bill_id});
  if (!r.ok()) return Error::Wrap(r.error(), "saving the new total");
  return {};
}

Result<domain::Invoice> Billing::CreateInvoice(const Ctx& ctx, int64_t patient_id,
                                               std::optional<int64_t> visit_id, std::string_view till,
                                               int64_t staff_id, const std::vector<LineRequest>& lines,
                                               const domain::Staff* discounts_by) {
  // CreateInvoiceTx makes the same test for its direct callers; here it comes before the wait for
  // a number.
  if (lines.empty()) return ErrNothingToPay;
  // Done before the transaction opens, so that no transaction is held open while it waits.
  AwaitBillNumber(ctx, till);
  domain::Invoice result;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(result,
                          CreateInvoiceTx(tx, patient_id, visit_id, till, staff_id, lines, discounts_by));
    return {};
  });
  CORV_RETURN_IF_ERROR(err);
  return result;
}

// Creates the bill inside the caller's transaction, so the caller can join it with writes of its
// own. With ids_written set, the patient and visit are taken as given and not looked up. The order
// matters: lines are resolved and discounts checked first, then the visit, the bill, its lines and
// their work are written, each needing the id of the one before.
Result<domain::Invoice> Billing::CreateInvoiceTx(store::Tx& tx, int64_t patient_id,
                                                 std::optional<int64_t> visit_id, std::string_view till,
                                                 int64_t staff_id, const std::vector<LineRequest>& lines,
                                                 const domain::Staff* discounts_by, bool ids_written) {
  if (lines.empty()) return ErrNothingToPay;
  if (till != "reception" && till != "pharmacy") return ErrUnknownTill;
  CORV_ASSIGN_OR_RETURN(bool registered, GSTRegisteredOn(tx));

  // Ids from the client are read under the clinic's binding before they
  // are stored: the engine's foreign keys do not see row-level security.
  if (!ids_written) {
    CORV_RETURN_IF_ERROR(CheckClientID(tx, "patients", patient_id, "patient"));
  }
  if (visit_id && !ids_written) {
    auto visit = tx.QueryRow("SELECT patient_id FROM visits WHERE id = ?", {*visit_id});
    if (!visit.ok()) {
      if (visit.error().Is(store::ErrNoRows)) return NotFound("visit " + std::to_string(*visit_id));
      return Error::Wrap(visit.error(), "reading the visit");
    }
    // Without this a bill, and the work queued from it, could be attached to someone else's visit.
    if (visit->Int(0) != patient_id) return ErrVisitOfAnotherPatient;
  }

  std::vector<ResolvedLine> resolved;
  resolved.reserve(lines.size());
  int64_t subtotal = 0, discount = 0, tax = 0;
  bool needs_visit = false;
  for (const auto& req : lines) {
    CORV_ASSIGN_OR_RETURN(ResolvedLine l, ResolveLine(tx, registered, req));
    CORV_ASSIGN_OR_RETURN(subtotal, Sum(subtotal, l.gross));
    CORV_ASSIGN_OR_RETURN(discount, Sum(discount, l.discount));
    CORV_ASSIGN_OR_RETURN(tax, Sum(tax, l.gst));
    needs_visit = needs_visit || NeedsVisit(l);
    resolved.push_back(std::move(l));
  }
  // The bill is new, so all its discounts are this person's and the base is the whole subtotal.
  CORV_RETURN_IF_ERROR(CheckLineDiscounts(discounts_by, resolved, subtotal, discount));

  const Time now = clock_.Now();
  std::optional<int64_t> visit = visit_id;
  // A visit is opened only when some line needs one and the caller named none; otherwise the bill
  // is stored without a visit.
  if (!visit && needs_visit) {
    CORV_ASSIGN_OR_RETURN(visit, OpenWalkInVisit(tx, patient_id, now));
  }
  int64_t bill_id = 0;
  CORV_ASSIGN_OR_RETURN(std::string number,
                        InsertBill(tx, patient_id, visit, till, staff_id, subtotal, discount, tax, &bill_id));
  for (const auto& l : resolved) {
    // The line is credited to the person giving discounts when there is one, even if someone else
    // raises the bill, so that a later LineDiscountsBy finds it under the right name.
    CORV_ASSIGN_OR_RETURN(int64_t line_id,
                          InsertLine(tx, bill_id, l, discounts_by ? discounts_by->id : staff_id, now));
    // Comes after the insert because the queued work refers to the stored line's id.
    CORV_RETURN_IF_ERROR(QueueWork(tx, visit, line_id, staff_id, l, now));
  }
  CORV_ASSIGN_OR_RETURN(domain::Invoice bill, LoadInvoiceTx(tx, bill_id));
  AnnouncePending(tx, bill);
  return bill;
}

// Tells listeners on the billing topic that a bill is waiting to be paid. It is used when a bill
// is created; AddLines and RemoveLine do not send it.
void Billing::AnnouncePending(store::Tx& tx, const domain::Invoice& bill) {
  json::Writer w;
  w.BeginObject()
      .Field("invoiceId", bill.id)
      .Field("number", bill.number)
      .Field("total", bill.total.value())
      .EndObject();
  PublishAfterCommit(tx, hub_, realtime::topic::kBilling, "invoice_pending", w.Take());
}

// Adds lines to an unpaid bill and answers with the whole bill. An empty list just reads the bill
// back, even a paid one.
Result<domain::Invoice> Billing::AddLines(const Ctx& ctx, int64_t bill_id,
                                          const std::vector<LineRequest>& lines, int64_t staff_id,
                                          const domain::Staff* discounts_by) {
  if (lines.empty()) return Invoice(ctx, bill_id);
  CORV_ASSIGN_OR_RETURN(bool registered, GSTRegistered(ctx));

  domain::Invoice result;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // The bill's row is locked on PostgreSQL, as settlement locks it: a
    // settlement running at the same moment is waited for, and the bill is
    // then read paid rather than changed under its payment.
    auto bill = tx.QueryRow(tx.dialect().LockRows("SELECT status, visit_id, patient_id, subtotal_paise, "
                                                  "discount_paise FROM invoices WHERE id = ?"),
                            {bill_id});
    if (!bill.ok()) {
      if (bill.error().Is(store::ErrNoRows)) return NotFound("bill " + std::to_string(bill_id));
      return Error::Wrap(bill.error(), "reading the bill");
    }
    if (bill->Text(0) == "paid") return ErrAlreadySettled;
    std::optional<int64_t> visit = bill->OptInt(1);
    const int64_t patient_id = bill->Int(2);
    // The subtotal starts from what the bill already holds. The discount starts from this person's
    // earlier discounts, or from 0 when no person is given, since it then only serves the limit in
    // Sum.
    int64_t subtotal = bill->Int(3), discount = 0, others = 0;
    // What others gave on their lines was held to their own cap, and is
    // not this person's to take a share of.
    if (discounts_by != nullptr) {
      CORV_ASSIGN_OR_RETURN(discount, LineDiscountsBy(tx, bill_id, discounts_by->id));
      // What is left of the bill's discount once this person's share is taken out.
      others = bill->Int(4) - discount;
    }

    std::vector<ResolvedLine> resolved;
    bool needs_visit = false;
    for (const auto& req : lines) {
      CORV_ASSIGN_OR_RETURN(ResolvedLine l, ResolveLine(tx, registered, req));
      // These running sums serve the discount check and the upper limit and are not stored.
      // Retotal works out the saved figures, tax included, which is why tax is not added up here.
      CORV_ASSIGN_OR_RETURN(subtotal, Sum(subtotal, l.gross));
      CORV_ASSIGN_OR_RETURN(discount, Sum(discount, l.discount));
      needs_visit = needs_visit || NeedsVisit(l);
      resolved.push_back(std::move(l));
    }
    // Example: a bill of 100000 carries 8000 off, 3000 of it by this person, so others is 5000. A
    // new line of 20000 with 1000 off gives a base of 120000 - 5000 = 115000 and a discount of
    // 4000; a 10 percent cap allows 11500, so it passes.
    CORV_RETURN_IF_ERROR(CheckLineDiscounts(discounts_by, resolved, subtotal - others, discount));

    const Time now = clock_.Now();
    if (!visit && needs_visit) {
      CORV_ASSIGN_OR_RETURN(visit, OpenWalkInVisit(tx, patient_id, now));
      // The new visit is written onto the bill so that lines added later use it and do not look
      // for another.
      auto r = tx.Exec("UPDATE invoices SET visit_id = ? WHERE id = ?", {*visit, bill_id});
      if (!r.ok()) return Error::Wrap(r.error(), "attaching the bill to the visit");
    }
    for (const auto& l : resolved) {
      CORV_ASSIGN_OR_RETURN(int64_t line_id,
                            InsertLine(tx, bill_id, l, discounts_by ? discounts_by->id : staff_id, now));
      CORV_RETURN_IF_ERROR(QueueWork(tx, visit, line_id, staff_id, l, now));
    }
    CORV_RETURN_IF_ERROR(Retotal(tx, bill_id));
    CORV_ASSIGN_OR_RETURN(result, LoadInvoiceTx(tx, bill_id));
    return {};
  });
  CORV_RETURN_IF_ERROR(err);
  return result;
}

// Takes one line and its orders off an unpaid bill. A line that is not on the bill removes nothing
// and is no error, so repeating a removal succeeds and answers with the bill as it stands.
Result<domain::Invoice> Billing::RemoveLine(const Ctx& ctx, int64_t bill_id, int64_t line_id) {
  domain::Invoice result;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // Locked as in AddLines, so a line never leaves a bill being settled.
    auto bill = tx.QueryRow(tx.dialect().LockRows("SELECT status FROM invoices WHERE id = ?"), {bill_id});
    if (!bill.ok()) {
      if (bill.error().Is(store::ErrNoRows)) return NotFound("bill " + std::to_string(bill_id));
      return Error::Wrap(bill.error(), "reading the bill");
    }
    if (bill->Text(0) == "paid") return ErrAlreadySettled;

    auto on_bill =
        tx.Query("SELECT id FROM invoice_items WHERE id = ? AND invoice_id = ?", {line_id, bill_id});
    if (!on_bill.ok()) return Error::Wrap(on_bill.error(), "reading the charge");
    // The orders below are deleted by line id alone, so the line must first be shown to belong to
    // this bill; otherwise an id from another bill would lose its orders.
    if (!on_bill->empty()) {
      // Work begun at a bench (a casualty case releases it before payment)
      // is clinical record: its results must not go with the charge. So is
      // what a bench records before it starts: a lab report attached to a
      // queued test, a scan's Form F (a register entry) or its images.
      auto started = tx.QueryRow(
          "SELECT (SELECT COUNT(*) FROM orders o WHERE o.invoice_item_id = ? AND (o.status IN "
          "('in_progress', 'completed') OR EXISTS (SELECT 1 FROM lab_results lr WHERE lr.order_id = o.id))) "
          "+ (SELECT COUNT(*) FROM radiology_studies rs WHERE rs.invoice_item_id = ? AND (rs.status IN "
          "('in_room', 'to_report', 'done', 'reported') OR EXISTS (SELECT 1 FROM form_f f WHERE f.study_id = "
          "rs.id) OR EXISTS (SELECT 1 FROM radiology_files rf WHERE rf.study_id = rs.id)))",
          {line_id, line_id});
      if (!started.ok()) return Error::Wrap(started.error(), "reading the work on the charge");
      // One started order or study is enough to keep the line, and with it everything recorded
      // against it.
      if (started->Int(0) > 0) return ErrWorkStarted;
      // Orders refer to the line, so they are removed before it.
      auto orders = tx.Exec("DELETE FROM orders WHERE invoice_item_id = ?", {line_id});
      if (!orders.ok()) return Error::Wrap(orders.error(), "removing the order");
      auto line = tx.Exec("DELETE FROM invoice_items WHERE id = ? AND invoice_id = ?", {line_id, bill_id});
      if (!line.ok()) return Error::Wrap(line.error(), "removing the charge");
    }
    CORV_RETURN_IF_ERROR(Retotal(tx, bill_id));
    CORV_ASSIGN_OR_RETURN(result, LoadInvoiceTx(tx, bill_id));
    return {};
  });
  CORV_RETURN_IF_ERROR(err);
  return result;
}

Result<domain::Invoice> Billing::Invoice(const Ctx& ctx, int64_t bill_id) {
  domain::Invoice result;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(result, LoadInvoiceTx(tx, bill_id));
    return {};
  });
  CORV_RETURN_IF_ERROR(err);
  return result;
}

// Uses the same query and wording as LoadInvoiceTx, so a package's contents read the same for a
// single line as on the whole bill.
Result<std::string> Billing::LineIncludes(store::Runner& on, int64_t line_id) {
  auto rows = on.Query(kLinePartsQuery, {line_id});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading what the package covers");
  return IncludesOf(*rows);
}

// Reads the bill, then its lines in the order they were added. A missing bill comes back as the
// store's error with context around it, not as the NotFound that AddLines and RemoveLine give.
Result<domain::Invoice> Billing::LoadInvoiceTx(store::Tx& tx, int64_t bill_id) {
  const std::string context = "reading invoice " + std::to_string(bill_id);
  // Built once, on the first call. ReadInvoice has to expect the columns in the order this list
  // gives them.
  static const std::string kBill =
      std::string("SELECT ") + kInvoiceColumns + " FROM invoices i WHERE i.id = ?";
  auto row = tx.QueryRow(kBill, {bill_id});
  if (!row.ok()) return Error::Wrap(row.error(), context);
  domain::Invoice inv;
  ReadInvoice(*row, inv);

  static const std::string kLines = std::string("SELECT ") + kInvoiceItemColumns +
                                    " FROM invoice_items ii WHERE ii.invoice_id = ? ORDER BY ii.id";
  auto lines = tx.Query(kLines, {bill_id});
  if (!lines.ok()) return Error::Wrap(lines.error(), "reading invoice lines");
  for (const auto& l : *lines) {
    domain::InvoiceItem it = ReadInvoiceItem(l);
    // Only package lines cost a further query, one for each, to list what the package covers.
    if (it.package_id) {
      auto parts = tx.Query(kLinePartsQuery, {it.id});
      if (!parts.ok()) {
        return Error::Wrap(Error::Wrap(parts.error(), "reading what the package covers"),
                           "reading invoice line");
      }
      it.includes = IncludesOf(*parts);
    }
    inv.items.push_back(std::move(it));
  }
  return inv;
}

}  // namespace corv::service
