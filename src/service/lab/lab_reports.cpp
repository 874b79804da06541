/*
 * Files uploaded reports against lab orders and reads them back, with the bytes in a folder and
 * the facts about them in lab_report_files. Attaching checks the name and the order, writes the
 * file, then records its row in a transaction that also compares it with the order's earlier
 * files. Listing and opening both count rows by ascending id, so a number given by one finds the
 * same file through the other.
 */
#include "service/lab/lab_reports.h"

#include <unistd.h>

#include "base/text.h"
#include "domain/docnumber.h"
#include "service/common/errors.h"

namespace corv::service {

namespace {

// Only the short code is stored with the row, and the sentence is made from it on each answer. Any
// other code, "" included, gives "", which ReportFile::WriteJSON then leaves out.
std::string DuplicateNote(std::string_view why) {
  if (why == "file") return "This is the same document as one already filed against this test.";
  if (why == "name") return "A report with this name is already filed against this test.";
  return "";
}

}  // namespace

// The clock is held by reference, so it must outlive this object.
LabReports::LabReports(std::shared_ptr<store::DB> db, std::string folder, const Clock& clock)
    : db_(std::move(db)), folder_(std::move(folder)), clock_(clock) {}

Result<LabReports::Attached> LabReports::Attach(const Ctx& ctx, int64_t order_id,
                                                std::string_view uploaded_name, std::istream& in,
                                                const domain::Staff& by) {
  // The type and the order are checked before anything is written, so a refusal here leaves
  // neither a result row nor a file behind.
  CORV_RETURN_IF_ERROR(CheckUploadType(uploaded_name));
  auto order = db_->QueryRow(ctx, "SELECT id FROM orders WHERE id = ?", {order_id});
  if (!order.ok()) {
    if (order.error().Is(store::ErrNoRows)) return NotFound("order " + std::to_string(order_id));
    return Error::Wrap(order.error(), "finding the test");
  }
  const Time now = clock_.Now();
  // The second and later reports of an order find its result row already there; DO NOTHING keeps
  // that row's number and remarks as they are.
  auto started = db_->Exec(ctx,
                           "INSERT INTO lab_results (order_id, number, remarks) VALUES (?, ?, '') "
                           "ON CONFLICT (order_id) DO NOTHING",
                           {order_id, domain::DocumentNumber(domain::docprefix::kLabResult, now)});
  if (!started.ok()) return Error::Wrap(started.error(), "starting the result");

  CORV_ASSIGN_OR_RETURN(StoredUpload stored,
                        WriteUpload(folder_, "order-" + std::to_string(order_id), uploaded_name, in, clock_));
  Attached out;
  out.name = DisplayName(uploaded_name);
  std::optional<int64_t> earlier;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(auto same, tx.Query("SELECT id, content_hash, original_name FROM lab_report_files "
                                              "WHERE order_id = ? ORDER BY id",
                                              {order_id}));
    // Content is compared before names, and the oldest match wins. With "cbc.pdf" (hash A) and
    // "old.pdf" (hash B) already filed, a new "CBC.pdf" with hash B is marked "file" and points at
    // old.pdf, not "name" pointing at cbc.pdf.
    for (const store::Row& r : same) {
      if (r.Text(1) == stored.sha256) {
        earlier = r.Int(0);
        out.duplicate = "file";
        break;
      }
    }
    // Names count only when no content matched. Testing earlier on each turn also keeps the first
    // name match when several rows share the name.
    for (const store::Row& r : same) {
      if (!earlier && text::EqualFold(r.Text(2), out.name)) {
        earlier = r.Int(0);
        out.duplicate = "name";
      }
    }
    CORV_RETURN_IF_ERROR(
        tx.Exec(
              "INSERT INTO lab_report_files (order_id, stored_path, original_name, size_bytes, content_hash, "
              "duplicate_of, duplicate_why, attached_by, attached_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {order_id, stored.path, out.name, stored.size, stored.sha256, earlier, out.duplicate,
               by.id > 0 ? store::Value(by.id) : store::Value(nullptr), now})
            .error());
    // Counted after the insert, so the new row is included: with two files already there, this one
    // is number 3.
    CORV_ASSIGN_OR_RETURN(
        auto count, tx.QueryRow("SELECT COUNT(*) FROM lab_report_files WHERE order_id = ?", {order_id}));
    out.number = static_cast<int>(count.Int(0));
    return {};
  });
  // The file was on disk before the transaction began and a rollback does not touch it, so it is
  // removed by hand.
  if (err) {
    ::unlink(stored.path.c_str());
    return Error::Wrap(err, "recording the report");
  }
  out.note = DuplicateNote(out.duplicate);
  return out;
}

Result<std::vector<ReportFile>> LabReports::Reports(const Ctx& ctx, int64_t order_id) {
  auto rows = db_->Query(ctx,
                         "SELECT f.original_name, f.size_bytes, f.attached_at, COALESCE(s.name, ''), "
                         "f.duplicate_why FROM lab_report_files f LEFT JOIN staff s ON s.id = f.attached_by "
                         "WHERE f.order_id = ? ORDER BY f.id",
                         {order_id});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the reports");
  std::vector<ReportFile> out;
  for (const store::Row& r : *rows) {
    ReportFile f;
    // The number is the row's position in id order and is not stored, so this ORDER BY must stay
    // the same as the one in Open.
    f.number = static_cast<int>(out.size()) + 1;
    f.name = r.Text(0);
    f.size_bytes = r.Int(1);
    if (auto at = r.Instant(2)) f.when = timeutil::RFC3339UTC(*at);
    f.by = r.Text(3);
    f.duplicate = r.Text(4);
    f.note = DuplicateNote(f.duplicate);
    out.push_back(std::move(f));
  }
  return out;
}

// Number 1 reads OFFSET 0 and number 3 reads OFFSET 2; a number past the end yields no row and so
// not found. Zero or less reverses the order and takes the last file filed.
Result<OpenedUpload> LabReports::Open(const Ctx& ctx, int64_t order_id, int number) {
  auto row = number >= 1 ? db_->QueryRow(ctx,
                                         "SELECT stored_path FROM lab_report_files WHERE order_id = ? "
                                         "ORDER BY id LIMIT 1 OFFSET ?",
                                         {order_id, number - 1})
                         : db_->QueryRow(ctx,
                                         "SELECT stored_path FROM lab_report_files WHERE order_id = ? "
                                         "ORDER BY id DESC LIMIT 1",
                                         {order_id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return NotFound("report of order " + std::to_string(order_id));
    return row.error();
  }
  return OpenUpload(folder_, row->Text(0));
}

// A failed query and an order that does not exist both give 0, so a caller must take 0 as
// "unknown" and not as a patient id.
int64_t LabReports::PatientOfOrder(const Ctx& ctx, int64_t order_id) {
  auto row = db_->QueryRow(
      ctx, "SELECT v.patient_id FROM orders o JOIN visits v ON v.id = o.visit_id WHERE o.id = ?", {order_id});
  return row.ok() ? row->Int(0) : 0;
}

}  // namespace corv::service
