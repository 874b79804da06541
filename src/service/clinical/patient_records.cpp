// The patient directory and a patient's record (Reads::Directory,
// Reads::Patient), the recurring diagnoses and past medicines that the
// record and the visit view share, and their wire forms.
#include <algorithm>
#include <unordered_map>

#include "base/json.h"
#include "base/text.h"
#include "service/billing/reads.h"
#include "service/clinical/result_values.h"
#include "service/common/age_sex.h"
#include "service/common/errors.h"
#include "service/reception/reception.h"
#include "store/collect.h"

namespace corv::service {

void DirectoryRow::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("code", code)
      .Field("name", name)
      .Field("phone", phone)
      .Field("ageSex", age_sex)
      .Field("lastVisit", last_visit)
      .Field("doctor", doctor)
      .Field("duesPaise", dues.value())
      .EndObject();
}

void TimelineEntry::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("kind", kind)
      .Field("when", when)
      .Field("title", title)
      .Field("detail", detail)
      .OptString("flag", flag)
      .Field("visitId", visit_id)
      .OptInt("orderId", order_id)
      .OptInt("invoiceId", invoice_id)
      .Field("hasReport", report_count > 0)
      .Field("reportCount", report_count)
      .OptInt("studyId", study_id)
      .EndObject();
}

void ProblemLine::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("diagnosis", diagnosis)
      .Field("times", times)
      .Field("firstSeen", first_seen)
      .Field("lastSeen", last_seen)
      .EndObject();
}

void MedicineLine::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("drug", drug)
      .Field("times", times)
      .Field("lastGiven", last_given)
      .Field("lastDose", last_dose)
      .Field("lastBy", last_by)
      .Field("instructions", instructions)
      .EndObject();
}

void TrendPoint::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("when", when).Field("value", value).Field("flag", flag).EndObject();
}

void PatientRecord::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("patient");
  patient.WriteJSON(w);
  w.Field("visits", visits)
      .Field("lifetimeBilledPaise", lifetime.value())
      .Field("duesPaise", dues.value())
      .Key("timeline");
  if (timeline.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : timeline) e.WriteJSON(w);
    w.EndArray();
  }
  w.Key("problems").BeginArray();
  for (const auto& p : problems) p.WriteJSON(w);
  w.EndArray().Key("medicines").BeginArray();
  for (const auto& m : medicines) m.WriteJSON(w);
  w.EndArray().Key("trends").BeginObject();
  for (const auto& [analyte, points] : trends) {
    w.Key(analyte).BeginArray();
    for (const auto& p : points) p.WriteJSON(w);
    w.EndArray();
  }
  w.EndObject().EndObject();
}

std::string DoseLine(std::string_view dose, std::string_view frequency, std::optional<int64_t> days) {
  std::vector<std::string> parts;
  if (auto d = text::TrimSpace(dose); !d.empty()) parts.push_back(d);
  if (auto f = text::TrimSpace(frequency); !f.empty()) parts.push_back(f);
  if (days && *days > 0) parts.push_back(std::to_string(*days) + " days");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " \u00b7 ") + p;
  return out;
}

Result<std::vector<DirectoryRow>> Reads::Directory(const Ctx& ctx, const DirectoryQuery& q) {
  const std::string search = text::TrimSpace(q.search);
  const int64_t limit = q.limit >= 1 && q.limit <= kDirectoryMaxLimit ? q.limit : kDirectoryDefaultLimit;
  std::string where = "1 = 1";
  store::Args args;
  if (!search.empty()) {
    const std::string pattern = "%" + search + "%";
    where += " AND (p.name LIKE ? OR p.phone LIKE ? OR p.code LIKE ?)";
    args = {pattern, pattern, pattern};
  }
  if (q.filter == "dues") {
    where +=
        " AND EXISTS (SELECT 1 FROM invoices i WHERE i.patient_id = p.id AND i.status IN ('pending_payment', "
        "'due'))";
  } else if (q.filter == "today") {
    where += " AND EXISTS (SELECT 1 FROM visits v WHERE v.patient_id = p.id AND v.token_date = ?)";
    args.emplace_back(timeutil::LocalDate(clock_.Now()).String());
  }
  args.emplace_back(limit);
  auto rows = db_->Query(
      ctx,
      "SELECT p.id, p.code, p.name, p.phone, p.age_years, p.sex, "
      "(SELECT MAX(v.token_date) FROM visits v WHERE v.patient_id = p.id), "
      "(SELECT s.name FROM staff s WHERE s.id = "
      " (SELECT v.doctor_id FROM visits v WHERE v.patient_id = p.id ORDER BY v.id DESC LIMIT 1)), "
      "(SELECT CAST(COALESCE(SUM(i.total_paise), 0) AS BIGINT) FROM invoices i "
      " WHERE i.patient_id = p.id AND i.status IN ('pending_payment', 'due')) "
      "FROM patients p WHERE " +
          where + " ORDER BY p.id DESC LIMIT ?",
      args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "searching patients");
  return store::Collect(*rows, [](const store::Row& r) {
    DirectoryRow d;
    d.id = r.Int(0);
    d.code = r.Text(1);
    d.name = r.Text(2);
    d.phone = r.Text(3);
    d.age_sex = AgeAndSexWord(r.OptInt(4), r.Text(5));
    d.last_visit = r.Text(6);
    d.doctor = r.Text(7);
    d.dues = domain::Paise(r.Int(8));
    return d;
  });
}

namespace {

// The five kinds of the timeline as one query: every entry's visit day,
// title, detail, flag, ids and file count; a lab entry's detail and flag
// (from its values) are filled afterwards, for the entries kept only. Orders are
// reached through the patient's visits (CROSS JOIN keeps SQLite from
// walking every order of the kind instead).
constexpr char kTimelineQuery[] =
    "SELECT 'consultation' AS kind, v.token_date AS day, COALESCE(s.name, 'Consultation') AS title, "
    " c.diagnosis AS detail, '' AS flag, v.id AS visit_id, 0 AS order_id, 0 AS invoice_id, "
    " 0 AS report_count, 0 AS study_id "
    "FROM consultations c JOIN visits v ON v.id = c.visit_id LEFT JOIN staff s ON s.id = c.doctor_id "
    "WHERE v.patient_id = ? "
    "UNION ALL "
    "SELECT 'lab', v.token_date, o.description, '', '', "
    " v.id, o.id, 0, (SELECT COUNT(*) FROM lab_report_files f WHERE f.order_id = o.id), 0 "
    "FROM visits v CROSS JOIN orders o "
    "WHERE o.visit_id = v.id AND v.patient_id = ? AND o.kind = 'lab' "
    " AND (o.status = 'completed' OR EXISTS (SELECT 1 FROM lab_report_files f WHERE f.order_id = o.id)) "
    "UNION ALL "
    "SELECT 'procedure', v.token_date, o.description, o.notes, '', v.id, o.id, 0, 0, 0 "
    "FROM visits v CROSS JOIN orders o "
    "WHERE o.visit_id = v.id AND v.patient_id = ? AND o.kind = 'procedure' AND o.status = 'completed' "
    "UNION ALL "
    "SELECT 'bill', v.token_date, i.number, CAST(i.total_paise AS TEXT), i.status, v.id, 0, i.id, 0, 0 "
    "FROM invoices i JOIN visits v ON v.id = i.visit_id WHERE i.patient_id = ? "
    "UNION ALL "
    "SELECT 'radiology', v.token_date, r.description, "
    " CASE WHEN r.status = 'reported' THEN r.impression ELSE 'Read by the ordering doctor' END, r.status, "
    " v.id, 0, 0, (SELECT COUNT(*) FROM radiology_files f WHERE f.study_id = r.id), r.id "
    "FROM radiology_studies r JOIN visits v ON v.id = r.visit_id "
    "WHERE r.patient_id = ? AND r.status IN ('reported', 'done') "
    "ORDER BY 2 DESC, 6 DESC LIMIT ?";

Result<std::vector<TimelineEntry>> ReadTimeline(store::Runner& on, int64_t patient_id) {
  auto rows = on.Query(kTimelineQuery, {patient_id, patient_id, patient_id, patient_id, patient_id,
                                        static_cast<int64_t>(kTimelineMax)});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the timeline");
  std::vector<TimelineEntry> out = store::Collect(*rows, [](const store::Row& r) {
    TimelineEntry e;
    e.kind = r.Text(0);
    e.when = r.Text(1);
    e.title = r.Text(2);
    e.detail = r.Text(3);
    e.flag = r.Text(4);
    e.visit_id = r.Int(5);
    e.order_id = r.Int(6);
    e.invoice_id = r.Int(7);
    e.report_count = r.Int(8);
    e.study_id = r.Int(9);
    return e;
  });
  std::vector<int64_t> labs;
  for (const auto& e : out) {
    if (e.kind == "lab") labs.push_back(e.order_id);
  }
  auto values = ValueSummaries(on, labs);
  if (!values.ok()) return Error::Wrap(values.error(), "reading a timeline entry");
  auto flags = FirstFlags(on, labs);
  if (!flags.ok()) return Error::Wrap(flags.error(), "reading a timeline entry");
  for (auto& e : out) {
    if (e.kind != "lab") continue;
    e.detail = (*values)[e.order_id];
    e.flag = (*flags)[e.order_id];
  }
  return out;
}

Result<std::map<std::string, std::vector<TrendPoint>>> ReadTrends(store::Runner& on, int64_t patient_id) {
  auto rows = on.Query(
      "SELECT lv.analyte, v.token_date, lv.value_num, lv.flag FROM lab_result_values lv "
      "JOIN lab_results lr ON lr.id = lv.lab_result_id JOIN orders o ON o.id = lr.order_id "
      "JOIN visits v ON v.id = o.visit_id "
      "WHERE v.patient_id = ? AND lv.value_num IS NOT NULL ORDER BY v.token_date, lv.id",
      {patient_id});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading trends");
  std::map<std::string, std::vector<TrendPoint>> out;
  for (const store::Row& r : *rows) {
    out[r.Text(0)].push_back(TrendPoint{r.Text(1), r.Double(2), r.Text(3)});
  }
  return out;
}

}  // namespace

Result<PatientRecord> Reads::Patient(const Ctx& ctx, int64_t patient_id) {
  auto on = db_->On(ctx);
  PatientRecord rec;
  auto patient =
      on.QueryRow(std::string("SELECT ") + Reception::kPatientColumns + " FROM " + Reception::kPatientFrom +
                      " WHERE p.id = ?",
                  {patient_id});
  if (!patient.ok()) {
    if (patient.error().Is(store::ErrNoRows)) return NotFound("patient " + std::to_string(patient_id));
    return Error::Wrap(patient.error(), "looking up a patient");
  }
  rec.patient = Reception::ScanPatient(*patient);

  auto totals = on.QueryRow(
      "SELECT (SELECT COUNT(*) FROM visits WHERE patient_id = ?), "
      "(SELECT CAST(COALESCE(SUM(total_paise), 0) AS BIGINT) FROM invoices WHERE patient_id = ? AND status = "
      "'paid'), "
      "(SELECT CAST(COALESCE(SUM(total_paise), 0) AS BIGINT) FROM invoices WHERE patient_id = ? "
      " AND status IN ('pending_payment', 'due'))",
      {patient_id, patient_id, patient_id});
  if (!totals.ok()) return Error::Wrap(totals.error(), "reading patient totals");
  rec.visits = totals->Int(0);
  rec.lifetime = domain::Paise(totals->Int(1));
  rec.dues = domain::Paise(totals->Int(2));

  CORV_ASSIGN_OR_RETURN(rec.timeline, ReadTimeline(on, patient_id));
  CORV_ASSIGN_OR_RETURN(rec.problems, Problems(on, patient_id));
  CORV_ASSIGN_OR_RETURN(rec.medicines, PastMedicines(on, patient_id));
  CORV_ASSIGN_OR_RETURN(rec.trends, ReadTrends(on, patient_id));
  return rec;
}

Result<std::vector<ProblemLine>> Reads::Problems(store::Runner& on, int64_t patient_id) {
  auto rows = on.Query(
      "SELECT c.diagnosis, v.token_date FROM consultations c JOIN visits v ON v.id = c.visit_id "
      "WHERE v.patient_id = ? AND TRIM(c.diagnosis) <> '' ORDER BY v.token_date DESC, c.id DESC LIMIT ?",
      {patient_id, kHistoryRowsMax});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading past diagnoses");
  std::vector<ProblemLine> out;
  std::unordered_map<std::string, size_t> seen;
  for (const store::Row& r : *rows) {
    std::string diagnosis = text::TrimSpace(r.Text(0));
    const std::string day = r.Text(1);
    auto [it, added] = seen.try_emplace(text::ToLower(diagnosis), out.size());
    if (added) {
      out.push_back(ProblemLine{std::move(diagnosis), 1, day, day});
    } else {
      ProblemLine& p = out[it->second];
      ++p.times;
      p.first_seen = day;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ProblemLine& a, const ProblemLine& b) {
    if (a.times != b.times) return a.times > b.times;
    return a.last_seen > b.last_seen;
  });
  if (out.size() > kProblemsMax) out.resize(kProblemsMax);
  return out;
}

Result<std::vector<MedicineLine>> Reads::PastMedicines(store::Runner& on, int64_t patient_id) {
  auto rows = on.Query(
      "SELECT rx.drug, v.token_date, rx.dose, rx.frequency, rx.days, COALESCE(s.name, ''), "
      "COALESCE(rx.instructions, '') FROM prescriptions rx JOIN visits v ON v.id = rx.visit_id "
      "LEFT JOIN staff s ON s.id = rx.prescribed_by "
      "WHERE v.patient_id = ? AND TRIM(rx.drug) <> '' ORDER BY v.token_date DESC, rx.id DESC LIMIT ?",
      {patient_id, kHistoryRowsMax});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading past medicines");
  std::vector<MedicineLine> out;
  std::unordered_map<std::string, size_t> seen;
  for (const store::Row& r : *rows) {
    std::string drug = text::TrimSpace(r.Text(0));
    auto [it, added] = seen.try_emplace(text::ToLower(drug), out.size());
    if (!added) {
      ++out[it->second].times;
      continue;
    }
    out.push_back(MedicineLine{std::move(drug), 1, r.Text(1), DoseLine(r.Text(2), r.Text(3), r.OptInt(4)),
                               r.Text(5), r.Text(6)});
  }
  if (out.size() > kMedicinesMax) out.resize(kMedicinesMax);
  return out;
}

}  // namespace corv::service
