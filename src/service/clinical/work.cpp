// The benches' work: the queue of paid orders, starting one, and entering
// its result.
#include "base/json.h"
#include "base/text.h"
#include "domain/docnumber.h"
#include "realtime/hub.h"
#include "service/clinical/clinical.h"
#include "service/clinical/result_values.h"
#include "service/common/age_sex.h"
#include "service/common/errors.h"
#include "service/common/publish.h"
#include "store/collect.h"
#include "store/settings.h"

namespace corv::service {

// RecordResult returns this before it writes anything, when a value is past its limit, no one is
// named as told and no earlier call is on record.
const Error ErrPanicNotTold =
    Error::Sentinel(ErrorKind::kInvalid, "a value is past its panic limit \xE2\x80\x94 record who was told before releasing it");

namespace {
// Wraps the sentence that says why a value's panic limits were refused.
const Error ErrBadPanicLimits = Error::Sentinel(ErrorKind::kInvalid, "those panic limits cannot be read");
}  // namespace

const Error ErrPharmacyOrderHandedOver =
    Error::Sentinel(ErrorKind::kConflict,
                    "a pharmacy order is done by handing it over at the pharmacy, where it leaves the shelf");

// Only the stored text "1" turns signing on; any other text, or a setting that cannot be read,
// counts as off.
bool PathologistSignOff(store::Runner& on) {
  auto s = store::ReadSettings(on, {kPathologistSignOffKey});
  return s.ok() && s->Get(kPathologistSignOffKey) == "1";
}

// An order tied to a sample appears only once that sample is received; one without a sample
// appears at once. An order whose lab result has verified_at set is left out even while
// in_progress, which is the state RecordResult leaves when a signature is awaited. The left joins
// keep orders that have no ordering staff, rate item or sample.
Result<std::vector<QueueItem>> Clinical::Queue(const Ctx& ctx, std::string_view kind) {
  auto rows = db_->Query(
      ctx,
      "SELECT o.id, o.visit_id, v.token, p.name, p.age_years, p.sex, p.allergies, o.description, s.name, "
      "o.status, o.ordered_at, o.notes, COALESCE(ri.result_type, 'none'), ri.unit, ri.ref_low, ri.ref_high, "
      "(SELECT COUNT(*) FROM lab_report_files f WHERE f.order_id = o.id), ls.number, v.token_date "
      "FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id "
      "LEFT JOIN staff s ON s.id = o.ordered_by LEFT JOIN rate_items ri ON ri.id = o.rate_item_id "
      "LEFT JOIN lab_samples ls ON ls.id = o.sample_id "
      "WHERE o.kind = ? AND o.status IN ('in_queue', 'in_progress') "
      "AND (o.sample_id IS NULL OR ls.status = 'received') "
      "AND NOT EXISTS (SELECT 1 FROM lab_results lr WHERE lr.order_id = o.id AND lr.verified_at IS NOT NULL) "
      "ORDER BY o.released_at, o.id",
      {std::string(kind)});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the " + std::string(kind) + " queue");
  const std::string today = Today();
  return store::Collect(*rows, [&today](const store::Row& r) {
    QueueItem q;
    q.order_id = r.Int(0);
    q.visit_id = r.Int(1);
    q.token = r.OptText(2);
    q.patient_name = r.Text(3);
    q.age_sex = AgeAndSexWord(r.OptInt(4), r.Text(5));
    q.allergies = r.Text(6);
    q.description = r.Text(7);
    q.doctor = r.OptText(8);
    q.status = r.Text(9);
    q.ordered_at = TimeText(r, 10);
    q.notes = r.Text(11);
    q.result_type = r.Text(12);
    q.unit = r.Text(13);
    q.ref_low = r.OptDouble(14);
    q.ref_high = r.OptDouble(15);
    q.report_count = r.Int(16);
    q.sample_number = r.Text(17);
    // The day is set only for a visit of another day, so a filled token_date marks work carried
    // over.
    if (std::string day = r.Text(18); day != today) q.token_date = std::move(day);
    return q;
  });
}

// The status test sits inside the UPDATE, so of two people starting the same order only one
// changes a row; the other gets the not-found error.
Error Clinical::StartOrder(const Ctx& ctx, int64_t order_id, int64_t) {
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    auto up = tx.Exec(
        "UPDATE orders SET status = 'in_progress', started_at = ? WHERE id = ? AND status = 'in_queue'",
        {clock_.Now(), order_id});
    if (!up.ok()) return Error::Wrap(up.error(), "starting the order");
    // No row changed covers an unknown id as well as an order already started or finished.
    if (up->rows_affected == 0) return Detail(ErrNotFound, "that work is not waiting in a queue");
    auto row = tx.QueryRow("SELECT kind FROM orders WHERE id = ?", {order_id});
    // The order is started; without its kind there is no bench to tell.
    if (!row.ok()) return Error();
    PublishQueue(tx, row->Text(0), order_id, "order_started");
    return Error();
  });
}

// A kind other than procedure or pharmacy goes to the lab topic. The event carries just the order
// id, so a listener has to read the order again for anything more.
void Clinical::PublishQueue(store::Tx& tx, const std::string& kind, int64_t order_id, std::string event) {
  std::string_view topic = realtime::topic::kLab;
  if (kind == "procedure") topic = realtime::topic::kNurse;
  if (kind == "pharmacy") topic = realtime::topic::kPharmacy;
  json::Writer w;
  w.BeginObject().Field("orderId", order_id).EndObject();
  PublishAfterCommit(tx, hub_, topic, std::move(event), w.Take());
}

// The person who ordered is told only for lab work and only when ordered_by is a real id above 0.
// The bench's own queue is told for each kind.
void Clinical::ResultReady(store::Tx& tx, const OrderRef& o) {
  if (o.kind == "lab" && o.ordered_by > 0) {
    json::Writer w;
    w.BeginObject()
        .Field("orderId", o.id)
        .Field("visitId", o.visit_id)
        .Field("test", o.description)
        .EndObject();
    PublishAfterCommitTo(tx, hub_, o.ordered_by, realtime::topic::kResults, "result_ready", w.Take());
  }
  PublishQueue(tx, o.kind, o.id, "order_completed");
}

namespace {

// Stores the lab result row of the order (keeping the number of one made
// earlier) and replaces its values.
Error WriteLabResult(store::Tx& tx, int64_t order_id, int64_t staff_id, const ResultRequest& req, Time now) {
  // Both branches below must leave the row's id here, because the value rows hang on it.
  int64_t result_id = 0;
  auto found = tx.QueryRow("SELECT id FROM lab_results WHERE order_id = ?", {order_id});
  if (found.ok()) {
    result_id = found->Int(0);
    // Setting verified_at along with completed_at is what takes the order off Queue, even if its
    // status stays in_progress.
    auto up = tx.Exec(
        "UPDATE lab_results SET remarks = ?, entered_by = ?, completed_at = ?, verified_at = ? WHERE id = ?",
        {req.remarks, staff_id, now, now, result_id});
    if (!up.ok()) return Error::Wrap(up.error(), "updating the result");
    // Old values go before the new ones are written: entering 3 analytes and then 2 leaves 2 rows,
    // not 5.
    auto del = tx.Exec("DELETE FROM lab_result_values WHERE lab_result_id = ?", {result_id});
    if (!del.ok()) return Error::Wrap(del.error(), "updating the result");
  } else if (found.error().Is(store::ErrNoRows)) {
    // Only a missing row leads here, so an order draws its document number once and a later entry
    // keeps it.
    auto id = tx.InsertID(
        "INSERT INTO lab_results (order_id, number, remarks, entered_by, completed_at, verified_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {order_id, domain::DocumentNumber(domain::docprefix::kLabResult, now), req.remarks, staff_id, now, now});
    if (!id.ok()) return Error::Wrap(id.error(), "saving the result");
    result_id = *id;
  } else {
    return Error::Wrap(found.error(), "saving the result");
  }
  // A blank analyte keeps its place counted, so sort orders may have gaps.
  for (size_t i = 0; i < req.values.size(); ++i) {
    const ResultValue& v = req.values[i];
    // With analytes "Hb", "" and "WBC", two rows are stored, with sort orders 0 and 2.
    if (text::TrimSpace(v.analyte).empty()) continue;
    auto in = tx.Exec(
        "INSERT INTO lab_result_values (lab_result_id, analyte, value_num, value_text, unit, ref_low, ref_high, "
        "flag, sort_order, original) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {result_id, v.analyte, v.value, v.text, v.unit, v.ref_low, v.ref_high, FlagOf(v), static_cast<int64_t>(i),
         v.original});
    if (!in.ok()) return Error::Wrap(in.error(), "saving result value " + text::Quote(v.analyte));
  }
  return {};
}

}  // namespace

// Works in two stages. Everything that can refuse the entry by its content runs first and writes
// nothing; then one transaction writes the calls, the order's new state, the lab result and the
// events. The order may change between the two, so the UPDATE tests its status again.
Error Clinical::RecordResult(const Ctx& ctx, int64_t order_id, const domain::Staff& by, const ResultRequest& req) {
  auto on = db_->On(ctx);
  auto row = on.QueryRow(
      "SELECT o.kind, o.visit_id, o.ordered_by, o.description, ri.panic_low, ri.panic_high "
      "FROM orders o LEFT JOIN rate_items ri ON ri.id = o.rate_item_id WHERE o.id = ?",
      {order_id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return NotFound("order " + std::to_string(order_id));
    return Error::Wrap(row.error(), "reading the order");
  }
  // Filled by position, and not in the order of the SELECT: id, visit, ordering staff, kind,
  // description.
  const OrderRef order{order_id, row->Int(1), row->Int(2), row->Text(0), row->Text(3)};
  if (order.kind == "pharmacy") return ErrPharmacyOrderHandedOver;

  // Panic limits typed with a value are held to the rule that saves a
  // test's: a pair the wrong way round is refused, not read.
  for (const ResultValue& v : req.values) {
    // The reference range is left empty so that only the panic pair is judged.
    const domain::ResultBounds limits{std::nullopt, std::nullopt, v.panic_low, v.panic_high};
    if (std::string fault = limits.LimitsFault(text::TrimSpace(v.analyte) + "'s"); !fault.empty()) {
      return Error::Wrapped(std::move(fault), ErrBadPanicLimits);
    }
  }
  // A lone value without limits of its own takes its test's, when they are
  // a pair a value can be read against (the rate card judges a range
  // without limits at odds with each other alike).
  ResultRequest in = req;
  // One typed limit is enough to keep the test's pair out: a value sent with only a high limit
  // stays without a low one.
  if (in.values.size() == 1 && !in.values[0].panic_low && !in.values[0].panic_high) {
    const domain::ResultBounds own{std::nullopt, std::nullopt, row->OptDouble(4), row->OptDouble(5)};
    // Limits at fault on the rate item are passed over without an error, unlike typed ones, which
    // are refused above.
    if (own.LimitsFault("").empty()) {
      in.values[0].panic_low = own.panic_low;
      in.values[0].panic_high = own.panic_high;
    }
  }
  // A range sent the wrong way round is stored as it is read: in order.
  for (ResultValue& v : in.values) {
    // A range sent as 15 to 12 is stored as 12 to 15. This must come before WriteLabResult, which
    // stores the range and works out the flag from the same value.
    const domain::ResultBounds b = BoundsOf(v).InOrder();
    v.ref_low = b.ref_low;
    v.ref_high = b.ref_high;
  }
  // Points into in.values, so that vector must not grow or be replaced until the transaction below
  // is done. It is built after the test's own limits are filled in, or a lone value would be
  // missed.
  std::vector<const ResultValue*> past;
  for (const ResultValue& v : in.values) {
    if (PastPanicLimit(v)) past.push_back(&v);
  }
  const std::string told = text::TrimSpace(in.told);
  if (!past.empty() && told.empty()) {
    // A call recorded at an earlier entry of this order still counts.
    auto calls = on.QueryRow("SELECT COUNT(*) FROM critical_calls WHERE order_id = ?", {order_id});
    // A count that cannot be read refuses the entry just as a count of 0 does.
    if (!calls.ok() || calls->Int(0) == 0) return ErrPanicNotTold;
  }
  // Settled once before the transaction, so the status, the completion time and the events all
  // follow the same answer.
  const bool awaits_signature = order.kind == "lab" && PathologistSignOff(on);

  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // One moment is shared by the calls, the order and the lab result.
    const Time now = clock_.Now();
    if (!told.empty()) {
      // One call is recorded for each value past its limit, all with the same person told. A value
      // of 7.2 with unit "mmol/L" is kept as "7.2 mmol/L", and without a unit as "7.2", the trim
      // taking off the blank.
      for (const ResultValue* v : past) {
        auto call = tx.Exec(
            "INSERT INTO critical_calls (order_id, analyte, value, told_whom, told_by, told_at) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {order_id, v->analyte, text::TrimSpace(text::PlainDecimal(*v->value) + " " + v->unit), told, by.id,
             now});
        if (!call.ok()) return Error::Wrap(call.error(), "recording the call");
      }
    }
    // While a signature is awaited the order stays in_progress with no completion time, though
    // completed_by is already set. It therefore still matches this UPDATE and can be entered
    // again; a completed order cannot.
    auto up = tx.Exec(
        "UPDATE orders SET status = ?, completed_at = ?, completed_by = ?, notes = ? "
        "WHERE id = ? AND status IN ('in_queue', 'in_progress')",
        {awaits_signature ? "in_progress" : "completed", awaits_signature ? store::Value() : store::Value(now),
         by.id, in.notes, order_id});
    if (!up.ok()) return Error::Wrap(up.error(), "completing the order");
    if (up->rows_affected == 0) return Detail(ErrNotFound, "that work is not in a queue");
    // Comes after the row count check, so an order no longer in a queue gets no result. Other
    // kinds keep only the notes.
    if (order.kind == "lab") CORV_RETURN_IF_ERROR(WriteLabResult(tx, order_id, by.id, in, now));

    // Here the person who ordered gets no result_ready; the lab topic hears that a signature is
    // awaited and that the order has left the bench's queue.
    if (awaits_signature) {
      json::Writer w;
      w.BeginObject().Field("orderId", order_id).EndObject();
      PublishAfterCommit(tx, hub_, realtime::topic::kLab, "awaiting_signature", w.Take());
      PublishQueue(tx, order.kind, order_id, "order_verified");
    } else {
      ResultReady(tx, order);
    }
    return Error();
  });
}

}  // namespace corv::service
