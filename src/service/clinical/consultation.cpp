// Saving a consultation and closing a visit.
#include <algorithm>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "realtime/hub.h"
#include "service/appointments/appointments.h"
#include "service/billing/billing.h"
#include "service/clinical/clinical.h"
#include "service/clinical/exemptions.h"
#include "service/common/client_id.h"
#include "service/common/errors.h"
#include "service/common/publish.h"

namespace corv::service {

// Answers a review date that cannot be parsed as well as one on or before the visit's own day.
const Error ErrReviewDate = Error::Sentinel(ErrorKind::kInvalid, "a review date is a day after this visit");
const Error ErrVisitCancelled = Error::Sentinel(ErrorKind::kInvalid, "that visit was cancelled");

Clinical::Clinical(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub,
                   std::shared_ptr<Billing> billing, const Clock& clock)
    : db_(std::move(db)), hub_(std::move(hub)), billing_(std::move(billing)), clock_(clock) {}

std::string Clinical::Today() const { return timeutil::LocalDate(clock_.Now()).String(); }

namespace {

// What the save decides from: token_date bounds the review date, kind picks the casualty release,
// status refuses a cancelled visit, and patient_id goes on the bill.
struct VisitFacts {
  int64_t patient_id = 0;
  std::string kind;
  std::string token_date;
  std::string status;
};

// Reads through the dialect's LockRows because the status found here decides what the rest of the
// transaction may write.
Result<VisitFacts> ReadVisit(store::Runner& on, int64_t visit_id) {
  auto row = on.QueryRow(on.dialect().LockRows("SELECT patient_id, kind, token_date, status FROM visits WHERE id = ?"),
                         {visit_id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return NotFound("visit " + std::to_string(visit_id));
    return Error::Wrap(row.error(), "reading the visit");
  }
  return VisitFacts{row->Int(0), row->Text(1), row->Text(2), row->Text(3)};
}

// The consultation row, its prescription and its outside advice.
Error WriteConsultation(store::Tx& tx, int64_t visit_id, int64_t staff_id, const SaveConsultationRequest& req,
                        const std::string& review_on, std::optional<int64_t> refer_to, Time now) {
  // Should a visit hold several consultations, the lowest id is taken, so repeated saves land on
  // the same row.
  auto found = tx.QueryRow("SELECT id FROM consultations WHERE visit_id = ? ORDER BY id LIMIT 1", {visit_id});
  if (found.ok()) {
    // doctor_id and created_at are left alone: a later save by another staff member changes the
    // text but not whose consultation it is.
    auto up = tx.Exec(
        "UPDATE consultations SET complaint = ?, examination = ?, diagnosis = ?, icd_code = ?, advice = ?, "
        "review_on = ?, refer_to = ?, updated_at = ? WHERE id = ?",
        {req.complaint, req.examination, req.diagnosis, req.icd_code, req.advice, review_on, refer_to, now,
         found->Int(0)});
    if (!up.ok()) return Error::Wrap(up.error(), "updating the consultation");
  } else if (found.error().Is(store::ErrNoRows)) {
    auto in = tx.Exec(
        "INSERT INTO consultations (visit_id, doctor_id, complaint, examination, diagnosis, icd_code, advice, "
        "review_on, refer_to, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {visit_id, staff_id, req.complaint, req.examination, req.diagnosis, req.icd_code, req.advice, review_on,
         refer_to, now, now});
    if (!in.ok()) return Error::Wrap(in.error(), "saving the consultation");
  } else {
    return Error::Wrap(found.error(), "reading the consultation");
  }

  // The prescription is replaced whole, except the lines the pharmacy has
  // already acted on (a medicine handed over, or held on a bill against the
  // line): they stay, and a line of the request that repeats one of them
  // takes its place in the order instead of being written again.
  constexpr char kActedOn[] =
      "(EXISTS (SELECT 1 FROM dispenses d WHERE d.prescription_id = prescriptions.id) OR "
      "EXISTS (SELECT 1 FROM dispense_holds h WHERE h.prescription_id = prescriptions.id))";
  // A stored line that must survive the save. used marks it as claimed, so one stored line answers
  // for at most one line of the request.
  struct Kept {
    int64_t id;
    std::string drug, dose, frequency, instructions;
    int64_t days;
    bool used = false;
  };
  std::vector<Kept> kept;
  {
    // COALESCE turns a NULL days into 0, the same value the request's days are reduced to below,
    // so lines without a duration can match.
    auto rows = tx.Query(std::string("SELECT id, drug, dose, frequency, COALESCE(days, 0), instructions FROM "
                                     "prescriptions WHERE visit_id = ? AND ") +
                             kActedOn + " ORDER BY sort_order, id",
                         {visit_id});
    if (!rows.ok()) return Error::Wrap(rows.error(), "clearing the prescription");
    for (const store::Row& r : *rows) {
      kept.push_back({r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Text(5), r.Int(4)});
    }
  }
  // The negated condition is the one the kept lines were selected by, so each line of the visit is
  // either kept or deleted. A kept line that the request omits stays with its old sort_order.
  if (auto del = tx.Exec(std::string("DELETE FROM prescriptions WHERE visit_id = ? AND NOT ") + kActedOn,
                         {visit_id});
      !del.ok()) {
    return Error::Wrap(del.error(), "clearing the prescription");
  }
  // A blank line keeps its place counted, so sort orders may have gaps.
  for (size_t i = 0; i < req.prescription.size(); ++i) {
    const PrescriptionLine& l = req.prescription[i];
    std::string drug = text::TrimSpace(l.drug);
    if (drug.empty()) continue;
    // Zero and negative days both mean no duration: -2 compares as 0 here and is stored as NULL by
    // the insert.
    const int64_t days = l.days > 0 ? l.days : 0;
    // The drug is compared trimmed and the other fields exactly, so a changed dose gives a new
    // line beside the kept one. With one kept line and the same line sent twice, the first claims
    // it and the second is inserted.
    auto same = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) {
      return !k.used && k.drug == drug && k.dose == l.dose && k.frequency == l.frequency && k.days == days &&
             k.instructions == l.instructions;
    });
    if (same != kept.end()) {
      same->used = true;
      // Only the place changes; the row keeps its id, which dispenses and dispense_holds point at,
      // and its first prescriber.
      auto moved = tx.Exec("UPDATE prescriptions SET sort_order = ? WHERE id = ?",
                           {static_cast<int64_t>(i), same->id});
      if (!moved.ok()) return Error::Wrap(moved.error(), "saving prescription line " + text::Quote(l.drug));
      continue;
    }
    auto in = tx.Exec(
        "INSERT INTO prescriptions (visit_id, drug, dose, frequency, days, instructions, prescribed_by, "
        "sort_order, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {visit_id, drug, l.dose, l.frequency, l.days > 0 ? store::Value(l.days) : store::Value(),
         l.instructions, staff_id, static_cast<int64_t>(i), now});
    if (!in.ok()) return Error::Wrap(in.error(), "saving prescription line " + text::Quote(l.drug));
  }

  if (auto del = tx.Exec("DELETE FROM advised_outside WHERE visit_id = ?", {visit_id}); !del.ok()) {
    return Error::Wrap(del.error(), "clearing outside advice");
  }
  for (const AdvisedLine& l : req.advised) {
    std::string line = text::TrimSpace(l.text);
    std::optional<int64_t> item;
    if (l.rate_item_id > 0) {
      item = l.rate_item_id;
      // An item sent without text is stored under its rate_items name, and a missing item fails
      // that lookup. With text of its own, the id goes through CheckClientID instead.
      if (line.empty()) {
        auto name = tx.QueryRow("SELECT name FROM rate_items WHERE id = ?", {l.rate_item_id});
        if (!name.ok()) return Error::Wrap(name.error(), "reading the advised item");
        line = name->Text(0);
      } else {
        CORV_RETURN_IF_ERROR(CheckClientID(tx, "rate_items", l.rate_item_id, "rate item"));
      }
    }
    if (line.empty()) continue;
    auto in = tx.Exec(
        "INSERT INTO advised_outside (visit_id, rate_item_id, text, advised_by, created_at) "
        "VALUES (?, ?, ?, ?, ?)",
        {visit_id, item, line, staff_id, now});
    if (!in.ok()) return Error::Wrap(in.error(), "saving outside advice " + text::Quote(line));
  }
  return {};
}

}  // namespace

// Everything runs in one transaction: checks first, then the consultation, then the bill. An error
// answer does not prove that nothing was stored, since a failed bill or release is returned after
// the consultation has committed. The result is empty when the request has no orders.
Result<std::optional<domain::Invoice>> Clinical::SaveConsultation(const Ctx& ctx, int64_t visit_id,
                                                                  const domain::Staff& by,
                                                                  const SaveConsultationRequest& req) {
  std::optional<domain::Invoice> bill;
  // The bill's or the release's failure: answered once what was stored
  // before it has committed.
  Error later;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(VisitFacts visit, ReadVisit(tx, visit_id));
    // A cancelled visit stays cancelled: saving on it would bring it back
    // into service and bill work on it.
    if (visit.status == "cancelled") return ErrVisitCancelled;

    const std::string review_on = text::TrimSpace(req.review_on);
    // An empty date skips both tests. The comparison is of strings, which gives day order when
    // both are written year first with leading zeros; the visit's own day is refused.
    if (!review_on.empty() && (!ParseDate(review_on).ok() || review_on <= visit.token_date)) {
      return ErrReviewDate;
    }
    std::optional<int64_t> refer_to;
    // A referral to oneself, or an id of zero or less, is dropped without an error and stored as
    // no referral.
    if (req.refer_to > 0 && req.refer_to != by.id) {
      auto n = tx.QueryRow(
          "SELECT COUNT(*) FROM staff WHERE id = ? AND active = 1 AND (role = 'doctor' OR practises = 1)",
          {req.refer_to});
      if (!n.ok()) return Error::Wrap(n.error(), "checking the referral");
      if (n->Int(0) == 0) return ErrNotADoctor;
      refer_to = req.refer_to;
    }

    const Time now = clock_.Now();
    CORV_RETURN_IF_ERROR(WriteConsultation(tx, visit_id, by.id, req, review_on, refer_to, now));
    // A closed visit is reopened by this, with closed_at untouched; CloseVisit relies on that to
    // keep the first close.
    auto up = tx.Exec("UPDATE visits SET status = 'in_service', updated_at = ? WHERE id = ?", {now, visit_id});
    if (!up.ok()) return Error::Wrap(up.error(), "updating the visit");
    if (req.orders.empty()) return Error();

    // The bill, and a casualty's release of its orders, each stand on
    // their own: a failure undoes only that step and is answered, the
    // consultation (and the bill) staying stored.
    later = tx.Savepoint([&](store::Tx& sp) -> Error {
      // A line's discount is held to the saving member's own right.
      CORV_ASSIGN_OR_RETURN(bill, billing_->CreateInvoiceTx(sp, visit.patient_id, visit_id, "reception", by.id,
                                                            req.orders, &by));
      return Error();
    });
    // Returning no error lets the outer transaction commit the consultation. The bill is emptied
    // because its savepoint was undone, and the release is skipped for want of a bill.
    if (later) {
      bill.reset();
      return Error();
    }
    if (visit.kind == "casualty") {
      later = tx.Savepoint(
          [&](store::Tx& sp) { return ReleaseCasualtyWork(sp, bill->id, visit_id, by.id, clock_.Now()); });
    }
    return Error();
  });
  // err means the transaction itself failed, so it goes first; later is answered even over a bill
  // that was stored, as when only the casualty release fails.
  CORV_RETURN_IF_ERROR(err);
  CORV_RETURN_IF_ERROR(later);
  return bill;
}

// Closing is repeatable: a visit already closed answers success with no write and no event.
Error Clinical::CloseVisit(const Ctx& ctx, int64_t visit_id, const domain::Staff&) {
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    auto row = tx.QueryRow(tx.dialect().LockRows("SELECT status FROM visits WHERE id = ?"), {visit_id});
    if (!row.ok()) {
      if (row.error().Is(store::ErrNoRows)) return NotFound("visit " + std::to_string(visit_id));
      return Error::Wrap(row.error(), "reading the visit");
    }
    const std::string status = row->Text(0);
    if (status == "closed") return Error();
    if (status == "cancelled") return ErrVisitCancelled;
    // A visit closed before and opened again by a correction keeps its
    // first close: the day's lists and the seen count read it, and the
    // correction is not a later day's work.
    const Time now = clock_.Now();
    // Closed at 10:00, reopened and closed again at 15:00, a visit keeps closed_at 10:00 and gets
    // updated_at 15:00.
    auto up = tx.Exec(
        "UPDATE visits SET status = 'closed', closed_at = COALESCE(closed_at, ?), updated_at = ? "
        "WHERE id = ? AND status NOT IN ('closed', 'cancelled')",
        {now, now, visit_id});
    if (!up.ok()) return Error::Wrap(up.error(), "closing the visit");
    // No row changed means the visit was no longer open to closing, so no visit_closed event goes
    // out.
    if (up->rows_affected == 0) return Error();
    json::Writer w;
    w.BeginObject().Field("visitId", visit_id).EndObject();
    PublishAfterCommit(tx, hub_, realtime::topic::kTokens, "visit_closed", w.Take());
    return Error();
  });
}

}  // namespace corv::service
