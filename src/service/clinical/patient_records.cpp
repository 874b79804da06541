// The patient directory and a patient's record (Reads::Directory,
// Reads::Patient), the recurring diagnoses and past medicines that the
// record and the visit view share, and their wire forms.
#include <algorithm>
#include <unordered_map>

#include "base/json.h"
#include "base/text.h"
#include "domain/records/patient.h"
#include "service/billing/reads.h"
#include "service/clinical/result_values.h"
#include "service/common/age_sex.h"
#include "service/common/errors.h"
#include "service/reception/reception.h"
#include "service/system/access.h"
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
  w.BeginObject().Field("when", when).Field("value", value).OptString("flag", flag).EndObject();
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
  // The counter sales' record is nobody's: it is not listed.
  std::string where = "p.code <> ?";
  store::Args args{std::string(domain::kCounterPatientCode)};
  if (!search.empty()) {
    const std::string pattern = "%" + search + "%";
    where += " AND (p.name LIKE ? OR p.phone LIKE ? OR p.code LIKE ?)";
    args.insert(args.end(), {pattern, pattern, pattern});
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

// Recurring diagnoses from consultation rows given newest first: grouped by
// the trimmed text in lower case, most frequent first (then the latest
// seen), at most 12.
class ProblemTally {
 public:
  void Add(std::string_view diagnosis_as_written, const std::string& day) {
    std::string diagnosis = text::TrimSpace(diagnosis_as_written);
    auto [it, added] = seen_.try_emplace(text::ToLower(diagnosis), out_.size());
    if (added) {
      out_.push_back(ProblemLine{std::move(diagnosis), 1, day, day});
    } else {
      ProblemLine& p = out_[it->second];
      ++p.times;
      p.first_seen = day;
    }
  }
  std::vector<ProblemLine> Done() && {
    std::stable_sort(out_.begin(), out_.end(), [](const ProblemLine& a, const ProblemLine& b) {
      if (a.times != b.times) return a.times > b.times;
      return a.last_seen > b.last_seen;
    });
    if (out_.size() > kProblemsMax) out_.resize(kProblemsMax);
    return std::move(out_);
  }

 private:
  std::vector<ProblemLine> out_;
  std::unordered_map<std::string, size_t> seen_;
};

// Past medicines from prescription rows given newest first: the first row
// of each drug (trimmed, lower case) makes its line, later ones count; the
// 15 drugs prescribed most recently.
class MedicineTally {
 public:
  void Add(std::string_view drug_as_written, const std::string& day, std::string_view dose,
           std::string_view frequency, std::optional<int64_t> days, std::string prescriber,
           std::string instructions) {
    std::string drug = text::TrimSpace(drug_as_written);
    auto [it, added] = seen_.try_emplace(text::ToLower(drug), out_.size());
    if (!added) {
      ++out_[it->second].times;
      return;
    }
    out_.push_back(MedicineLine{std::move(drug), 1, day, DoseLine(dose, frequency, days), std::move(prescriber),
                                std::move(instructions)});
  }
  std::vector<MedicineLine> Done() && {
    if (out_.size() > kMedicinesMax) out_.resize(kMedicinesMax);
    return std::move(out_);
  }

 private:
  std::vector<MedicineLine> out_;
  std::unordered_map<std::string, size_t> seen_;
};

// The patient's diagnoses and prescription lines, newest first; `also` is
// a further condition on the visit `v` ("" for none).
std::string DiagnosisRows(std::string_view also = "") {
  return "SELECT c.diagnosis, v.token_date AS day, c.id FROM consultations c JOIN visits v ON v.id = "
         "c.visit_id WHERE v.patient_id = ? " +
         std::string(also) + "AND TRIM(c.diagnosis) <> '' ORDER BY v.token_date DESC, c.id DESC LIMIT ?";
}

std::string PrescriptionRows(std::string_view also = "") {
  return "SELECT rx.drug, v.token_date AS day, rx.dose, rx.frequency, rx.days, COALESCE(s.name, '') AS "
         "prescriber, COALESCE(rx.instructions, '') AS instructions, rx.id FROM prescriptions rx "
         "JOIN visits v ON v.id = rx.visit_id LEFT JOIN staff s ON s.id = rx.prescribed_by "
         "WHERE v.patient_id = ? " +
         std::string(also) + "AND TRIM(rx.drug) <> '' ORDER BY v.token_date DESC, rx.id DESC LIMIT ?";
}

// Everything of the record after the patient and the totals, in one
// statement, each row tagged by its part in column 0:
//
//   part        1 day  2        3           4          5           6             7         8         9          10     11     12
//   timeline    day    title    detail      flag       ''          ''            visit     order     invoice    files  study  NULL
//   problem     day    diagnosis ''         ''         ''          ''            consult.  0         0          0      0      NULL
//   medicine    day    drug     dose        frequency  prescriber  instructions  line      days      0          0      0      NULL
//   value       day    analyte  value_text  flag       ''          ''            value     order     sort_order 0      0      value_num
//
// A timeline row's part is its kind. The timeline is the five kinds cut to
// the newest 100 (orders are reached through the patient's visits: CROSS
// JOIN keeps SQLite from walking every order of the kind instead); the
// diagnoses and prescriptions are the newest 200 each; the values are all
// of the patient's lab values, from which the lab entries' detail and flag
// and the trends are drawn. The rows of one part keep their order; parts
// may come in any order.
constexpr char kTimelineRows[] =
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

const std::string& RecordRest() {
  static const std::string q =
      std::string("SELECT kind, day, title, detail, flag, '' AS t4, '' AS t5, visit_id, order_id, invoice_id, "
                  "report_count, study_id, CAST(NULL AS DOUBLE PRECISION) AS num FROM (") +
      kTimelineRows +
      ") tl "
      "UNION ALL SELECT 'problem', day, diagnosis, '', '', '', '', id, 0, 0, 0, 0, NULL FROM (" +
      DiagnosisRows() +
      ") pr "
      "UNION ALL SELECT 'medicine', day, drug, dose, frequency, prescriber, instructions, id, days, 0, 0, 0, "
      "NULL FROM (" +
      PrescriptionRows() +
      ") md "
      "UNION ALL SELECT 'value', v.token_date, lv.analyte, lv.value_text, lv.flag, '', '', lv.id, o.id, "
      "lv.sort_order, 0, 0, lv.value_num "
      "FROM visits v CROSS JOIN orders o JOIN lab_results lr ON lr.order_id = o.id "
      "JOIN lab_result_values lv ON lv.lab_result_id = lr.id WHERE o.visit_id = v.id AND v.patient_id = ? "
      // A value counts once its order is done: under pathologist sign-off
      // an entered result waits, in progress, for the signature.
      "AND o.status = 'completed'";
  return q;
}

store::Args RecordRestArgs(int64_t patient_id) {
  return {patient_id, patient_id, patient_id, patient_id, patient_id, static_cast<int64_t>(kTimelineMax),
          patient_id, kHistoryRowsMax, patient_id, kHistoryRowsMax, patient_id};
}

// One lab value of the patient as RecordRest gives it.
struct LabValue {
  int64_t id = 0;
  int64_t order_id = 0;
  int64_t sort_order = 0;
  std::string day;
  std::string analyte;
  std::string text;
  std::string flag;
  std::optional<double> num;
};

// Fills the record's timeline, problems, medicines and trends from the
// rows of RecordRest.
void FillFromRest(const store::Rows& rows, PatientRecord& rec) {
  struct Keyed {
    std::string day;
    int64_t id;
    const store::Row* row;
  };
  std::vector<Keyed> diagnoses, prescriptions;
  std::vector<LabValue> values;
  for (const store::Row& r : rows) {
    const std::string part = r.Text(0);
    if (part == "problem") {
      diagnoses.push_back({r.Text(1), r.Int(7), &r});
    } else if (part == "medicine") {
      prescriptions.push_back({r.Text(1), r.Int(7), &r});
    } else if (part == "value") {
      values.push_back(LabValue{r.Int(7), r.Int(8), r.Int(9), r.Text(1), r.Text(2), r.Text(3), r.Text(4),
                                r.OptDouble(12)});
    } else {
      TimelineEntry e;
      e.kind = part;
      e.when = r.Text(1);
      e.title = r.Text(2);
      e.detail = r.Text(3);
      e.flag = r.Text(4);
      e.visit_id = r.Int(7);
      e.order_id = r.Int(8);
      e.invoice_id = r.Int(9);
      e.report_count = r.Int(10);
      e.study_id = r.Int(11);
      rec.timeline.push_back(std::move(e));
    }
  }
  // Newest day first, then the higher visit; within a visit and day the
  // order the engine gave.
  std::stable_sort(rec.timeline.begin(), rec.timeline.end(), [](const TimelineEntry& a, const TimelineEntry& b) {
    if (a.when != b.when) return a.when > b.when;
    return a.visit_id > b.visit_id;
  });
  auto newest_first = [](const Keyed& a, const Keyed& b) { return a.day != b.day ? a.day > b.day : a.id > b.id; };
  std::sort(diagnoses.begin(), diagnoses.end(), newest_first);
  std::sort(prescriptions.begin(), prescriptions.end(), newest_first);
  ProblemTally problems;
  for (const Keyed& k : diagnoses) problems.Add(k.row->Text(2), k.day);
  rec.problems = std::move(problems).Done();
  MedicineTally medicines;
  for (const Keyed& k : prescriptions) {
    const store::Row& r = *k.row;
    medicines.Add(r.Text(2), k.day, r.Text(3), r.Text(4), r.OptInt(8), r.Text(5), r.Text(6));
  }
  rec.medicines = std::move(medicines).Done();

  // A lab entry's detail joins its values in the result's order; its flag
  // is that of the first value flagged low or high.
  std::sort(values.begin(), values.end(), [](const LabValue& a, const LabValue& b) {
    if (a.order_id != b.order_id) return a.order_id < b.order_id;
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    return a.id < b.id;
  });
  std::unordered_map<int64_t, std::string> summaries, flags;
  for (const LabValue& v : values) {
    AppendValue(summaries[v.order_id], v.analyte, v.num, v.text);
    if (v.flag == "low" || v.flag == "high") flags.try_emplace(v.order_id, v.flag);
  }
  for (auto& e : rec.timeline) {
    if (e.kind != "lab") continue;
    e.detail = summaries[e.order_id];
    e.flag = flags[e.order_id];
  }
  // Trends: the numbers by visit day, oldest first.
  std::sort(values.begin(), values.end(),
            [](const LabValue& a, const LabValue& b) { return a.day != b.day ? a.day < b.day : a.id < b.id; });
  for (const LabValue& v : values) {
    if (v.num) rec.trends[v.analyte].push_back(TrendPoint{v.day, *v.num, v.flag});
  }
}

}  // namespace

Result<PatientRecord> Reads::Patient(const Ctx& ctx, int64_t patient_id, const AccessLine* access) {
  auto on = db_->On(ctx);
  PatientRecord rec;
  auto patient = on.QueryRow(
      std::string("SELECT ") + Reception::kPatientColumns +
          ", (SELECT COUNT(*) FROM visits WHERE patient_id = p.id), "
          "(SELECT CAST(COALESCE(SUM(total_paise), 0) AS BIGINT) FROM invoices WHERE patient_id = p.id "
          " AND status = 'paid'), "
          "(SELECT CAST(COALESCE(SUM(total_paise), 0) AS BIGINT) FROM invoices WHERE patient_id = p.id "
          " AND status IN ('pending_payment', 'due')) FROM " +
          Reception::kPatientFrom + " WHERE p.id = ?",
      {patient_id});
  if (!patient.ok()) {
    if (patient.error().Is(store::ErrNoRows)) return NotFound("patient " + std::to_string(patient_id));
    return Error::Wrap(patient.error(), "looking up a patient");
  }
  rec.patient = Reception::ScanPatient(*patient);
  const size_t totals = patient->size() - 3;
  rec.visits = patient->Int(totals);
  rec.lifetime = domain::Paise(patient->Int(totals + 1));
  rec.dues = domain::Paise(patient->Int(totals + 2));

  // The access line goes with the last read where the engine takes both in
  // one statement, else on its own after it. Its failure never fails the
  // record: the read is made again without it.
  const bool log = access != nullptr && access->staff_id != 0;
  const Time now = clock_.Now();
  auto read_rest = [&](bool with_line) {
    if (!with_line) return on.Query(RecordRest(), RecordRestArgs(patient_id));
    store::Args args = AccessArgs(*access, patient_id, now);
    for (store::Value& v : RecordRestArgs(patient_id)) args.push_back(std::move(v));
    return on.Query(on.dialect().WithWrite(kAccessInsert, RecordRest()), args);
  };
  const bool folded = log && on.dialect().WritesInWith();
  Result<store::Rows> rest = read_rest(folded);
  if (folded && !rest.ok()) {
    rec.access_error = Error::Wrap(rest.error(), "recording record access");
    rest = read_rest(false);
  } else if (log && !folded && rest.ok()) {
    rec.access_error = WriteAccessLine(on, *access, patient_id, now);
  }
  if (!rest.ok()) return Error::Wrap(rest.error(), "reading the timeline");
  FillFromRest(*rest, rec);
  return rec;
}

Result<std::vector<ProblemLine>> Reads::Problems(store::Runner& on, int64_t patient_id, int64_t visit_id) {
  static const std::string q = DiagnosisRows("AND v.id <> ? ");
  auto rows = on.Query(q, {patient_id, visit_id, kHistoryRowsMax});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading past diagnoses");
  ProblemTally tally;
  for (const store::Row& r : *rows) tally.Add(r.Text(0), r.Text(1));
  return std::move(tally).Done();
}

Result<std::vector<MedicineLine>> Reads::PastMedicines(store::Runner& on, int64_t patient_id,
                                                     int64_t visit_id) {
  static const std::string q = PrescriptionRows("AND v.id <> ? ");
  auto rows = on.Query(q, {patient_id, visit_id, kHistoryRowsMax});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading past medicines");
  MedicineTally tally;
  for (const store::Row& r : *rows) {
    tally.Add(r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.OptInt(4), r.Text(5), r.Text(6));
  }
  return std::move(tally).Done();
}

}  // namespace corv::service
