// Reads: the read-only views of bills for the front desk, the pharmacy
// counter and the day's bill register: the bill list of a period with its
// totals, the credit notes of a period, and one bill as the bill screen
// shows it (what each line sets going, what the visit has already paid for);
// one lab order as the bench's result screen opens it; and the patient
// directory, a patient's record and one visit as any member of staff reads
// them (service/clinical/patient_records.cpp, visit_detail.cpp).
//
// These change nothing and publish nothing. Reads holds only the shared
// database handle and the clock (for "today"); one instance serves every
// request. Each view is a handful of queries with fixed caps, so a patient
// with years of visits costs what a new one does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "domain/records/invoice.h"
#include "base/timeutil.h"
#include "service/clinical/patient_record.h"
#include "service/clinical/visit_detail.h"
#include "service/common/period.h"
#include "service/lab/lab_order.h"
#include "service/system/access.h"
#include "store/db.h"

namespace corv::json {
class Writer;
}

namespace corv::service {

// Which bills the list shows.
struct BillFilter {
  Period period;       // raised at or after from and before to
  // "" or "all": both tills; anything else must match the till that holds
  // the bill's money (MoneyTillSQL).
  std::string till;
  std::string status;  // a status, "unpaid" (pending_payment or due), else all
  std::string search;  // in the bill number or the patient's name (LIKE)
  int64_t page = 1;    // below 1: 1
  int64_t size = 25;   // below 1 or above 200: 25
};

inline constexpr int64_t kBillPageSize = 25;
inline constexpr int64_t kBillPageMax = 200;

struct BillRow {
  int64_t invoice_id = 0;
  std::string number;
  int64_t patient_id = 0;
  std::string patient_name;
  std::optional<std::string> token;  // omitted when none
  // The till whose drawer holds its money (MoneyTillSQL): the one that took
  // its payment, its own till while unpaid.
  std::string till;
  std::string status;
  std::string items;  // the lines' descriptions joined with ", "
  domain::Paise discount;
  domain::Paise total;
  std::string mode;          // of the latest payment; "" when none
  std::string collected_by;  // who took that payment; "" when none
  std::string when;          // paid or, while unpaid, raised; stored form
  domain::Paise refunded;

  void WriteJSON(json::Writer& w) const;
};

// One page of the list and the totals of the whole selection.
struct Bills {
  std::vector<BillRow> rows;
  int64_t total = 0;
  int64_t page = 1;
  int64_t size = kBillPageSize;
  int64_t pages = 0;
  domain::Paise sum;
  domain::Paise refunded;

  void WriteJSON(json::Writer& w) const;
};

struct CreditNoteRow {
  std::string number;
  std::string invoice_number;
  std::string patient_name;
  std::string till;  // the till it was filed under, whose drawer paid it
  domain::Paise amount;
  std::string mode;
  std::string reason;    // the reason's label; "" for an unknown key
  std::string given_by;  // "" when none
  std::string when;      // as the store gives the time back

  void WriteJSON(json::Writer& w) const;
};

struct InvoiceDetail {
  domain::Invoice invoice;
  std::string patient_name;
  int64_t patient_id = 0;
  std::optional<std::string> token;  // omitted when none
  std::string age_sex;               // "34 F"; "" when the age is unknown
  std::string ordered_by;            // who raised the bill
  // The lines of the visit's paid bills (id, description and amount only).
  std::vector<domain::InvoiceItem> already_paid;
  // Line description -> where its work goes.
  std::map<std::string, std::string> routes;
  // The departments that take up its work once paid, of "lab", "nurse",
  // "radiology" and "pharmacy", in that order.
  std::vector<std::string> work_to;
  std::string paid_mode;  // omitted when empty
  // Once paid, the till whose drawer holds its money (MoneyTillSQL), where
  // it is refunded; omitted while unpaid.
  std::string paid_till;

  void WriteJSON(json::Writer& w) const;
};

class Reads {
 public:
  explicit Reads(std::shared_ptr<store::DB> db, const Clock& clock = Clock::System())
      : db_(std::move(db)), clock_(clock) {}

  // Two queries whatever the period: the totals, then the page (newest
  // first). Failures: "counting bills: <cause>", "reading bills: <cause>".
  Result<Bills> ListBills(const Ctx& ctx, BillFilter filter);
  // Every bill raised in the period, newest first, read in one query, with
  // the count and sums of those very rows (a bill raised meanwhile is in
  // the rows and the totals, or in neither). Failure: "reading bills:
  // <cause>".
  Result<Bills> AllBills(const Ctx& ctx, const Period& period);
  // The credit notes given in the period, in the order given. Failure:
  // "reading credit notes: <cause>".
  Result<std::vector<CreditNoteRow>> CreditNotes(const Ctx& ctx, const Period& period);
  // One bill with its patient, lines, work routes and the visit's paid
  // lines; not found when there is no such bill. Failures: "reading the
  // bill: <cause>", "reading the lines: <cause>", "reading settled lines:
  // <cause>".
  Result<InvoiceDetail> Invoice(const Ctx& ctx, int64_t bill_id);
  // One lab order with its values in their order (or one blank value named
  // after the test when none are entered); the report files are left to
  // the caller. Not found when there is no such order. Failures: "reading
  // the order: <cause>", "reading existing values: <cause>"; remarks that
  // cannot be read are left empty.
  Result<LabOrderView> LabOrder(const Ctx& ctx, int64_t order_id);

  // Patients newest first whose name, phone or code holds the trimmed
  // search (LIKE: % and _ act as wildcards; ASCII case is ignored on SQLite
  // only); filter "dues" keeps those with a bill pending payment or due,
  // "today" those with a visit dated today (local). Failure: "searching
  // patients: <cause>".
  Result<std::vector<DirectoryRow>> Directory(const Ctx& ctx, const DirectoryQuery& q);
  // The patient's record; not found when there is no such patient. Two
  // reads: the patient with the totals ("looking up a patient: <cause>"),
  // then the timeline, diagnoses, prescriptions and lab values together
  // ("reading the timeline: <cause>"). With an access line (staff id not 0)
  // it also writes that line once the record is read: in the same
  // statement as the second read where the engine allows (PostgreSQL),
  // else right after it. A failed line leaves the record whole and is
  // told in the record's access_error.
  Result<PatientRecord> Patient(const Ctx& ctx, int64_t patient_id, const AccessLine* access = nullptr);
  // One visit; not found when there is no such visit. The patient's visit
  // count and other visits, the vitals and the consultation are left empty
  // when they cannot be read; the lists fail the view ("reading the
  // prescription: ", "reading outside advice: ", "reading orders: ",
  // "reading recent results: ", ...).
  Result<VisitDetail> Visit(const Ctx& ctx, int64_t visit_id);

 private:
  // The patient's recurring diagnoses of visits other than visit_id: from
  // the newest 200 consultations with one, grouped ignoring case and blanks
  // round them, most frequent first (then the latest seen), at most 12.
  Result<std::vector<ProblemLine>> Problems(store::Runner& on, int64_t patient_id, int64_t visit_id);
  // The 15 drugs prescribed most recently at visits other than visit_id
  // (from the newest 200 lines), each as at its newest prescription with
  // the count of its lines.
  Result<std::vector<MedicineLine>> PastMedicines(store::Runner& on, int64_t patient_id, int64_t visit_id);

  std::shared_ptr<store::DB> db_;
  const Clock& clock_;
};

}  // namespace corv::service
