// Viewer: a lab test or a radiology study opened as a report, with the
// same test's previous report beside it and a better-or-worse mark on each
// value, and the facts the report routes log and send by.
//
// A report is named by its kind ("lab": an order; "radiology": a study)
// and id. Viewer reads only: sending goes through Messages::SendReport and
// the record-access log through the request layer.
//
// Viewer holds the shared database handle, the lab's report files service
// and the radiology service; one instance is built at start and shared by every request. It
// keeps no state and takes no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "service/clinical/report_view.h"
#include "store/db.h"

namespace corv::service {

class LabReports;
class Radiology;

inline constexpr std::string_view kLabReport = "lab";
inline constexpr std::string_view kRadiologyReport = "radiology";

class Viewer {
 public:
  Viewer(std::shared_ptr<store::DB> db, std::shared_ptr<LabReports> lab_reports,
         std::shared_ptr<service::Radiology> radiology)
      : db_(std::move(db)), lab_reports_(std::move(lab_reports)), radiology_(std::move(radiology)) {}

  // The lab order (of kind lab, in any status) as a report, with the
  // previous completed order of the same test for the same patient (the
  // same rate item, or no rate item and the same description) and the
  // values compared with it. Not found for no such lab order. Failures:
  // "reading the test: ", "reading the values: ", "reading the reports: "
  // and the cause; a previous report that cannot be read is left out.
  Result<ReportView> Lab(const Ctx& ctx, int64_t order_id);
  // The study as a report, once reported or read by the ordering doctor
  // (else ErrStudyMovedOn; not found for no such study), with the previous
  // such study of the patient: the same rate item, or the same modality
  // and description. A previous study that cannot be read is left out; a
  // failed search fails the view.
  Result<ReportView> Radiology(const Ctx& ctx, int64_t study_id);
  // The patient of the report's order or study; 0 for another kind or when
  // there is none.
  int64_t PatientOf(const Ctx& ctx, std::string_view kind, int64_t id);

 private:
  // The lab report without its previous, and the order's rate item.
  Result<std::pair<ReportView, std::optional<int64_t>>> LabOnly(const Ctx& ctx, int64_t order_id);
  // The radiology report without its previous, and the study's rate item.
  Result<std::pair<ReportView, std::optional<int64_t>>> StudyOnly(const Ctx& ctx, int64_t study_id);
  // Consent on record and a phone that is not empty; false when the
  // patient cannot be read. The number and the report are checked when
  // sending.
  bool CanSend(const Ctx& ctx, int64_t patient_id);

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<LabReports> lab_reports_;
  std::shared_ptr<service::Radiology> radiology_;
};

// Marks each current value whose analyte (ignoring case) the previous
// report has: its previous number and text, and, when both numbers are
// there, "better" when the previous lay further outside the current
// value's range than the current one does, "worse" when nearer; nothing
// when both lie inside or equally far. The later of two previous values of
// one name counts.
void CompareValues(std::vector<ViewValue>& current, const std::vector<ViewValue>& previous);
// "pdf", "image" (png, jpg, jpeg, gif, webp) or "other", by the name's
// extension ignoring case.
std::string FileType(std::string_view name);
// A stored time as "3 Jan, 4:05 PM" in local time; any other text as it is.
std::string ShortWhen(std::string_view stored);

}  // namespace corv::service
