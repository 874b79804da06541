// Casualty: the emergency case sheet of a casualty visit, its running bill,
// the medico-legal rule and the close.
//
// Casualty runs backwards: the patient is treated first and billed at
// discharge. Open gives a casualty visit its sheet (one per visit) and its
// case bill on the reception till, which starts with one emergency
// attendance (EMG-ATT) unless the visit already has an unpaid bill. The case
// bill is always the visit's first unpaid bill, else its first bill, for
// charges and for what the sheet shows alike, so nothing is added to a
// settled bill. Every order that charges create goes straight to its bench
// queue with an exemption row (service/clinical/exemptions.h). A package is
// a starting list of separate, editable lines.
//
// A case of the types accident, poisoning, assault and burns is
// medico-legal (never taken from a request) and closes only once the police
// station, the case number and the intimation time are recorded. Close
// takes the consumables and medicines on the case bill off the shelf (a
// line naming no active medicine, or whose medicine has no unexpired batch
// holding the whole quantity, is skipped), each as its line's dispense, so
// its cost counts and the line's pharmacy order is done with it (a line
// the pharmacy handed over first is not taken again), and closes the sheet, all in one
// transaction guarded by the sheet not being closed yet: a retry or a
// double click never takes stock twice, and a close that fails leaves
// neither stock moved nor the sheet closed. A closed sheet never changes
// again; the case bill is settled at the desk like any bill, and the visit
// stays open.
//
// Casualty holds the database handle, the hub, the billing service and the
// clock; it keeps no state and is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "domain/records/invoice.h"
#include "domain/records/staff.h"
#include "service/billing/lines.h"
#include "store/db.h"

namespace corv::realtime {
class Hub;
}

namespace corv::service {

class Billing;

// "that visit is not a casualty case"
extern const Error ErrNotACasualty;
// "that case sheet is closed and cannot be changed"
extern const Error ErrCaseClosed;
// "a medico-legal case needs the police intimation before it can be closed"
extern const Error ErrNeedsPoliceIntimation;

// The case sheet as the routes give it.
struct Case {
  int64_t id = 0;
  int64_t visit_id = 0;
  int64_t patient_id = 0;
  std::string patient_name;
  std::optional<std::string> token;
  std::string case_type;
  std::string brought_by;
  std::optional<int64_t> attending_doctor_id;
  std::optional<int64_t> assisting_nurse_id;
  std::string on_arrival;
  std::string treatment;
  std::string outcome;
  bool is_mlc = false;
  std::string police_station;
  std::string mlc_number;
  std::optional<Time> mlc_intimated_at;
  std::optional<Time> arrived_at;
  std::optional<Time> discharged_at;
  std::optional<Time> closed_at;
  int64_t invoice_id = 0;  // 0 when the visit has no bill
  std::optional<domain::Invoice> invoice;

  // id, visitId, patientId, patientName, token, caseType, broughtBy,
  // attendingDoctorId, assistingNurseId, onArrival, treatment, outcome,
  // isMlc, policeStation, mlcNumber, mlcIntimatedAt, arrivedAt,
  // dischargedAt, closedAt, invoiceId, invoice; the optional ones omitted
  // when empty. Times as RFC 3339.
  void WriteJSON(json::Writer& w) const;
};

// A casualty arrival without a case sheet.
struct CasualtyArrival {
  int64_t visit_id = 0;
  std::string patient_name;
  std::string token;  // omitted when empty
  std::optional<Time> arrived_at;
  std::string age_sex;  // omitted when empty
  std::string reason;   // omitted when empty

  void WriteJSON(json::Writer& w) const;
};

// A casualty package offered on the case screen.
struct CasualtyPackage {
  int64_t id = 0;
  std::string code;
  std::string name;
  int64_t lines = 0;
  int64_t indicative_total_paise = 0;  // default quantities at today's rates

  void WriteJSON(json::Writer& w) const;
};

// The body of an update. Every text replaces the stored one, empty too.
struct CaseUpdate {
  std::string case_type;  // empty keeps the stored type
  std::string brought_by;
  int64_t assisting_nurse_id = 0;  // 0 or less clears the nurse
  std::string on_arrival;
  std::string treatment;
  std::string outcome;
  std::string police_station;
  std::string mlc_number;
  bool mlc_intimated = false;  // true records the first intimation time

  // caseType, broughtBy, assistingNurseId, onArrival, treatment, outcome,
  // policeStation, mlcNumber, mlcIntimated.
  void Read(json::Fields& f);
};

class Casualty {
 public:
  Casualty(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub,
           std::shared_ptr<Billing> billing, const Clock& clock = Clock::System());

  // Gives the casualty visit its sheet (an existing one is left as it is)
  // and makes sure of its case bill; tokens/casualty_opened every time. An
  // empty case type is other. The sheet commits before the bill is made, so
  // a failed bill is tried again by the next Open.
  Result<Case> Open(const Ctx& ctx, int64_t visit_id, std::string_view case_type, std::string_view brought_by,
                    int64_t staff_id);
  // The sheet with its case bill (left out when it cannot be read).
  Result<Case> Get(const Ctx& ctx, int64_t visit_id);
  Result<Case> Update(const Ctx& ctx, int64_t visit_id, const CaseUpdate& req);
  // Adds the lines to the case bill, then releases every waiting order of
  // the bill past the payment gate (a second transaction: when it fails,
  // the next charge releases them). discounts_by: when set, line discounts
  // are held to that staff member's right to approve discounts and their
  // cap, as on any bill.
  Result<Case> AddCharges(const Ctx& ctx, int64_t visit_id, const std::vector<LineRequest>& lines,
                          int64_t staff_id, const domain::Staff* discounts_by = nullptr);
  Result<Case> RemoveCharge(const Ctx& ctx, int64_t visit_id, int64_t line_id);
  // The package's items as separate lines, through AddCharges. A package
  // without items (or no such package) is not found.
  Result<Case> ApplyPackage(const Ctx& ctx, int64_t visit_id, int64_t package_id, int64_t staff_id);
  // Closes the sheet (outcome empty: discharged) after the medico-legal
  // check, taking the case bill's consumables and medicines off the shelf;
  // billing/casualty_closed with the visit and the case bill.
  Result<Case> Close(const Ctx& ctx, int64_t visit_id, std::string_view outcome, int64_t staff_id);

  // Casualty visits without a sheet, not closed or cancelled, oldest first.
  Result<std::vector<CasualtyArrival>> Waiting(const Ctx& ctx);
  // Open sheets, newest arrival first; summary fields only (visitId,
  // patientName, token, caseType, isMlc, arrivedAt).
  Result<std::vector<Case>> OpenCases(const Ctx& ctx);
  // Active casualty packages that have items, by name.
  Result<std::vector<CasualtyPackage>> Packages(const Ctx& ctx);

 private:
  // The case bill of the visit inside tx, made (with one EMG-ATT) when the
  // visit has no unpaid bill; under the visit's lock, so two opens make one.
  Error EnsureInvoice(const Ctx& ctx, int64_t visit_id, int64_t patient_id, int64_t staff_id);
  // Inside the close: what the case bill's consumables and medicines used
  // comes off the shelf once, as each line's dispense (service/pharmacy/
  // line_dispense.h), and the line's waiting pharmacy order is completed
  // with it; a line the pharmacy handed over already is left as it is.
  Error TakeWhatWasUsed(store::Tx& tx, int64_t bill_id, int64_t staff_id, Time now);
  // ErrNotFound without a sheet, ErrCaseClosed for a closed one.
  Error CheckOpen(store::Runner& on, int64_t visit_id);

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<realtime::Hub> hub_;
  std::shared_ptr<Billing> billing_;
  const Clock& clock_;
};

}  // namespace corv::service
