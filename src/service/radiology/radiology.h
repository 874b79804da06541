// Radiology: the X-ray and ultrasound room from the paid study to the signed
// report, and the Form F records that an ultrasound of a pregnant woman
// needs.
//
// A study is made with its bill line and let onto the worklist when the
// bill is paid (studies.h). From there:
//
//   waiting --TakeIn--> in_room --Taken (X-ray)--> to_report --SaveReport(sign)--> reported
//                               \--Taken, read by the ordering doctor--> done
//                       in_room (ultrasound) --SaveReport(sign)--> reported
//
// Each step is one update conditioned on the status it starts from, so of
// two people moving one study at once the second gets ErrStudyMovedOn. The
// take-in asks whether a woman of 12 to 50 (or of unknown age) could be
// pregnant; an ultrasound of a woman who may be is done only by a doctor on
// the centre's PCPNDT registration and only once her Form F is filed, and
// its report cannot be signed before that either.
//
// A Form F is filed once per study and never changed; mistakes are
// corrected with dated notes. Its number is F-<year>-<serial>, the serial
// counted within the local year from 0001 without gaps. The month's forms
// make the register, also as CSV through the spreadsheet-safe writer.
// Months, years and the dates on the forms are the clinic's local ones.
//
// Images are stored through the stored-upload writer (system/uploads.h) in
// the folder given, shared with the lab's report files, one row each in
// radiology_files; a row that cannot be written takes its file with it.
//
// Every status change, a filed Form F and an attached image publish
// lab/radiology_changed {"studyId"}; a signed report also lab/result_ready.
//
// Radiology holds the shared database handle, the hub, the folder, the
// branding service and the clock; one instance is built at start and shared
// by every request. No state in memory.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "domain/records/staff.h"
#include "service/radiology/records.h"
#include "service/system/uploads.h"
#include "store/db.h"

namespace corv::realtime {
class Hub;
}
namespace corv::branding {
class Branding;
}

namespace corv::service {

// The refusals of the radiology room; each is answered 400 with its text.
// "that study is not at that step any more — the worklist has moved on"
extern const Error ErrStudyMovedOn;
// "ask first: could she be pregnant?"
extern const Error ErrAskPregnancy;
// "an ultrasound is done by a doctor who reports scans"
extern const Error ErrScanNeedsReporter;
// "only a doctor listed on the centre's PCPNDT registration may scan a
// pregnant woman"
extern const Error ErrNotPCPNDTListed;
// "Form F must be complete before this scan starts"
extern const Error ErrFormFFirst;
// "she may be pregnant: ask the ordering doctor before taking the X-ray"
extern const Error ErrAskOrderingDoctor;
// "reports are written by a doctor who reports X-rays and scans"
extern const Error ErrNotReporter;
// "that report is signed and released; it is not edited"
extern const Error ErrReportSigned;
// "a signed report has findings and an impression"
extern const Error ErrReportIncomplete;
// "you already have a template with that name" (400 here, unlike the
// prescription templates' conflict); a template without findings or an
// impression is the prescription templates' ErrTemplateEmpty.
extern const Error ErrRadiologyTemplateNameTaken;
// "Form F is for a pregnant woman's scan"
extern const Error ErrFormFNotForScan;
// "this scan already has its Form F; correct it with a note"
extern const Error ErrFormFFiled;
// "Form F needs every field the Act asks for"
extern const Error ErrFormFIncomplete;
// "the age on the form is not the age on her record"; answered with a
// sentence naming both ages
extern const Error ErrFormFAgeDiffers;
// "could not number the Form F"
extern const Error ErrFormFNumbering;
// "a correction says what was wrong"
extern const Error ErrEmptyCorrection;

// Whether a scan of a patient of this recorded age and sex asks whether she
// could be pregnant: a woman, or a patient whose sex is not recorded, of
// unknown age or of 12 to 50 years.
bool AsksPregnancy(std::optional<int64_t> age_years, std::string_view sex);

// What a staff member may do in the room: report X-rays and scans, and scan
// a pregnant woman. Both false for an unknown id or a failed read.
struct RadiologyRights {
  bool reports = false;
  bool pcpndt_listed = false;
};
RadiologyRights RadiologyStaff(store::Runner& on, int64_t staff_id);

// Active PCPNDT-listed staff, by name.
Result<std::vector<Sonologist>> Sonologists(store::Runner& on);

// The pregnancy's age at t from an LMP date (local midnight) in whole days
// of 24 hours, truncated: "8 weeks 3 days" (plural always); empty for an
// LMP that does not parse or a count below zero.
std::string WeeksOf(std::string_view lmp, Time t);

class Radiology {
 public:
  Radiology(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub, std::string folder,
            std::shared_ptr<branding::Branding> branding, const Clock& clock = Clock::System());

  // Studies waiting, in the room or to report, and those finished (signed,
  // or else taken in) since local midnight; by release time, then id. Files
  // are left empty. Failure: "reading studies: <cause>".
  Result<std::vector<service::Study>> Worklist(const Ctx& ctx);
  // One study with its files; an empty clinical note is shown (not stored)
  // as the visit's first consultation's complaint and diagnosis. Not found
  // for an unknown id.
  Result<service::Study> Study(const Ctx& ctx, int64_t id);

  // Takes a waiting patient into the room (see the file comment for the
  // checks, in the order of the errors above). An answer of yes or unsure
  // on an ultrasound still lacking its Form F is kept on the study before
  // the refusal, so the study shows that it needs the form.
  Result<service::Study> TakeIn(const Ctx& ctx, int64_t id, std::string_view pregnant, bool doctor_agreed,
                                const domain::Staff& by);
  // The X-ray has been exposed: to_report, or done when the ordering
  // doctor reads it. Anything but an X-ray in the room: ErrStudyMovedOn.
  Result<service::Study> Taken(const Ctx& ctx, int64_t id);

  // Stores a draft (texts trimmed, status unchanged) or signs the report
  // with an RD number. Refusals in order: ErrNotReporter, not found,
  // ErrReportSigned, ErrStudyMovedOn, and when signing ErrReportIncomplete
  // and ErrFormFFirst.
  Result<service::Study> SaveReport(const Ctx& ctx, int64_t id, const domain::Staff& by,
                                    const ReportRequest& report);
  // Stores an image or PDF export against the study (any status). Refusals:
  // not found, the upload writer's; a row that cannot be written:
  // "recording the image: <cause>", the file removed.
  Error AttachImage(const Ctx& ctx, int64_t id, std::string_view uploaded_name, std::istream& in,
                    int64_t staff_id);
  // The study's n-th file from 1 (below 1: the first); not found when there
  // is no such file or it lies outside the folder.
  Result<OpenedUpload> OpenImage(const Ctx& ctx, int64_t id, int number);

  // The templates of a modality, starred first, then by name; empty for a
  // modality that is neither xray nor usg.
  Result<std::vector<RadiologyTemplate>> Templates(const Ctx& ctx, std::string_view modality);
  // Inserts (id 0) or updates a template (name, findings, impression,
  // starred; never its modality; an unknown id is ErrNotFound).
  // Refusals: ErrTemplateEmpty (no name, no such modality, or findings and
  // impression both blank), ErrRadiologyTemplateNameTaken.
  Error SaveTemplate(const Ctx& ctx, int64_t staff_id, const RadiologyTemplate& t);
  // Deletes a template; an id that names none of the clinic's templates is
  // service::ErrNotFound.
  Error DeleteTemplate(const Ctx& ctx, int64_t id);

  // The signed report on the letterhead of that id (0 or unknown: the
  // default). A study not reported: ErrStudyMovedOn; no letterhead at all:
  // not found.
  Result<RadiologyReportDoc> ReportDoc(const Ctx& ctx, int64_t id, int64_t letterhead_id);

  // The centre's PCPNDT registration; empty when not set or unreadable.
  std::string CentreRegistration(const Ctx& ctx);
  // Stores the trimmed text; empty clears it.
  Error SetCentreRegistration(const Ctx& ctx, std::string_view registration);

  // The study's Form F: the filed one with its notes, or one prefilled from
  // the patient (address, mobile, referring doctor) with the sonologists to
  // choose from.
  Result<FormF> FormFFor(const Ctx& ctx, int64_t study_id);
  // Files the study's Form F, numbered in this local year; answers it as
  // read again. Her age is the record's, else the form's ageYears, which
  // is then recorded on her record with the form, as is the sex female
  // where the record has none; the form keeps the age it was filed with.
  // Refusals in order: not found, ErrFormFNotForScan, ErrFormFFiled,
  // ErrAgeYears (an age given outside 1 to 120), ErrFormFAgeDiffers (an
  // age given that is not the record's, its sentence naming both),
  // ErrFormFIncomplete (a blank field, no age, an LMP that is no
  // date, in the future or 315 days back or more, a mobile that is no
  // Indian mobile), ErrFormFNotForScan for a form's age outside 12 to 50,
  // ErrNotPCPNDTListed, ErrFormFNumbering.
  Result<FormF> SaveFormF(const Ctx& ctx, int64_t study_id, int64_t staff_id, const FormF& form);
  // Adds a correction to the study's filed form. Refusals: ErrEmptyCorrection;
  // not found when the study has no form.
  Result<FormF> AddFormFNote(const Ctx& ctx, int64_t study_id, std::string_view note, int64_t staff_id);

  // The forms filed in the local month holding t, by number as text.
  Result<FormFRegister> Register(const Ctx& ctx, Time t);
  // The same as CSV: a header row and one row per form, written to out.
  // An error after part of it was written leaves that part written.
  Error RegisterCSV(const Ctx& ctx, Time t, std::ostream& out);

 private:
  Result<std::vector<service::Study>> ReadStudies(store::Runner& on, std::string_view where,
                                                  const store::Args& args);
  Result<service::Study> ReadOne(store::Runner& on, int64_t id);
  void Changed(store::Tx& tx, int64_t study_id, std::string_view kind = "radiology_changed");
  Result<FormF> ReadForm(store::Runner& on, const service::Study& study, const std::string& registration);

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<realtime::Hub> hub_;
  std::string folder_;
  std::shared_ptr<branding::Branding> branding_;
  const Clock& clock_;
};

}  // namespace corv::service
