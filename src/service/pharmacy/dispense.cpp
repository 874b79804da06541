// Pharmacy's counter: dispensing on the pharmacy till, the counter-sale
// patient, today's prescription queue, the hand-over of bills paid at the
// reception and the day's finished work.
#include <algorithm>
#include <map>

#include "base/json.h"
#include "domain/records/patient.h"
#include "domain/values.h"
#include "realtime/hub.h"
#include "service/billing/billing.h"
#include "service/common/age_sex.h"
#include "service/common/client_id.h"
#include "service/common/errors.h"
#include "service/common/open_visits.h"
#include "service/common/publish.h"
#include "service/pharmacy/held_dispenses.h"
#include "service/pharmacy/move_stock.h"
#include "service/pharmacy/named_medicine.h"
#include "service/pharmacy/pharmacy.h"
#include "store/collect.h"

namespace corv::service {

namespace {

const Error ErrDispenseQty =
    Error::Sentinel(ErrorKind::kInvalid, "a dispensed quantity must be at least one");
const Error ErrNothingToHandOver =
    Error::Sentinel(ErrorKind::kInvalid, "nothing on that bill is waiting to be handed over");

constexpr const char* kCounterCode = domain::kCounterPatientCode;

}  // namespace

Result<int64_t> Pharmacy::CounterPatient(const Ctx& ctx) {
  auto find = [&]() -> Result<std::optional<int64_t>> {
    auto rows = db_->Query(ctx, "SELECT id FROM patients WHERE code = ?", {kCounterCode});
    if (!rows.ok()) return Error::Wrap(rows.error(), "looking for the counter sale record");
    if (rows->empty()) return std::optional<int64_t>();
    return std::optional<int64_t>((*rows)[0].Int(0));
  };
  CORV_ASSIGN_OR_RETURN(auto found, find());
  if (found) return *found;
  const Time now = clock_.Now();
  auto id = db_->InsertID(ctx,
                          "INSERT INTO patients (code, name, phone, address, created_at, updated_at) "
                          "VALUES (?, ?, ?, ?, ?, ?)",
                          {kCounterCode, "Counter sale", "", "Over-the-counter pharmacy sales", now, now});
  if (id.ok()) return *id;
  // Another counter made it first.
  if (store::IsUniqueViolation(id.error())) {
    CORV_ASSIGN_OR_RETURN(found, find());
    if (found) return *found;
  }
  return Error::Wrap(id.error(), "creating the counter sale record");
}

Result<domain::Invoice> Pharmacy::Dispense(const Ctx& ctx, const DispenseRequest& req,
                                           const domain::Staff& staff) {
  if (req.lines.empty()) return ErrNothingToPay;
  int64_t patient = req.patient_id;
  std::optional<int64_t> visit = req.visit_id;
  const bool counter = req.walk_in && patient == 0;
  if (counter) visit.reset();

  // Every line against the stock of this moment, and what one request takes
  // from each batch together, before any bill exists.
  struct Taken {
    PickedBatch batch;
    int64_t qty = 0;
  };
  std::map<int64_t, Taken> by_batch;
  const Time now = clock_.Now();
  const std::string month = LocalMonth(now);
  auto on = db_->On(ctx);
  for (const auto& l : req.lines) {
    if (l.qty <= 0) return ErrDispenseQty;
    CORV_RETURN_IF_ERROR(domain::CheckQty(l.qty));
    CORV_ASSIGN_OR_RETURN(PickedBatch picked, PickBatchOn(on, l.medicine_id, l.batch_id, l.qty, month));
    Taken& t = by_batch[picked.batch_id];
    t.batch = std::move(picked);
    t.qty += l.qty;
  }
  for (const auto& [id, t] : by_batch) {
    if (t.qty > t.batch.qty) {
      return Detail(ErrNotEnoughStock, t.batch.name + " has " + std::to_string(t.batch.qty) + " left, " +
                                           std::to_string(t.qty) + " requested");
    }
  }
  if (counter) {
    CORV_ASSIGN_OR_RETURN(patient, CounterPatient(ctx));
  }

  std::vector<LineRequest> lines;
  lines.reserve(req.lines.size());
  for (const auto& l : req.lines) {
    LineRequest lr;
    lr.medicine_id = l.medicine_id;
    lr.qty = l.qty;
    lines.push_back(lr);
  }
  domain::Invoice out;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(domain::Invoice bill,
                          billing_->CreateInvoiceTx(tx, patient, visit, "pharmacy", staff.id, lines));
    if (bill.items.size() != req.lines.size()) return Error::New("the pharmacy bill lost a line");
    for (size_t i = 0; i < req.lines.size(); ++i) {
      const DispenseLine& l = req.lines[i];
      if (l.prescription_id > 0) {
        CORV_RETURN_IF_ERROR(CheckClientID(tx, "prescriptions", l.prescription_id, "prescription"));
      }
      auto held = tx.Exec(
          "INSERT INTO dispense_holds (invoice_item_id, prescription_id, medicine_id, batch_id, qty, "
          "substituted, "
          "held_by, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {bill.items[i].id, l.prescription_id > 0 ? store::Value(l.prescription_id) : store::Value(),
           l.medicine_id, l.batch_id > 0 ? store::Value(l.batch_id) : store::Value(), l.qty, l.substituted,
           staff.id > 0 ? store::Value(staff.id) : store::Value(), now});
      if (!held.ok())
        return Error::Wrap(held.error(), "holding " + bill.items[i].description + " for the bill");
    }
    if (req.settle) {
      CORV_ASSIGN_OR_RETURN(Settlement settled, billing_->MarkPaidTx(tx, bill.id, staff, req.payment, true));
      out = std::move(settled.invoice);
      return {};
    }
    json::Writer w;
    w.BeginObject().Field("invoiceId", bill.id).EndObject();
    PublishAfterCommit(tx, hub_, realtime::topic::kPharmacy, "bill_pending", w.Take());
    out = std::move(bill);
    return {};
  });
  CORV_RETURN_IF_ERROR(err);
  return out;
}

Result<std::vector<HandOverBill>> Pharmacy::ToHandOver(const Ctx& ctx) {
  auto rows = db_->Query(
      ctx,
      "SELECT i.id, i.number, p.name, v.token, i.paid_at, ii.description, d.qty "
      "FROM dispenses d JOIN invoice_items ii ON ii.id = d.invoice_item_id "
      "JOIN invoices i ON i.id = ii.invoice_id JOIN patients p ON p.id = i.patient_id "
      "LEFT JOIN visits v ON v.id = i.visit_id "
      "WHERE d.dispensed_by IS NULL AND i.status = 'paid' "
      "ORDER BY i.paid_at, i.id, ii.id, d.id",
      {});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading what waits to be handed over");
  std::vector<HandOverBill> out;
  for (const store::Row& r : *rows) {
    if (out.empty() || out.back().invoice_id != r.Int(0)) {
      HandOverBill b;
      b.invoice_id = r.Int(0);
      b.number = r.Text(1);
      b.patient_name = r.Text(2);
      b.token = r.OptText(3);
      if (auto at = r.Instant(4)) b.paid_at = timeutil::RFC3339UTC(*at);
      out.push_back(std::move(b));
    }
    out.back().lines.push_back(r.Text(5) + " \xC3\x97 " + std::to_string(r.Int(6)));
  }
  return out;
}

Result<std::vector<FinishedWork>> Pharmacy::Completed(const Ctx& ctx) {
  const Date today = timeutil::LocalDate(clock_.Now());
  const std::string from = store::SQLTime(timeutil::LocalMidnight(today));
  const std::string to = store::SQLTime(timeutil::LocalMidnight(today.Add(0, 0, 1)));
  auto on = db_->On(ctx);
  // One row per dispensed line of a pharmacy bill; a bill's lines are
  // handed over together. A line a work order was for is listed as that
  // order, below; what a casualty case's close took on its reception bill
  // was not handed over here.
  auto lines = on.Query(
      "SELECT i.id, i.number, v.token, p.name, p.age_years, p.sex, ii.description, d.qty, ds.name, "
      "d.dispensed_at, ps.name "
      "FROM dispenses d JOIN invoice_items ii ON ii.id = d.invoice_item_id "
      "JOIN invoices i ON i.id = ii.invoice_id JOIN patients p ON p.id = i.patient_id "
      "LEFT JOIN visits v ON v.id = i.visit_id JOIN staff ds ON ds.id = d.dispensed_by "
      "LEFT JOIN prescriptions rx ON rx.id = d.prescription_id LEFT JOIN staff ps ON ps.id = rx.prescribed_by "
      "WHERE d.dispensed_at >= ? AND d.dispensed_at < ? AND i.till = 'pharmacy' "
      "AND NOT EXISTS (SELECT 1 FROM orders o WHERE o.invoice_item_id = ii.id) ORDER BY i.id, ii.id, d.id",
      {from, to});
  if (!lines.ok()) return Error::Wrap(lines.error(), "reading today's dispenses");
  std::vector<FinishedWork> out;
  for (const store::Row& r : *lines) {
    if (out.empty() || out.back().invoice_id != r.Int(0)) {
      FinishedWork f;
      f.invoice_id = r.Int(0);
      f.notes = r.Text(1);
      f.token = r.OptText(2);
      f.patient_name = r.Text(3);
      f.age_sex = AgeAndSexWord(r.OptInt(4), r.Text(5));
      f.done_by = r.Text(8);
      out.push_back(std::move(f));
    }
    FinishedWork& f = out.back();
    if (!f.description.empty()) f.description += ", ";
    f.description += r.Text(6) + " \xC3\x97 " + std::to_string(r.Int(7));
    if (auto at = r.Instant(9); at && *at > f.done_at) f.done_at = *at;
    if (!f.doctor) f.doctor = r.OptText(10);
  }
  auto orders = on.Query(
      "SELECT o.id, v.token, p.name, p.age_years, p.sex, o.description, o.notes, s.name, cb.name, o.completed_at "
      "FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id "
      "LEFT JOIN staff s ON s.id = o.ordered_by LEFT JOIN staff cb ON cb.id = o.completed_by "
      "WHERE o.kind = 'pharmacy' AND o.status = 'completed' AND o.completed_at >= ? AND o.completed_at < ?",
      {from, to});
  if (!orders.ok()) return Error::Wrap(orders.error(), "reading today's completed pharmacy work");
  for (const store::Row& r : *orders) {
    FinishedWork f;
    f.order_id = r.Int(0);
    f.token = r.OptText(1);
    f.patient_name = r.Text(2);
    f.age_sex = AgeAndSexWord(r.OptInt(3), r.Text(4));
    f.description = r.Text(5);
    f.notes = r.Text(6);
    f.doctor = r.OptText(7);
    f.done_by = r.Text(8);
    f.done_at = r.Instant(9).value_or(Time{});
    out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(), [](const FinishedWork& a, const FinishedWork& b) {
    if (a.done_at != b.done_at) return a.done_at > b.done_at;
    return a.invoice_id + a.order_id > b.invoice_id + b.order_id;
  });
  return out;
}

Error Pharmacy::HandOver(const Ctx& ctx, int64_t bill_id, const domain::Staff& staff) {
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    const Time now = clock_.Now();
    auto given = tx.Exec(
        "UPDATE dispenses SET dispensed_by = ?, dispensed_at = ? WHERE dispensed_by IS NULL "
        "AND invoice_item_id IN (SELECT ii.id FROM invoice_items ii JOIN invoices i ON i.id = ii.invoice_id "
        "WHERE i.id = ? AND i.status = 'paid')",
        {staff.id, store::SQLTime(now), bill_id});
    if (!given.ok()) return Error::Wrap(given.error(), "recording the hand-over");
    if (given->rows_affected == 0) return ErrNothingToHandOver;
    auto moved = tx.Exec(
        "UPDATE stock_movements SET created_by = ? WHERE created_by IS NULL AND reason = 'dispense' "
        "AND ref_type = 'invoice' AND ref_id = ?",
        {staff.id, bill_id});
    if (!moved.ok()) return Error::Wrap(moved.error(), "recording the hand-over");
    json::Writer w;
    w.BeginObject().Field("invoiceId", bill_id).EndObject();
    PublishAfterCommit(tx, hub_, realtime::topic::kPharmacy, "dispensed", w.Take());
    return Error();
  });
}

Clause PrescriptionQueueQuery(const Date& day) {
  // The lines listed are found first, and only they are then read whole
  // (their visit, patient, doctor, medicine and flags), so the day before's
  // visits and lines that are not listed cost an index search and a visit
  // row each and no more. The lines of the day's work, and those still to
  // be handed over of the day before's (not cancelled): each part reaches
  // its visits through the indexes DaysWork names and their lines by visit,
  // so the queue costs the lines it lists and the two days' visits, never
  // the clinic's history. A line in both parts is listed once (its rows
  // are alike).
  const Clause work = DaysWork(day);
  const Clause before = DaysWork(day.Add(0, 0, -1));
  // Whether a line was handed over, and whether it is held on an unpaid
  // bill, asked of each line by its own index (a scalar question:
  // PostgreSQL may answer an EXISTS by reading or hashing every line and
  // dispense of the clinic). The day before's part keeps only the lines
  // without a dispense, so its flag is 0 without asking again.
  const std::string handed = "(SELECT 1 FROM dispenses d WHERE d.prescription_id = p.id LIMIT 1)";
  // A drug matches the medicine of its name (NamedMedicine), asked once of
  // each line listed by the name's index, and its MRP is then asked by the
  // medicine's id: both scalar questions, since PostgreSQL answers a join
  // on either by hashing the whole catalogue.
  const std::string lines = "SELECT p.id AS line_id, " + NamedMedicine("p.drug") + " AS medicine_id, ";
  const std::string from = " FROM visits v JOIN prescriptions p ON p.visit_id = v.id WHERE ";
  Clause query{
      "SELECT p.id, v.id, v.patient_id, v.token, pt.name, s.name, p.drug, p.dose, p.frequency, p.days, "
      "q.medicine_id, COALESCE((SELECT m.mrp_paise FROM medicines m WHERE m.id = q.medicine_id), 0), q.dispensed, "
      "CASE WHEN (SELECT 1 FROM dispense_holds h JOIN invoice_items ii ON ii.id = h.invoice_item_id "
      "JOIN invoices i ON i.id = ii.invoice_id WHERE h.prescription_id = p.id "
      "AND i.status IN ('pending_payment', 'due') LIMIT 1) IS NULL THEN 0 ELSE 1 END, v.token_date "
      "FROM (" +
          lines + "CASE WHEN " + handed + " IS NULL THEN 0 ELSE 1 END AS dispensed" + from + work.sql +
          " UNION " + lines + "0" + from + before.sql + " AND v.status <> 'cancelled' AND " + handed +
          " IS NULL) q "
          "JOIN prescriptions p ON p.id = q.line_id JOIN visits v ON v.id = p.visit_id "
          "JOIN patients pt ON pt.id = v.patient_id LEFT JOIN staff s ON s.id = p.prescribed_by "
          "ORDER BY v.arrived_at, v.id, p.sort_order, p.id",
      work.args};
  query.args.insert(query.args.end(), before.args.begin(), before.args.end());
  return query;
}

Result<std::vector<PrescriptionRow>> Pharmacy::PrescriptionQueue(const Ctx& ctx) {
  const Date local = timeutil::LocalDate(clock_.Now());
  const std::string today = local.String();
  const Clause query = PrescriptionQueueQuery(local);
  auto rows = db_->Query(ctx, query.sql, query.args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the prescription queue");
  return store::Collect(*rows, [&today](const store::Row& r) {
    PrescriptionRow p;
    p.prescription_id = r.Int(0);
    p.visit_id = r.Int(1);
    p.patient_id = r.Int(2);
    p.token = r.OptText(3);
    p.patient_name = r.Text(4);
    p.doctor = r.OptText(5);
    p.drug = r.Text(6);
    p.dose = r.Text(7);
    p.frequency = r.Text(8);
    p.days = r.OptInt(9);
    p.matched_medicine_id = r.OptInt(10);
    p.mrp_paise = r.Int(11);
    p.dispensed = r.Bool(12);
    p.billed = r.Bool(13);
    if (std::string day = r.Text(14); day != today) p.token_date = std::move(day);
    return p;
  });
}

}  // namespace corv::service
