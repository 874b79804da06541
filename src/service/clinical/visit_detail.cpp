// One visit as staff read it (Reads::Visit) and its wire form.
#include "service/clinical/visit_detail.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "service/billing/reads.h"
#include "service/clinical/result_values.h"
#include "service/common/errors.h"
#include "store/collect.h"

namespace corv::service {

void VitalsRow::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .OptInt("systolic", systolic)
      .OptInt("diastolic", diastolic)
      .OptInt("pulse", pulse)
      .OptInt("spo2", spo2)
      .OptDouble("tempF", temp_f)
      .OptDouble("weightKg", weight_kg)
      .OptDouble("heightCm", height_cm)
      .OptDouble("headCircumferenceCm", head_circumference_cm)
      .EndObject();
}

void ConsultationRow::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("complaint", complaint)
      .Field("examination", examination)
      .Field("diagnosis", diagnosis)
      .Field("icdCode", icd_code)
      .Field("advice", advice)
      .Field("reviewOn", review_on)
      .Field("referTo", refer_to)
      .EndObject();
}

namespace {

// Works for any row type with a const WriteJSON of its own. The key and brackets are written
// outside the loop, so an empty vector still gives its key and an empty array.
template <class T>
void WriteVisitList(json::Writer& w, std::string_view key, const std::vector<T>& items) {
  w.Key(key).BeginArray();
  for (const auto& i : items) i.WriteJSON(w);
  w.EndArray();
}

}  // namespace

// Calls on the writer run in the order the keys appear on the wire. Token and vitals are guarded,
// so their keys drop out when unset; the consultation is written even when nobody has filled one
// in.
void VisitDetail::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("visitId", visit_id).Key("patient");
  patient.WriteJSON(w);
  if (token) w.Field("token", *token);
  w.Field("kind", kind)
      .Field("reason", reason)
      .Field("status", status)
      .Field("lastVisit", last_visit)
      .Field("visitCount", visit_count);
  if (vitals) {
    w.Key("vitals");
    vitals->WriteJSON(w);
  }
  w.Key("consultation");
  consultation.WriteJSON(w);
  WriteVisitList(w, "prescription", prescription);
  WriteVisitList(w, "advised", advised);
  WriteVisitList(w, "orders", orders);
  WriteVisitList(w, "recentResults", recent_results);
  WriteVisitList(w, "problems", problems);
  WriteVisitList(w, "medicines", medicines);
  w.EndObject();
}

// The first query decides whether there is a visit at all, and its patient id drives the later
// reads across the patient's history. After it, failures split two ways: the side panels keep
// their defaults, while a list that cannot be read fails the whole call.
Result<VisitDetail> Reads::Visit(const Ctx& ctx, int64_t visit_id) {
  auto on = db_->On(ctx);
  auto row = on.QueryRow(
      "SELECT v.id, v.token, v.kind, v.reason, v.status, p.id, p.code, p.name, p.phone, p.age_years, p.sex, "
      "p.blood_group, p.allergies, p.conditions, p.created_at "
      "FROM visits v JOIN patients p ON p.id = v.patient_id WHERE v.id = ?",
      {visit_id});
  // The inner join means a visit whose patient row is gone is reported as not found too.
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return NotFound("visit " + std::to_string(visit_id));
    return Error::Wrap(row.error(), "reading the visit");
  }
  VisitDetail d;
  d.visit_id = row->Int(0);
  d.token = row->OptText(1);
  d.kind = row->Text(2);
  d.reason = row->Text(3);
  d.status = row->Text(4);
  // An alias into the result: later queries bind p.id, and the result summaries copy p.name, so it
  // must be filled before them.
  domain::Patient& p = d.patient;
  p.id = row->Int(5);
  p.code = row->Text(6);
  p.name = row->Text(7);
  p.phone = row->Text(8);
  // A null age leaves the field at its default instead of storing a false 0.
  if (auto age = row->OptInt(9)) p.age_years = static_cast<int>(*age);
  p.sex = row->Text(10);
  p.blood_group = row->Text(11);
  p.allergies = row->Text(12);
  p.conditions = row->Text(13);
  p.created_at = row->Instant(14).value_or(Time{});

  // The counts, vitals and consultation are side panels: the visit opens
  // without them when they cannot be read.
  if (auto counts = on.QueryRow(
          "SELECT (SELECT COUNT(*) FROM visits WHERE patient_id = ?), "
          "(SELECT MAX(token_date) FROM visits WHERE patient_id = ? AND id <> ?)",
          {p.id, p.id, visit_id});
      counts.ok()) {
    // The count takes in this visit, the latest day leaves it out. With visits on 3 and 9 May,
    // opening that of 9 May gives 2 and 3 May; opening that of 3 May gives 2 and 9 May, so the day
    // may be later than the visit shown.
    d.visit_count = counts->Int(0);
    d.last_visit = counts->Text(1);
  }
  // RecordVitals inserts a new row for each reading and updates none, so the highest id is the
  // latest reading.
  if (auto v = on.QueryRow(
          "SELECT bp_systolic, bp_diastolic, pulse, spo2, temp_f, weight_kg, height_cm, head_circumference_cm "
          "FROM vitals WHERE visit_id = ? ORDER BY id DESC LIMIT 1",
          {visit_id});
      v.ok()) {
    // Filled by position: the SELECT, these indexes and the order of the fields in VitalsRow must
    // change together. The same holds for ConsultationRow below.
    d.vitals = VitalsRow{v->OptInt(0),    v->OptInt(1),    v->OptInt(2),    v->OptInt(3),
                         v->OptDouble(4), v->OptDouble(5), v->OptDouble(6), v->OptDouble(7)};
  }
  if (auto c = on.QueryRow(
          "SELECT complaint, examination, diagnosis, icd_code, advice, review_on, refer_to "
          "FROM consultations WHERE visit_id = ? ORDER BY id LIMIT 1",
          {visit_id});
      c.ok()) {
    d.consultation = ConsultationRow{c->Text(0), c->Text(1), c->Text(2), c->Text(3),
                                     c->Text(4), c->Text(5), c->OptInt(6).value_or(0)};
  }

  auto rx = on.Query(
      "SELECT drug, dose, frequency, days, instructions FROM prescriptions WHERE visit_id = ? "
      "ORDER BY sort_order, id",
      {visit_id});
  // An error from here on is returned, since an empty list would read as nothing prescribed.
  if (!rx.ok()) return Error::Wrap(rx.error(), "reading the prescription");
  d.prescription = store::Collect(*rx, [](const store::Row& r) {
    return PrescriptionLine{r.Text(0), r.Text(1), r.Text(2), r.OptInt(3).value_or(0), r.Text(4)};
  });

  auto advised = on.Query("SELECT rate_item_id, text FROM advised_outside WHERE visit_id = ? ORDER BY id",
                          {visit_id});
  if (!advised.ok()) return Error::Wrap(advised.error(), "reading outside advice");
  // A null rate item id becomes 0, so 0 stands for advice not tied to a rate item.
  d.advised = store::Collect(
      *advised, [](const store::Row& r) { return AdvisedLine{r.OptInt(0).value_or(0), r.Text(1)}; });

  auto orders = on.Query(
      "SELECT id, visit_id, description, status, ordered_at FROM orders WHERE visit_id = ? ORDER BY id",
      {visit_id});
  if (!orders.ok()) return Error::Wrap(orders.error(), "reading orders");
  d.orders = store::Collect(*orders, [](const store::Row& r) {
    QueueItem q;
    q.order_id = r.Int(0);
    q.visit_id = r.Int(1);
    q.description = r.Text(2);
    q.status = r.Text(3);
    q.ordered_at = TimeText(r, 4);
    return q;
  });

  // Lab orders from all the patient's visits, this one included. An order that is not completed
  // still counts once it has a report file, so its completed_at may be null.
  auto recent = on.Query(
      "SELECT o.id, o.visit_id, o.description, v.token_date, "
      "(SELECT COUNT(*) FROM lab_report_files f WHERE f.order_id = o.id), o.completed_at "
      "FROM visits v CROSS JOIN orders o "  // through the patient's visits, not every lab order
      "WHERE o.visit_id = v.id AND v.patient_id = ? AND o.kind = 'lab' "
      " AND (o.status = 'completed' OR EXISTS (SELECT 1 FROM lab_report_files f WHERE f.order_id = o.id)) "
      "ORDER BY o.completed_at DESC LIMIT ?",
      {p.id, kRecentResultsMax});
  if (!recent.ok()) return Error::Wrap(recent.error(), "reading recent results");
  d.recent_results = store::Collect(*recent, [&p](const store::Row& r) {
    ResultSummary s;
    s.order_id = r.Int(0);
    s.visit_id = r.Int(1);
    s.patient_id = p.id;
    s.patient_name = p.name;
    s.test = r.Text(2);
    // This holds the day of the visit (token_date), not the moment the order was completed. That
    // moment is column 5 and serves only for sorting, through done_at.
    s.completed_at = r.Text(3);
    s.report_count = r.Int(4);
    s.has_report = s.report_count > 0;
    return s;
  });
  // When each result came back, to place the read studies among them.
  std::vector<std::string> done_at;
  // The merge pairs done_at[i] with recent_results[i], so both must keep the row order of this
  // query; filtering one of them alone would give results the wrong times.
  for (const store::Row& r : *recent) done_at.push_back(TimeText(r, 5));
  std::vector<int64_t> ids;
  for (const auto& s : d.recent_results) ids.push_back(s.order_id);
  auto values = ValueSummaries(on, ids);
  if (!values.ok()) return Error::Wrap(values.error(), "reading recent results");
  auto flags = ResultFlags(on, ids);
  if (!flags.ok()) return Error::Wrap(flags.error(), "reading recent results");
  // Summaries and flags are looked up by order id, so this has to come before the studies join the
  // list with an order id of 0.
  for (auto& s : d.recent_results) {
    s.summary = (*values)[s.order_id];
    s.flag = (*flags)[s.order_id];
  }

  // The patient's read studies join the lab results, newest first: a study
  // carries its own id and an order id of 0.
  auto studies = on.Query(
      "SELECT rs.id, rs.visit_id, rs.description, v.token_date, rs.status, rs.impression, "
      "(SELECT COUNT(*) FROM radiology_files f WHERE f.study_id = rs.id), "
      "COALESCE(rs.reported_at, rs.taken_at, rs.created_at) AS done_at "
      "FROM radiology_studies rs JOIN visits v ON v.id = rs.visit_id "
      "WHERE rs.patient_id = ? AND rs.status IN ('reported', 'done') "
      "ORDER BY done_at DESC, rs.id DESC LIMIT ?",
      {p.id, kRecentResultsMax});
  if (!studies.ok()) return Error::Wrap(studies.error(), "reading recent results");
  // Each entry carries its time as text beside the summary. The sort compares these texts, so it
  // relies on TimeText giving a form whose text order is also time order.
  std::vector<std::pair<std::string, ResultSummary>> merged;
  // The summaries are moved out, leaving recent_results with emptied entries until it is cleared
  // and refilled below.
  for (size_t i = 0; i < d.recent_results.size(); ++i)
    merged.emplace_back(done_at[i], std::move(d.recent_results[i]));
  for (const store::Row& r : *studies) {
    ResultSummary s;
    s.study_id = r.Int(0);
    s.visit_id = r.Int(1);
    s.patient_id = p.id;
    s.patient_name = p.name;
    s.test = r.Text(2);
    s.completed_at = r.Text(3);
    SetStudyOutcome(s, r.Text(4), r.Text(5), r.Int(6));
    merged.emplace_back(TimeText(r, 7), std::move(s));
  }
  // Lab results first among equal times; a result without a time last.
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Each query gives at most 5 rows, so up to 10 can meet here: 4 lab results and 3 studies make
  // 7, of which the first 5 after sorting stay.
  if (merged.size() > static_cast<size_t>(kRecentResultsMax)) merged.resize(kRecentResultsMax);
  d.recent_results.clear();
  for (auto& [when, s] : merged) d.recent_results.push_back(std::move(s));

  // Earlier visits only: what this visit's own consultation wrote is on the form.
  CORV_ASSIGN_OR_RETURN(d.problems, Problems(on, p.id, visit_id));
  // As with the problems above, a failure leaves Visit with the error; neither is treated as a
  // side panel.
  CORV_ASSIGN_OR_RETURN(d.medicines, PastMedicines(on, p.id, visit_id));
  return d;
}

}  // namespace corv::service
