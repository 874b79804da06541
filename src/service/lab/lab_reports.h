// LabReports: the files filed against lab orders (the analyser's printout,
// an outside lab's scan, a corrected copy).
//
// Each file is stored through the stored-upload writer (service/system/
// uploads.h) in the clinic's reports folder under a name the server
// chooses, with a row in lab_report_files that keeps the name it arrived
// with (cleaned for display), its size and SHA-256. An order's files are
// numbered from 1 in filing order. A file that repeats one already filed
// against the order, by content or by name (ignoring case), is kept and
// marked, never refused. No file lies in the folder without its row: a row
// that cannot be written takes its file with it.
//
// LabReports holds the shared database handle and the folder; one instance
// is built at start and shared by every request. No state in memory.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "domain/records/staff.h"
#include "service/lab/records.h"
#include "service/system/uploads.h"
#include "store/db.h"

namespace corv::service {

class LabReports {
 public:
  LabReports(std::shared_ptr<store::DB> db, std::string folder, const Clock& clock = Clock::System());

  struct Attached {
    int number = 0;         // the file's place among the order's files
    std::string name;       // the display name
    std::string duplicate;  // "file", "name" or ""
    std::string note;       // the duplicate's sentence, or ""
  };
  // Files what in holds against the order (which gets its lab result row,
  // numbered LB, if it has none). Failures: the type refusal (ErrUploadType),
  // not found for an unknown order, the upload writer's refusals,
  // "finding the test: ...", "starting the result: ...", "recording the
  // report: ...".
  Result<Attached> Attach(const Ctx& ctx, int64_t order_id, std::string_view uploaded_name, std::istream& in,
                          const domain::Staff& by);
  // The order's files, oldest first, numbered from 1.
  Result<std::vector<ReportFile>> Reports(const Ctx& ctx, int64_t order_id);
  // The order's n-th file (from 1); 0 or less for the newest. Not found when
  // there is no such file or it is not inside the folder.
  Result<OpenedUpload> Open(const Ctx& ctx, int64_t order_id, int number);
  // The patient of the order's visit; 0 when it cannot be read.
  int64_t PatientOfOrder(const Ctx& ctx, int64_t order_id);

 private:
  std::shared_ptr<store::DB> db_;
  std::string folder_;
  const Clock& clock_;
};

}  // namespace corv::service
