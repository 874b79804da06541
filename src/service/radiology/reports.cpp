// Reports, images, templates and the printable report.
#include <unistd.h>

#include "base/text.h"
#include "domain/docnumber.h"
#include "service/branding/branding.h"
#include "service/clinical/templates.h"
#include "service/common/errors.h"
#include "service/radiology/radiology.h"
#include "store/collect.h"
#include "store/settings.h"

namespace corv::service {

namespace {

// CentreRegistration and SetCentreRegistration share this key; changing it would leave a
// registration already saved under the old one unread.
constexpr std::string_view kCentreRegistrationKey = "pcpndt.registration";

// The match is exact and case-sensitive. Templates answers an empty list for anything else, and
// SaveTemplate refuses it.
bool IsModality(std::string_view m) { return m == "xray" || m == "usg"; }

}  // namespace

// Checks the right to report, then the study's state, and then splits: a draft only stores the
// texts, while signing also needs a complete report and any Form F, and gives the report its
// number.
Result<Study> Radiology::SaveReport(const Ctx& ctx, int64_t id, const domain::Staff& by,
                                    const ReportRequest& report) {
  auto on = db_->On(ctx);
  if (!RadiologyStaff(on, by.id).reports) return ErrNotReporter;
  // The type is written service::Study because inside this class plain Study is the member
  // function called at the end.
  CORV_ASSIGN_OR_RETURN(service::Study s, ReadOne(on, id));
  if (s.status == "reported") return ErrReportSigned;
  // An ultrasound may be reported while the patient is still in the room. An X-ray in in_room is
  // refused until Taken has moved it to to_report.
  if (!(s.status == "to_report" || (s.modality == "usg" && s.status == "in_room"))) return ErrStudyMovedOn;
  const std::string clinical = text::TrimSpace(report.clinical);
  const std::string findings = text::TrimSpace(report.findings);
  const std::string impression = text::TrimSpace(report.impression);
  if (!report.sign) {
    // Only while the report is open: a draft never overwrites a report
    // signed in the meantime.
    CORV_ASSIGN_OR_RETURN(auto drafted, db_->Exec(ctx,
                                                  "UPDATE radiology_studies SET clinical = ?, findings = ?, "
                                                  "impression = ? WHERE id = ? AND status IN ('to_report', "
                                                  "'in_room')",
                                                  {clinical, findings, impression, id}));
    if (drafted.rows_affected == 0) return ErrStudyMovedOn;
    return Study(ctx, id);
  }
  // The texts are already trimmed, so findings of only spaces count as missing. Clinical may stay
  // blank, and a draft may leave all three blank.
  if (findings.empty() || impression.empty()) return ErrReportIncomplete;
  if (s.needs_form_f) return ErrFormFFirst;
  const int64_t clinic = store::ClinicFrom(ctx).value_or(0);
  // Runs before the transaction opens, so any wait here does not hold it open.
  domain::AwaitDocumentNumber(domain::docprefix::kRadiologyReport, clinic);
  CORV_RETURN_IF_ERROR(db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // One clock reading serves both the document number and reported_at, so the two cannot fall on
    // different sides of midnight.
    const Time now = clock_.Now();
    CORV_ASSIGN_OR_RETURN(
        auto signed_,
        tx.Exec("UPDATE radiology_studies SET clinical = ?, findings = ?, impression = ?, "
                "status = 'reported', number = ?, reported_by = ?, reported_at = ? "
                "WHERE id = ? AND status IN ('to_report', 'in_room')",
                {clinical, findings, impression,
                 domain::DocumentNumber(domain::docprefix::kRadiologyReport, now, clinic), by.id, now, id}));
    // No row matches when the status changed after ReadOne, for instance when two people sign at
    // once; the later one gets the error and announces nothing.
    if (signed_.rows_affected == 0) return ErrStudyMovedOn;
    Changed(tx, id);
    Changed(tx, id, "result_ready");
    return {};
  }));
  return Study(ctx, id);
}

// Checks the study first so that an unknown id writes no file, then stores the file, and last
// records it in radiology_files, because the row needs the stored path, size and hash.
Error Radiology::AttachImage(const Ctx& ctx, int64_t id, std::string_view uploaded_name, std::istream& in,
                             int64_t staff_id) {
  auto found = db_->QueryRow(ctx, "SELECT id FROM radiology_studies WHERE id = ?", {id});
  if (!found.ok()) {
    if (found.error().Is(store::ErrNoRows)) return NotFound("study " + std::to_string(id));
    return Error::Wrap(found.error(), "finding the study");
  }
  CORV_ASSIGN_OR_RETURN(StoredUpload stored,
                        WriteUpload(folder_, "study-" + std::to_string(id), uploaded_name, in, clock_));
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(
        tx.Exec(
              "INSERT INTO radiology_files (study_id, stored_path, original_name, size_bytes, content_hash, "
              "attached_by, attached_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
              {id, stored.path, DisplayName(uploaded_name), stored.size, stored.sha256,
               staff_id > 0 ? store::Value(staff_id) : store::Value(nullptr), clock_.Now()})
            .error());
    Changed(tx, id);
    return {};
  });
  // The file lies outside the transaction, so a rollback does not remove it; without the unlink it
  // would stay on disk with no row pointing to it.
  if (err) {
    ::unlink(stored.path.c_str());
    return Error::Wrap(err, "recording the image");
  }
  return {};
}

// The number is a position in id order, starting at 1: 3 becomes OFFSET 2, the third file
// attached. Zero or less opens the first file, and a number past the last gives not found.
Result<OpenedUpload> Radiology::OpenImage(const Ctx& ctx, int64_t id, int number) {
  auto row = db_->QueryRow(
      ctx, "SELECT stored_path FROM radiology_files WHERE study_id = ? ORDER BY id LIMIT 1 OFFSET ?",
      {id, number < 1 ? 0 : number - 1});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return NotFound("image of study " + std::to_string(id));
    return row.error();
  }
  return OpenUpload(folder_, row->Text(0));
}

Result<std::vector<RadiologyTemplate>> Radiology::Templates(const Ctx& ctx, std::string_view modality) {
  if (!IsModality(modality)) return std::vector<RadiologyTemplate>{};
  auto rows = db_->Query(ctx,
                         "SELECT id, modality, name, findings, impression, starred FROM radiology_templates "
                         "WHERE modality = ? ORDER BY starred DESC, name, id",
                         {modality});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the templates");
  // Values are matched by position, so the SELECT list, these indexes and the field order of
  // RadiologyTemplate must change together.
  return store::Collect(*rows, [](const store::Row& r) {
    return RadiologyTemplate{r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Bool(5)};
  });
}

// An update leaves the modality as stored, though the one sent must still be valid. The name is
// saved trimmed, the findings and impression just as they came.
Error Radiology::SaveTemplate(const Ctx& ctx, int64_t staff_id, const RadiologyTemplate& t) {
  const std::string name = text::TrimSpace(t.name);
  // Joining the two texts means one is enough: empty findings with the impression "Normal" pass,
  // while two blank texts are refused.
  if (name.empty() || !IsModality(t.modality) || text::TrimSpaceView(t.findings + t.impression).empty()) {
    return ErrTemplateEmpty;
  }
  Result<store::ExecResult> saved =
      t.id > 0
          ? db_->Exec(ctx,
                      "UPDATE radiology_templates SET name = ?, findings = ?, impression = ?, starred = ? "
                      "WHERE id = ?",
                      {name, t.findings, t.impression, t.starred, t.id})
          : db_->Exec(ctx,
                      "INSERT INTO radiology_templates (modality, name, findings, impression, starred, "
                      "created_by, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                      {t.modality, name, t.findings, t.impression, t.starred,
                       staff_id > 0 ? store::Value(staff_id) : store::Value(nullptr), clock_.Now()});
  if (!saved.ok() && store::IsUniqueViolation(saved.error())) return ErrRadiologyTemplateNameTaken;
  // An update that matches no row is not a database error, so the row count is what reveals an
  // unknown id.
  if (saved.ok() && t.id > 0 && saved->rows_affected == 0) return NotFound("template " + std::to_string(t.id));
  return saved.error();
}

Error Radiology::DeleteTemplate(const Ctx& ctx, int64_t id) {
  auto r = db_->Exec(ctx, "DELETE FROM radiology_templates WHERE id = ?", {id});
  if (!r.ok()) return r.error();
  // Deleting the same id twice therefore answers not found the second time.
  if (r->rows_affected == 0) return NotFound("template " + std::to_string(id));
  return {};
}

// Only a reported study has a document. The study comes first because its reporter, modality and
// report time decide the rest.
Result<RadiologyReportDoc> Radiology::ReportDoc(const Ctx& ctx, int64_t id, int64_t letterhead_id) {
  RadiologyReportDoc doc;
  CORV_ASSIGN_OR_RETURN(doc.study, Study(ctx, id));
  if (doc.study.status != "reported") return ErrStudyMovedOn;
  // Built from the instant, since the study's reported_at is a short display text without the
  // year.
  if (doc.study.reported) doc.reported_on = timeutil::RFC3339Local(*doc.study.reported);
  CORV_ASSIGN_OR_RETURN(branding::DocumentPaper paper, branding_->Paper(ctx, letterhead_id));
  doc.letterhead = std::move(paper.letterhead);
  doc.credit_line = std::move(paper.credit_line);
  auto doctor = db_->QueryRow(ctx, "SELECT id, name, qualifications, council_reg_no FROM staff WHERE id = ?",
                              {doc.study.reported_by_id});
  // If the staff row cannot be read, the doctor stays blank and no signature is looked up, but the
  // report is still answered.
  if (doctor.ok()) {
    doc.doctor.id = doctor->Int(0);
    doc.doctor.name = doctor->Text(1);
    doc.doctor.qualifications = doctor->Text(2);
    doc.doctor.council_reg_no = doctor->Text(3);
    doc.signature_asset_id = branding_->SignatureOf(ctx, doc.doctor.id);
  }
  if (doc.study.modality == "usg") doc.centre_registration = CentreRegistration(ctx);
  return doc;
}

// A failed read gives the same empty string as an unset registration, so ReportDoc still returns
// its document.
std::string Radiology::CentreRegistration(const Ctx& ctx) {
  auto on = db_->On(ctx);
  auto settings = store::ReadSettings(on, {kCentreRegistrationKey});
  return settings.ok() ? settings->Get(kCentreRegistrationKey) : std::string();
}

Error Radiology::SetCentreRegistration(const Ctx& ctx, std::string_view registration) {
  return store::SaveSettings(
      ctx, *db_, {{std::string(kCentreRegistrationKey), text::TrimSpace(registration)}}, clock_.Now());
}

}  // namespace corv::service
