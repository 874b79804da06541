// The report viewer: lab reports with their previous report, the facts the
// report routes need, and the report view's wire form.
#include "service/clinical/viewer.h"

#include <cmath>
#include <unordered_map>

#include "base/json.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "service/common/age_sex.h"
#include "service/common/errors.h"
#include "service/lab/lab_reports.h"
#include "service/radiology/radiology.h"
#include "store/collect.h"

namespace corv::service {

namespace {

// Layouts are written as a sample date, not with format letters: a report of 5 March 2024 shows "5
// Mar 2024".
constexpr char kDayForm[] = "2 Jan 2006";
// A file's time in the drawer's list: its day and the 24-hour clock.
constexpr char kShortForm[] = "2 Jan, 15:04";
// The report's own time, printed with it: its whole date and the 24-hour clock.
constexpr char kLongForm[] = "2 Jan 2006, 15:04";

// A number as the report shows it: NaN is no number.
std::optional<double> Number(const store::Row& r, size_t i) {
  // A null stays empty, and NaN is turned into the same. NaN compares false with every bound, so
  // Distance would otherwise take it for a value inside the range.
  auto v = r.OptDouble(i);
  if (v && std::isnan(*v)) return std::nullopt;
  return v;
}

// How far x lies outside [low, high]; 0 inside or without a bound.
double Distance(double x, const std::optional<double>& low, const std::optional<double>& high) {
  // With a range of 4 to 6, 3 gives 1, 7.5 gives 1.5, and 4 or 6 gives 0. A missing bound is
  // skipped, so a range with only an upper limit still works.
  if (low && x < *low) return *low - x;
  if (high && x > *high) return x - *high;
  return 0;
}

}  // namespace

void ViewValue::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("analyte", analyte)
      .NullableDouble("value", value)
      .Field("text", text)
      .Field("unit", unit)
      .NullableDouble("refLow", ref_low)
      .NullableDouble("refHigh", ref_high)
      .OptString("flag", flag)
      .OptDouble("previous", previous)
      .OptString("previousText", previous_text)
      .OptString("trend", trend)
      .OptString("original", original)
      .EndObject();
}

void ViewFile::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("number", number)
      .Field("name", name)
      .Field("when", when)
      .Field("by", by)
      .Field("type", type)
      .Field("url", url)
      .OptString("note", note)
      .EndObject();
}

void ReportView::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("kind", kind)
      .Field("id", id)
      .Field("patientId", patient_id)
      .Field("patientName", patient_name)
      .Field("patientCode", patient_code)
      .Field("ageSex", age_sex)
      .Field("title", title)
      .Field("date", date)
      .Field("orderedBy", ordered_by)
      .Field("signedBy", signed_by)
      .Field("signedAt", signed_at)
      .Field("status", status)
      .OptString("pathologist", pathologist);
  if (!values.empty()) {
    w.Key("values").BeginArray();
    for (const auto& v : values) v.WriteJSON(w);
    w.EndArray();
  }
  w.OptString("remarks", remarks)
      .OptString("number", number)
      .OptString("modality", modality)
      .OptString("clinical", clinical)
      .OptString("findings", findings)
      .OptString("impression", impression)
      .Key("files")
      .BeginArray();
  for (const auto& f : files) f.WriteJSON(w);
  w.EndArray();
  // The nesting stops after one level, because LabOnly and StudyOnly never set a previous report
  // on what they return.
  if (previous) {
    w.Key("previous");
    previous->WriteJSON(w);
  }
  w.Field("canSend", can_send).EndObject();
}

void CompareValues(std::vector<ViewValue>& current, const std::vector<ViewValue>& previous) {
  // Holds pointers into previous, which must stay unchanged while the map is in use. Keys are
  // lower-cased on both sides, so "Glucose" meets "glucose".
  std::unordered_map<std::string, const ViewValue*> before;
  for (const auto& p : previous) before[text::ToLower(p.analyte)] = &p;
  for (auto& v : current) {
    auto it = before.find(text::ToLower(v.analyte));
    if (it == before.end()) continue;
    const ViewValue& p = *it->second;
    v.previous = p.value;
    v.previous_text = p.text;
    // A result given only as text keeps its earlier text beside it but gets no trend, since there
    // is no distance to compare.
    if (!v.value || !p.value) continue;
    // Both numbers are measured against the current range, so a range that changed between reports
    // does not by itself make a trend. With 4 to 6, going from 8 to 7 shrinks the distance from 2
    // to 1 and is "better"; going from 3 to 7 leaves it at 1 and sets nothing.
    const double now = Distance(*v.value, v.ref_low, v.ref_high);
    const double then = Distance(*p.value, v.ref_low, v.ref_high);
    if (now == 0 && then == 0) continue;
    if (then > now) v.trend = "better";
    if (then < now) v.trend = "worse";
  }
}

std::string FileType(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A slash after the last dot means the dot belongs to a folder, as in "scans.v2/chest", and the
  // file has no extension.
  if (dot == std::string_view::npos || name.find_first_of("/\\", dot) != std::string_view::npos) {
    return "other";
  }
  // The extension keeps its dot, so the names compared below need theirs: "Scan.PDF" becomes
  // ".pdf".
  const std::string ext = text::ToLower(name.substr(dot));
  if (ext == ".pdf") return "pdf";
  if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp") return "image";
  return "other";
}

std::string ShortWhen(std::string_view stored) {
  auto t = store::ParseSQLTime(stored);
  return t ? timeutil::Format(*t, kShortForm) : std::string(stored);
}

// Hands back the rate item beside the view because Lab needs it to find the same test earlier. The
// previous report, the trends and can_send are left to Lab, which lets it use this method for both
// reports. Staff and results are left-joined, so an order without results still opens.
Result<std::pair<ReportView, std::optional<int64_t>>> Viewer::LabOnly(const Ctx& ctx, int64_t order_id) {
  auto on = db_->On(ctx);
  auto row = on.QueryRow(
      "SELECT o.description, o.rate_item_id, o.status, p.id, p.name, p.code, p.sex, p.age_years, "
      "COALESCE(ob.name, ''), o.ordered_at, o.completed_at, COALESCE(lr.remarks, ''), "
      "COALESCE(eb.name, cb.name, ''), COALESCE(sb.name, ''), lr.id "
      "FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id "
      "LEFT JOIN staff ob ON ob.id = o.ordered_by LEFT JOIN lab_results lr ON lr.order_id = o.id "
      "LEFT JOIN staff eb ON eb.id = lr.entered_by LEFT JOIN staff cb ON cb.id = o.completed_by "
      "LEFT JOIN staff sb ON sb.id = lr.signed_by "
      "WHERE o.id = ? AND o.kind = 'lab'",
      {order_id});
  if (!row.ok()) {
    // An order of another kind lands here too, since the query asks for kind 'lab'. Other database
    // errors keep their cause instead of passing for a missing order.
    if (row.error().Is(store::ErrNoRows)) return NotFound("lab order " + std::to_string(order_id));
    return Error::Wrap(row.error(), "reading the test");
  }
  ReportView v;
  v.kind = std::string(kLabReport);
  v.id = order_id;
  v.title = row->Text(0);
  const std::optional<int64_t> rate_item = row->OptInt(1);
  v.status = row->Text(2);
  v.patient_id = row->Int(3);
  v.patient_name = row->Text(4);
  v.patient_code = row->Text(5);
  v.age_sex = AgeSex(row->OptInt(7), row->Text(6));
  v.ordered_by = row->Text(8);
  // The ordering day stands in until the test is completed, then the completion day replaces it,
  // so this must run before the next step. Ordered on 3 March and completed on 5 March, the report
  // is dated 5 March.
  if (auto ordered = row->Instant(9)) v.date = timeutil::Format(*ordered, kDayForm);
  if (auto completed = row->Instant(10)) {
    v.signed_at = timeutil::Format(*completed, kLongForm);
    v.date = timeutil::Format(*completed, kDayForm);
  }
  v.remarks = row->Text(11);
  // The name is that of whoever entered the results, or failing that whoever completed the order;
  // the result's own signer goes into pathologist below.
  v.signed_by = row->Text(12);
  v.pathologist = row->Text(13);

  // The result row's id is null when no results were entered; the report then has no values but
  // can still list its files.
  if (!row->IsNull(14)) {
    auto values = on.Query(
        "SELECT analyte, value_num, value_text, unit, ref_low, ref_high, flag, original "
        "FROM lab_result_values WHERE lab_result_id = ? ORDER BY sort_order, id",
        {row->Int(14)});
    if (!values.ok()) return Error::Wrap(values.error(), "reading the values");
    v.values = store::Collect(*values, [](const store::Row& r) {
      ViewValue value;
      value.analyte = r.Text(0);
      value.value = Number(r, 1);
      value.text = r.Text(2);
      value.unit = r.Text(3);
      value.ref_low = Number(r, 4);
      value.ref_high = Number(r, 5);
      value.flag = r.Text(6);
      value.original = r.Text(7);
      return value;
    });
  }

  auto files = lab_reports_->Reports(ctx, order_id);
  if (!files.ok()) return files.error();
  for (const ReportFile& f : *files) {
    // The link names the file by its number, so the file's own name never has to be escaped into a
    // path.
    v.files.push_back(ViewFile{f.number, f.name, ShortWhen(f.when), f.by, FileType(f.name),
                               "/api/orders/" + std::to_string(order_id) + "/report/" + std::to_string(f.number),
                               f.note});
  }
  return std::make_pair(std::move(v), rate_item);
}

// Reads the report, looks for the patient's latest earlier completed order of the same test, and
// reads that one through LabOnly too. Calling Lab again instead would pull in the whole chain of
// older reports.
Result<ReportView> Viewer::Lab(const Ctx& ctx, int64_t order_id) {
  CORV_ASSIGN_OR_RETURN(auto read, LabOnly(ctx, order_id));
  auto& [view, rate_item] = read;

  // The same test before: from the rate card, or typed in with the same
  // description when that earlier order had no rate item. Through the
  // patient's visits (CROSS JOIN keeps SQLite off the orders' kind index).
  std::string same_test = "(o.rate_item_id IS NULL AND o.description = ?)";
  // The arguments must follow the placeholders: order id, patient id, the rate item only if there
  // is one, then the description.
  store::Args args{order_id, view.patient_id};
  if (rate_item) {
    // The outer brackets keep the OR inside this condition; without them it would escape the AND
    // terms and could match another patient's orders.
    same_test = "(o.rate_item_id = ? OR " + same_test + ")";
    args.emplace_back(*rate_item);
  }
  args.emplace_back(view.title);
  auto prev = db_->QueryRow(ctx,
                            "SELECT o.id FROM visits v CROSS JOIN orders o WHERE o.visit_id = v.id "
                            "AND o.kind = 'lab' AND o.status = 'completed' AND o.id < ? AND v.patient_id = ? "
                            "AND " +
                                same_test + " ORDER BY o.id DESC LIMIT 1",
                            args);
  // Finding no earlier test is normal. A failed search is an error, because a report without its
  // comparison would look like a first test.
  if (!prev.ok() && !prev.error().Is(store::ErrNoRows)) return Error::Wrap(prev.error(), "reading the test");
  if (prev.ok()) {
    // An earlier report that cannot be read only leaves the comparison out.
    if (auto earlier = LabOnly(ctx, prev->Int(0)); earlier.ok()) {
      // Must come before the next line, which moves the earlier report and its values away.
      CompareValues(view.values, earlier->first.values);
      view.previous = std::make_shared<const ReportView>(std::move(earlier->first));
    }
  }
  view.can_send = CanSend(ctx, view.patient_id);
  // A structured binding is not moved implicitly on return, so without std::move the whole report
  // would be copied.
  return std::move(view);
}

Result<std::pair<ReportView, std::optional<int64_t>>> Viewer::StudyOnly(const Ctx& ctx, int64_t study_id) {
  CORV_ASSIGN_OR_RETURN(service::Study study, radiology_->Study(ctx, study_id));
  const bool reported = study.status == "reported";
  // Only a study with status "reported" or "done" opens as a report; every other status is refused
  // here.
  if (!reported && study.status != "done") return ErrStudyMovedOn;
  // Stays empty when the lookup below fails. The view still opens, and Radiology then searches by
  // modality and description alone.
  std::optional<int64_t> rate_item;
  if (auto row = db_->QueryRow(ctx, "SELECT rate_item_id FROM radiology_studies WHERE id = ?", {study_id});
      row.ok()) {
    rate_item = row->OptInt(0);
  }
  ReportView v;
  v.kind = std::string(kRadiologyReport);
  v.id = study.id;
  v.patient_id = study.patient_id;
  v.patient_name = study.patient_name;
  v.patient_code = study.patient_code;
  v.age_sex = study.age_sex;
  v.title = study.description;
  v.date = study.taken ? timeutil::Format(*study.taken, kLongForm) : "";
  v.ordered_by = study.ordered_by;
  // Read by the ordering doctor: nobody signed a report.
  if (reported) {
    v.signed_by = study.reported_by;
    v.signed_at = study.reported ? timeutil::Format(*study.reported, kLongForm) : "";
  }
  v.status = study.status;
  v.number = study.number;
  v.modality = study.modality;
  v.clinical = study.clinical;
  v.findings = study.findings;
  v.impression = study.impression;
  // The time is passed on as the radiology service gives it, without ShortWhen, and the note is
  // left empty.
  for (const StudyFile& f : study.files) {
    v.files.push_back(ViewFile{f.number, f.name, f.when, f.by, FileType(f.name),
                               "/api/radiology/" + std::to_string(study.id) + "/images/" + std::to_string(f.number),
                               ""});
  }
  return std::make_pair(std::move(v), rate_item);
}

// Follows the same path as Lab, but a study's report is findings and impression in words, so the
// earlier one is attached without comparing values.
Result<ReportView> Viewer::Radiology(const Ctx& ctx, int64_t study_id) {
  CORV_ASSIGN_OR_RETURN(auto read, StudyOnly(ctx, study_id));
  auto& [view, rate_item] = read;

  // The like study before: the same rate item, or the same modality and
  // description whatever its rate item.
  std::string like = "(r.modality = ? AND r.description = ?)";
  // The order matters here as well: study id, patient id, the rate item if any, then modality and
  // description.
  store::Args args{study_id, view.patient_id};
  if (rate_item) {
    like = "(r.rate_item_id = ? OR " + like + ")";
    args.emplace_back(*rate_item);
  }
  args.emplace_back(view.modality);
  args.emplace_back(view.title);
  auto prev = db_->QueryRow(ctx,
                            "SELECT r.id FROM radiology_studies r WHERE r.id < ? AND r.patient_id = ? "
                            "AND r.status IN ('reported', 'done') AND " +
                                like + " ORDER BY r.id DESC LIMIT 1",
                            args);
  if (!prev.ok() && !prev.error().Is(store::ErrNoRows)) return Error::Wrap(prev.error(), "reading the study");
  if (prev.ok()) {
    // The search accepts the same two statuses as StudyOnly, so an earlier study is normally
    // readable. One whose status changes between the two reads is left out.
    if (auto earlier = StudyOnly(ctx, prev->Int(0)); earlier.ok()) {
      view.previous = std::make_shared<const ReportView>(std::move(earlier->first));
    }
  }
  view.can_send = CanSend(ctx, view.patient_id);
  return std::move(view);
}

int64_t Viewer::PatientOf(const Ctx& ctx, std::string_view kind, int64_t id) {
  // Stays null for an unknown kind, which ends the call before any query. The kind only picks one
  // of two fixed statements and never becomes part of the SQL. A failed query also gives 0, so 0
  // alone does not prove that the report is missing.
  const char* sql = nullptr;
  if (kind == kLabReport) sql = "SELECT v.patient_id FROM orders o JOIN visits v ON v.id = o.visit_id WHERE o.id = ?";
  if (kind == kRadiologyReport) sql = "SELECT patient_id FROM radiology_studies WHERE id = ?";
  if (sql == nullptr) return 0;
  auto row = db_->QueryRow(ctx, sql, {id});
  return row.ok() ? row->Int(0) : 0;
}

bool Viewer::CanSend(const Ctx& ctx, int64_t patient_id) {
  auto row = db_->QueryRow(ctx, "SELECT phone, whatsapp_consent_at IS NOT NULL FROM patients WHERE id = ?",
                           {patient_id});
  // The row is tested first, as its columns can be read only if the query succeeded. Consent
  // counts by having a time on record, whatever that time is.
  return row.ok() && row->Bool(1) && !row->Text(0).empty();
}

}  // namespace corv::service
