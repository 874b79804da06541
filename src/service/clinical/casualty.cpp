// Casualty case sheets: open, update, charges and packages on the case
// bill, the close with its stock, and the casualty screen's lists.
#include "service/clinical/casualty.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "domain/lookup.h"
#include "realtime/hub.h"
#include "service/billing/billing.h"
#include "service/clinical/exemptions.h"
#include "service/common/age_sex.h"
#include "service/common/errors.h"
#include "service/common/publish.h"
#include "service/pharmacy/held_dispenses.h"
#include "service/pharmacy/line_dispense.h"
#include "service/pharmacy/move_stock.h"
#include "service/pharmacy/named_medicine.h"
#include "store/collect.h"
#include "store/tx_lock.h"

namespace corv::service {

// Runs a casualty case from arrival to close: Open makes the sheet and then its bill, charges and
// packages go onto that bill, and Close takes the used stock and shuts the sheet. CaseBill decides
// which bill is meant, for Get and Close alike, and the charge methods take the bill's id from
// Get. Update and Close lock the sheet's row before they look at closed_at, so they take turns on
// one case. The methods that change a case finish by reading it again through Get, so the caller
// receives what is stored.
const Error ErrNotACasualty = Error::Sentinel(ErrorKind::kInvalid, "that visit is not a casualty case");
const Error ErrCaseClosed =
    Error::Sentinel(ErrorKind::kInvalid, "that case sheet is closed and cannot be changed");
const Error ErrNeedsPoliceIntimation = Error::Sentinel(
    ErrorKind::kInvalid, "a medico-legal case needs the police intimation before it can be closed");
// This error and the next are not declared in casualty.h, and a const at namespace scope without
// an extern declaration is local to its source file. Callers elsewhere can tell them only by kind
// and text.
const Error ErrUnknownCaseType =
    Error::Sentinel(ErrorKind::kInvalid, "that is not a kind of case the casualty sheet records");
const Error ErrUnknownOutcome =
    Error::Sentinel(ErrorKind::kInvalid, "that is not an outcome the casualty sheet records");

namespace {
// The kinds of case the sheet records, as the table's check lists them.
bool KnownCaseType(std::string_view type) {
  // The match is exact, so "Accident" is refused. A kind added here also needs the table's check
  // to allow it and a decision in domain::MedicoLegalKind, which Open and Update ask for the
  // is_mlc flag.
  for (std::string_view known :
       {"accident", "poisoning", "assault", "burns", "animal_bite", "cardiac", "collapse", "other"}) {
    if (type == known) return true;
  }
  return false;
}
// The outcomes, as the table's check lists them; empty is none yet.
bool KnownOutcome(std::string_view outcome) {
  // Empty has to pass: Update saves sheets whose outcome is still open, and Close reads an empty
  // one as discharged.
  for (std::string_view known : {"", "discharged", "referred", "admitted", "absconded", "died"}) {
    if (outcome == known) return true;
  }
  return false;
}
}  // namespace

namespace {

std::string VisitText(int64_t visit_id) { return "case of visit " + std::to_string(visit_id); }

// Leaves the key out when there is no time, so a reader sees a missing key and not a null.
void OptTime(json::Writer& w, std::string_view key, const std::optional<Time>& t) {
  if (t) w.Field(key, timeutil::RFC3339UTC(*t));
}

// The case bill: the visit's first unpaid bill, else its first bill; 0 when
// it has none.
Result<int64_t> CaseBill(store::Runner& on, int64_t visit_id) {
  // The CASE sorts unpaid bills before the others and the id picks the oldest within each group.
  // With bills 4 (paid), 7 (due) and 9 (pending_payment) the answer is 7; once 7 and 9 are paid as
  // well it is 4.
  auto row = on.QueryRow(
      "SELECT id FROM invoices WHERE visit_id = ? "
      "ORDER BY CASE WHEN status IN ('pending_payment', 'due') THEN 0 ELSE 1 END, id LIMIT 1",
      {visit_id});
  if (row.ok()) return row->Int(0);
  // No row is an ordinary answer here and becomes 0; any other error is passed on, so a failed
  // read is not mistaken for a visit without a bill.
  if (row.error().Is(store::ErrNoRows)) return int64_t{0};
  return Error::Wrap(row.error(), "looking for the case bill");
}

// The body of the hub events. invoiceId appears whenever a value is passed, even 0, so the close
// event of a visit without a bill carries 0, while the open event has no such key.
std::string VisitPayload(int64_t visit_id, std::optional<int64_t> invoice_id = std::nullopt) {
  json::Writer w;
  w.BeginObject().Field("visitId", visit_id);
  if (invoice_id) w.Field("invoiceId", *invoice_id);
  w.EndObject();
  return w.Take();
}

}  // namespace

// Also writes the short rows of OpenCases. The plain fields which that list does not fill still go
// out, as 0, false or empty text, so id, patientId and invoiceId are 0 there and must not be used
// as keys.
void Case::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("visitId", visit_id)
      .Field("patientId", patient_id)
      .Field("patientName", patient_name);
  if (token) w.Field("token", *token);
  w.Field("caseType", case_type)
      .Field("broughtBy", brought_by)
      .OptInt("attendingDoctorId", attending_doctor_id)
      .OptInt("assistingNurseId", assisting_nurse_id)
      .Field("onArrival", on_arrival)
      .Field("treatment", treatment)
      .Field("outcome", outcome)
      .Field("isMlc", is_mlc)
      .Field("policeStation", police_station)
      .Field("mlcNumber", mlc_number);
  OptTime(w, "mlcIntimatedAt", mlc_intimated_at);
  OptTime(w, "arrivedAt", arrived_at);
  OptTime(w, "dischargedAt", discharged_at);
  OptTime(w, "closedAt", closed_at);
  w.Field("invoiceId", invoice_id);
  if (invoice) {
    w.Key("invoice");
    invoice->WriteJSON(w);
  }
  w.EndObject();
}

void CasualtyArrival::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("visitId", visit_id).Field("patientName", patient_name).OptString("token", token);
  OptTime(w, "arrivedAt", arrived_at);
  w.OptString("ageSex", age_sex).OptString("reason", reason).EndObject();
}

void CasualtyPackage::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("code", code)
      .Field("name", name)
      .Field("lines", lines)
      .Field("indicativeTotalPaise", indicative_total_paise)
      .EndObject();
}

void CaseUpdate::Read(json::Fields& f) {
  f.Str("caseType", &case_type)
      .Str("broughtBy", &brought_by)
      .Int("assistingNurseId", &assisting_nurse_id)
      .Str("onArrival", &on_arrival)
      .Str("treatment", &treatment)
      .Str("outcome", &outcome)
      .Str("policeStation", &police_station)
      .Str("mlcNumber", &mlc_number)
      .Bool("mlcIntimated", &mlc_intimated);
}

Casualty::Casualty(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub,
                   std::shared_ptr<Billing> billing, const Clock& clock)
    : db_(std::move(db)), hub_(std::move(hub)), billing_(std::move(billing)), clock_(clock) {}

// The kind of visit and the case type are checked before anything is written, so an unknown type
// is refused even when the visit has a sheet already. The sheet and the bill are made in two
// transactions, one after the other, and the result is read back at the end.
Result<Case> Casualty::Open(const Ctx& ctx, int64_t visit_id, std::string_view case_type,
                            std::string_view brought_by, int64_t staff_id) {
  auto visit = db_->QueryRow(ctx, "SELECT patient_id, kind FROM visits WHERE id = ?", {visit_id});
  if (!visit.ok()) return NotFound("visit " + std::to_string(visit_id));
  if (visit->Text(1) != "casualty") return ErrNotACasualty;
  const int64_t patient_id = visit->Int(0);
  const std::string type = case_type.empty() ? std::string("other") : std::string(case_type);
  if (!KnownCaseType(type)) return ErrUnknownCaseType;

  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    auto found = tx.Query("SELECT id FROM casualty_cases WHERE visit_id = ?", {visit_id});
    if (!found.ok()) return Error::Wrap(found.error(), "checking for an existing case");
    // For an existing sheet the type, the bringer and the staff member passed in are ignored.
    // Returning success here, not an error, lets Open go on to the bill, which may still be
    // wanting.
    if (!found->empty()) return Error();
    const Time now = clock_.Now();
    // A second open at the same moment meets the unique visit and leaves
    // the first one's sheet as it is.
    auto ins = tx.Exec(
        "INSERT INTO casualty_cases (visit_id, case_type, brought_by, attending_doctor, is_mlc, arrived_at, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (visit_id) DO NOTHING",
        {visit_id, type, brought_by, staff_id > 0 ? store::Value(staff_id) : store::Value(),
         domain::MedicoLegalKind(type), now, now, now});
    if (!ins.ok()) return Error::Wrap(ins.error(), "opening the case sheet");
    return Error();
  });
  CORV_RETURN_IF_ERROR(err);
  CORV_RETURN_IF_ERROR(EnsureInvoice(ctx, visit_id, patient_id, staff_id));
  return Get(ctx, visit_id);
}

Error Casualty::EnsureInvoice(const Ctx& ctx, int64_t visit_id, int64_t patient_id, int64_t staff_id) {
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // A named lock is needed because a visit without an unpaid bill has no invoice row to lock.
    // Without it two opens could both find nothing and each make a bill with its own attendance
    // charge. The name carries the visit id, so different visits do not wait for each other.
    CORV_RETURN_IF_ERROR(store::LockName(tx, "casualty-bill:" + std::to_string(visit_id)));
    // Looks for unpaid bills only, unlike CaseBill, which falls back to a settled one. If bill 12
    // is paid and the case is opened again, a new bill with one attendance is made, and CaseBill
    // then picks the new one.
    auto unpaid = tx.Query(
        "SELECT id FROM invoices WHERE visit_id = ? AND status IN ('pending_payment', 'due') ORDER BY id "
        "LIMIT 1",
        {visit_id});
    if (!unpaid.ok()) return Error::Wrap(unpaid.error(), "looking for the case bill");
    if (unpaid->empty()) {
      auto rate = tx.QueryRow("SELECT id FROM rate_items WHERE code = 'EMG-ATT' AND active = 1");
      // Without an active EMG-ATT rate no bill can be made, and Open returns this error although
      // the sheet is already stored.
      if (!rate.ok()) return Error::Wrap(rate.error(), "reading the emergency attendance rate");
      LineRequest line;
      line.rate_item_id = rate->Int(0);
      line.qty = 1;
      CORV_RETURN_IF_ERROR(
          billing_->CreateInvoiceTx(tx, patient_id, visit_id, "reception", staff_id, {line}).error());
    }
    PublishAfterCommit(tx, hub_, realtime::topic::kTokens, "casualty_opened", VisitPayload(visit_id));
    return Error();
  });
}

Result<Case> Casualty::Get(const Ctx& ctx, int64_t visit_id) {
  // The values below are read by position, so the select list and the row indexes from 0 to 18
  // must change together. The patient comes through the visit, as the sheet itself is joined only
  // by its visit_id.
  auto row = db_->QueryRow(
      ctx,
      "SELECT c.id, c.visit_id, p.id, p.name, v.token, c.case_type, c.brought_by, c.attending_doctor, "
      "c.assisting_nurse, c.on_arrival, c.treatment, c.outcome, c.is_mlc, c.police_station, c.mlc_number, "
      "c.mlc_intimated_at, c.arrived_at, c.discharged_at, c.closed_at "
      "FROM casualty_cases c JOIN visits v ON v.id = c.visit_id JOIN patients p ON p.id = v.patient_id "
      "WHERE c.visit_id = ?",
      {visit_id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return NotFound(VisitText(visit_id));
    return Error::Wrap(row.error(), "reading the case sheet");
  }
  Case c;
  c.id = row->Int(0);
  c.visit_id = row->Int(1);
  c.patient_id = row->Int(2);
  c.patient_name = row->Text(3);
  c.token = row->OptText(4);
  c.case_type = row->Text(5);
  c.brought_by = row->Text(6);
  c.attending_doctor_id = row->OptInt(7);
  c.assisting_nurse_id = row->OptInt(8);
  c.on_arrival = row->Text(9);
  c.treatment = row->Text(10);
  c.outcome = row->Text(11);
  c.is_mlc = row->Bool(12);
  c.police_station = row->Text(13);
  c.mlc_number = row->Text(14);
  c.mlc_intimated_at = row->Instant(15);
  c.arrived_at = row->Instant(16);
  c.discharged_at = row->Instant(17);
  c.closed_at = row->Instant(18);
  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(c.invoice_id, CaseBill(on, visit_id));
  if (c.invoice_id > 0) {
    auto bill = billing_->Invoice(ctx, c.invoice_id);
    // A bill that cannot be read does not fail the sheet: invoice stays empty while invoice_id
    // keeps its value, so the charge methods, which need only the id, still work.
    if (bill.ok()) c.invoice = std::move(bill).value();
  }
  return c;
}

// The check that AddCharges and RemoveCharge make before they touch the bill. Update and Close do
// not use it, because they read closed_at with the row locked in their own transaction.
Error Casualty::CheckOpen(store::Runner& on, int64_t visit_id) {
  auto row = on.QueryRow("SELECT closed_at FROM casualty_cases WHERE visit_id = ?", {visit_id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return NotFound(VisitText(visit_id));
    return Error::Wrap(row.error(), "reading the case sheet");
  }
  if (!row->IsNull(0)) return ErrCaseClosed;
  return {};
}

Result<Case> Casualty::Update(const Ctx& ctx, int64_t visit_id, const CaseUpdate& req) {
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // The row is locked so that a close running at the same moment either waits for this save or
    // is seen by the check of closed_at below.
    auto row = tx.QueryRow(
        tx.dialect().LockRows("SELECT closed_at, case_type FROM casualty_cases WHERE visit_id = ?"),
        {visit_id});
    if (!row.ok()) {
      if (row.error().Is(store::ErrNoRows)) return NotFound(VisitText(visit_id));
      return Error::Wrap(row.error(), "reading the case sheet");
    }
    if (!row->IsNull(0)) return ErrCaseClosed;
    // An empty type in the request keeps the stored one, and "other" is used only when both are
    // empty. The result is checked again, as it is written back in either case.
    std::string type = req.case_type.empty() ? row->Text(1) : req.case_type;
    if (type.empty()) type = "other";
    if (!KnownCaseType(type)) return ErrUnknownCaseType;
    if (!KnownOutcome(req.outcome)) return ErrUnknownOutcome;
    const Time now = clock_.Now();
    // The medico-legal flag follows the type on each save: changing assault to other clears it,
    // and changing back sets it. The intimation time is written once: a save at 10:05 with the
    // mark stores 10:05, a second at 10:40 leaves it, and a save without the mark does not remove
    // it. The time is passed twice, for updated_at and for the CASE, and the values must keep the
    // order of the placeholders.
    auto up = tx.Exec(
        "UPDATE casualty_cases SET case_type = ?, brought_by = ?, assisting_nurse = ?, on_arrival = ?, "
        "treatment = ?, outcome = ?, is_mlc = ?, police_station = ?, mlc_number = ?, updated_at = ?, "
        "mlc_intimated_at = CASE WHEN ? = 1 AND mlc_intimated_at IS NULL THEN ? ELSE mlc_intimated_at END "
        "WHERE visit_id = ? AND closed_at IS NULL",
        {type, req.brought_by,
         req.assisting_nurse_id > 0 ? store::Value(req.assisting_nurse_id) : store::Value(), req.on_arrival,
         req.treatment, req.outcome, domain::MedicoLegalKind(type), req.police_station, req.mlc_number, now,
         req.mlc_intimated ? 1 : 0, now, visit_id});
    if (!up.ok()) return Error::Wrap(up.error(), "saving the case sheet");
    return Error();
  });
  CORV_RETURN_IF_ERROR(err);
  return Get(ctx, visit_id);
}

// Checks that the sheet is open, finds the case bill through Get, adds the lines, and then
// releases the work in a transaction of its own. ApplyPackage comes through here too, so a change
// to this order applies to packages as well.
Result<Case> Casualty::AddCharges(const Ctx& ctx, int64_t visit_id, const std::vector<LineRequest>& lines,
                                  int64_t staff_id, const domain::Staff* discounts_by) {
  auto on = db_->On(ctx);
  CORV_RETURN_IF_ERROR(CheckOpen(on, visit_id));
  CORV_ASSIGN_OR_RETURN(Case c, Get(ctx, visit_id));
  // Charges do not create a bill. A visit without one gets this error, and calling Open again is
  // what makes the bill.
  if (c.invoice_id == 0) return NotFound("the bill of " + VisitText(visit_id));
  CORV_RETURN_IF_ERROR(billing_->AddLines(ctx, c.invoice_id, lines, staff_id, discounts_by).error());
  // Runs after AddLines has succeeded, since the orders to be released are those of the lines on
  // the bill.
  CORV_RETURN_IF_ERROR(db_->InTx(ctx, [&](store::Tx& tx) {
    return ReleaseCasualtyWork(tx, c.invoice_id, visit_id, staff_id, clock_.Now());
  }));
  return Get(ctx, visit_id);
}

// Works on the bill that CaseBill picks, so the line id is passed together with that bill's id.
// When a settled bill has been followed by a new unpaid one, it is the new one that is meant.
Result<Case> Casualty::RemoveCharge(const Ctx& ctx, int64_t visit_id, int64_t line_id) {
  auto on = db_->On(ctx);
  CORV_RETURN_IF_ERROR(CheckOpen(on, visit_id));
  CORV_ASSIGN_OR_RETURN(Case c, Get(ctx, visit_id));
  if (c.invoice_id == 0) return NotFound("the bill of " + VisitText(visit_id));
  CORV_RETURN_IF_ERROR(billing_->RemoveLine(ctx, c.invoice_id, line_id).error());
  return Get(ctx, visit_id);
}

Result<Case> Casualty::ApplyPackage(const Ctx& ctx, int64_t visit_id, int64_t package_id, int64_t staff_id) {
  auto rows = db_->Query(ctx,
                         "SELECT rate_item_id, default_qty FROM package_items WHERE package_id = ? "
                         "ORDER BY sort_order, id",
                         {package_id});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the package");
  if (rows->empty()) return NotFound("package " + std::to_string(package_id));
  // Each item becomes a line of its own with the package's default quantity, in the package's sort
  // order. No price is passed along, only the rate item and the quantity.
  std::vector<LineRequest> lines = store::Collect(*rows, [](const store::Row& r) {
    LineRequest l;
    l.rate_item_id = r.Int(0);
    l.qty = r.Int(1);
    return l;
  });
  // No discounts_by is passed, so the default of null applies. The check for a closed sheet is
  // made in there, before a line is added.
  return AddCharges(ctx, visit_id, lines, staff_id);
}

// Runs in three steps: hold the bill, hold the stock of each medicine on it, then take line by
// line. A bill id of 0, from a visit without a bill, matches no rows, so nothing is taken and the
// close goes on.
Error Casualty::TakeWhatWasUsed(store::Tx& tx, int64_t bill_id, int64_t staff_id, Time now) {
  // The bill is held as the pharmacy's hand-over of its orders holds it, so
  // the close and a hand-over of the same line take turns and the second
  // finds the line done.
  auto held = tx.Query(tx.dialect().LockRows("SELECT id FROM invoices WHERE id = ?"), {bill_id});
  if (!held.ok()) return Error::Wrap(held.error(), "reading the case bill");
  // Each line whose description names an active medicine, unless the
  // pharmacy handed it over already (the line has its dispenses, or its
  // pharmacy order is no longer waiting).
  auto lines = tx.Query(
      "SELECT ii.id, ii.qty, " + NamedMedicine("ii.description") +
          " FROM invoice_items ii WHERE ii.invoice_id = ? "
      "AND ii.category IN ('consumable', 'medicine') "
      "AND NOT EXISTS (SELECT 1 FROM dispenses d WHERE d.invoice_item_id = ii.id) "
      "AND NOT EXISTS (SELECT 1 FROM orders o WHERE o.invoice_item_id = ii.id AND o.kind = 'pharmacy' "
      "AND o.status IN ('completed', 'cancelled')) ORDER BY ii.id",
      {bill_id});
  if (!lines.ok()) return Error::Wrap(lines.error(), "reading the case bill");
  std::vector<int64_t> medicines;
  for (const store::Row& line : *lines) {
    if (!line.IsNull(2)) medicines.push_back(line.Int(2));
  }
  // Holding the medicines in ascending id order, each once, keeps two closes from waiting for each
  // other. If one bill lists medicines 9 and 4 and another 4 and 9, both hold 4 first, so the
  // second simply waits.
  std::sort(medicines.begin(), medicines.end());
  medicines.erase(std::unique(medicines.begin(), medicines.end()), medicines.end());
  for (int64_t m : medicines) CORV_RETURN_IF_ERROR(HoldMedicineStock(tx, m));

  // Taken as the line's dispense from the unexpired batch that expires
  // first and holds the whole quantity (a line with none is skipped), and
  // the line's waiting pharmacy order is done with it.
  const std::string month = LocalMonth(now);
  for (const store::Row& line : *lines) {
    if (line.IsNull(2)) continue;
    const int64_t line_id = line.Int(0), qty = line.Int(1), medicine_id = line.Int(2);
    // The batch is picked line by line, after the earlier lines have taken theirs. With one batch
    // of 10 and two lines of 6, the first takes 6 and the second finds only 4 there, so it needs
    // another batch with 6 or is skipped.
    auto batch = PickBatchOn(tx, medicine_id, 0, qty, month);
    if (!batch.ok()) continue;
    auto no = tx.QueryRow("SELECT batch_no FROM medicine_batches WHERE id = ?", {batch->batch_id});
    if (!no.ok()) return Error::Wrap(no.error(), "reading the batch of " + batch->name);
    // A single share with the full quantity, because a line is not split over batches here.
    const std::vector<BatchShare> shares{{batch->batch_id, no->Text(0), qty}};
    CORV_RETURN_IF_ERROR(TakeForLine(tx, line_id, medicine_id, batch->name, shares, false,
                                     {"", "invoice", bill_id}, staff_id, now));
    auto orders = tx.Query(
        "SELECT id FROM orders WHERE invoice_item_id = ? AND kind = 'pharmacy' AND status IN ('in_queue', "
        "'in_progress') ORDER BY id",
        {line_id});
    if (!orders.ok()) return Error::Wrap(orders.error(), "reading the case bill's pharmacy work");
    const std::string notes = TakenText(batch->name, qty, shares) + " \xC2\xB7 used in casualty";
    // A skipped line does not come this far, so its waiting pharmacy order stays in the queue.
    // Completing the order inside this transaction means that it is undone with the stock if the
    // close fails later.
    for (const store::Row& o : *orders) {
      CORV_RETURN_IF_ERROR(CompletePharmacyOrder(tx, hub_, o.Int(0), staff_id, notes, now).error());
    }
  }
  return {};
}

// The outcome passed in replaces the one saved by Update, which is not read here. A caller that
// wants to keep "admitted" has to pass it again, since an empty outcome closes the case as
// discharged.
Result<Case> Casualty::Close(const Ctx& ctx, int64_t visit_id, std::string_view outcome, int64_t staff_id) {
  if (!KnownOutcome(outcome)) return ErrUnknownOutcome;
  int64_t bill_id = 0;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    auto row = tx.QueryRow(tx.dialect().LockRows("SELECT closed_at, is_mlc, police_station, mlc_number, "
                                                 "mlc_intimated_at FROM casualty_cases WHERE visit_id = ?"),
                           {visit_id});
    if (!row.ok()) {
      if (row.error().Is(store::ErrNoRows)) return NotFound(VisitText(visit_id));
      return Error::Wrap(row.error(), "reading the case sheet");
    }
    if (!row->IsNull(0)) return ErrCaseClosed;
    // Applies only to a case flagged medico-legal. Station and number are trimmed before the test,
    // so spaces alone do not count: an assault case with a station and an intimation time but the
    // number " " is refused.
    if (row->Bool(1) &&
        (text::TrimSpace(row->Text(2)).empty() || text::TrimSpace(row->Text(3)).empty() || row->IsNull(4))) {
      return ErrNeedsPoliceIntimation;
    }
    // Picked once inside the transaction, so the stock is taken for the same bill that the event
    // names.
    CORV_ASSIGN_OR_RETURN(bill_id, CaseBill(tx, visit_id));
    const Time now = clock_.Now();

    CORV_RETURN_IF_ERROR(TakeWhatWasUsed(tx, bill_id, staff_id, now));

    // Discharge, close and update get the same moment, the one also used for the stock taken
    // above.
    auto up = tx.Exec(
        "UPDATE casualty_cases SET outcome = ?, discharged_at = ?, closed_at = ?, updated_at = ?, closed_by "
        "= ? "
        "WHERE visit_id = ? AND closed_at IS NULL",
        {outcome.empty() ? std::string_view("discharged") : outcome, now, now, now,
         staff_id > 0 ? store::Value(staff_id) : store::Value(), visit_id});
    if (!up.ok()) return Error::Wrap(up.error(), "closing the case");
    // Should the sheet turn out to be closed after all, returning an error matters: success would
    // commit the stock movements of a close that did not happen.
    if (up->rows_affected == 0) return ErrCaseClosed;
    // Sent only after the commit, so a screen that reloads on the event finds the sheet closed.
    PublishAfterCommit(tx, hub_, realtime::topic::kBilling, "casualty_closed",
                       VisitPayload(visit_id, bill_id));
    return Error();
  });
  CORV_RETURN_IF_ERROR(err);
  return Get(ctx, visit_id);
}

// A visit leaves this list as soon as Open has stored its sheet, even if making the bill then
// fails, and from then on it appears in OpenCases. A missing token is read as empty text, which
// the JSON leaves out.
Result<std::vector<CasualtyArrival>> Casualty::Waiting(const Ctx& ctx) {
  auto rows =
      db_->Query(ctx,
                 "SELECT v.id, p.name, COALESCE(v.token, ''), v.arrived_at, p.age_years, p.sex, v.reason "
                 "FROM visits v JOIN patients p ON p.id = v.patient_id "
                 "WHERE v.kind = 'casualty' AND v.status NOT IN ('closed', 'cancelled') "
                 "AND NOT EXISTS (SELECT 1 FROM casualty_cases c WHERE c.visit_id = v.id) "
                 "ORDER BY v.arrived_at, v.id");
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading casualty arrivals");
  return store::Collect(*rows, [](const store::Row& r) {
    return CasualtyArrival{r.Int(0), r.Text(1), r.Text(2), r.Instant(3), AgeSex(r.OptInt(4), r.Text(5)),
                           r.Text(6)};
  });
}

// Only closed_at decides what is listed; the status of the visit is not looked at, so a sheet
// stays here until Close has run. The id breaks ties between equal arrival times.
Result<std::vector<Case>> Casualty::OpenCases(const Ctx& ctx) {
  auto rows = db_->Query(ctx,
                         "SELECT c.visit_id, p.name, v.token, c.case_type, c.is_mlc, c.arrived_at "
                         "FROM casualty_cases c JOIN visits v ON v.id = c.visit_id "
                         "JOIN patients p ON p.id = v.patient_id "
                         "WHERE c.closed_at IS NULL ORDER BY c.arrived_at DESC, c.id DESC");
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading open cases");
  return store::Collect(*rows, [](const store::Row& r) {
    Case c;
    c.visit_id = r.Int(0);
    c.patient_name = r.Text(1);
    c.token = r.OptText(2);
    c.case_type = r.Text(3);
    c.is_mlc = r.Bool(4);
    c.arrived_at = r.Instant(5);
    return c;
  });
}

Result<std::vector<CasualtyPackage>> Casualty::Packages(const Ctx& ctx) {
  // The inner joins give one row for each item, so COUNT is the number of lines and SUM the total
  // in paise. Two of an item at 5000 and one at 30000 show as 2 lines and 40000 paise, which is
  // 400 rupees.
  auto rows = db_->Query(ctx,
                         "SELECT p.id, p.code, p.name, COUNT(*), SUM(pi.default_qty * r.rate_paise) "
                         "FROM packages p JOIN package_items pi ON pi.package_id = p.id "
                         "JOIN rate_items r ON r.id = pi.rate_item_id "
                         "WHERE p.kind = 'casualty' AND p.active = 1 "
                         "GROUP BY p.id, p.code, p.name ORDER BY p.name, p.id");
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading packages");
  return store::Collect(*rows, [](const store::Row& r) {
    return CasualtyPackage{r.Int(0), r.Text(1), r.Text(2), r.Int(3), r.Int(4)};
  });
}

}  // namespace corv::service
