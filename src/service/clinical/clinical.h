// Clinical: the doctor's side of a visit and the benches that do its work.
//
//   consultation.cpp  saving a consultation (notes, prescription, outside
//                     advice, review date, referral, orders billed at once;
//                     a casualty visit's orders released past the payment
//                     gate with an exemption row each) and closing a visit
//   work.cpp          the benches' queues, starting an order, entering its
//                     result (flags, panic limits, critical calls), and the
//                     events of finished work
//   results.cpp       finished work: a bench's completed list, the doctor's
//                     newest results and the tests still out
//   sign_off.cpp      the pathologist's sign-off: the switch, the results
//                     that wait for it, and signing them
//   vitals.cpp        vitals readings, the nurse's pending list and the
//                     clinic's default figures
//
// An order moves in_queue -> in_progress -> completed through updates
// guarded by its current status, so of two staff members acting on one
// order only the first succeeds; the other gets ErrNotFound ("that work is
// not waiting in a queue" / "that work is not in a queue"). A lab order
// entered while the clinic's sign-off is on stays in_progress with its
// result verified and unsigned until Sign completes it. A pharmacy order
// may be started here but is completed only by its hand-over at the
// pharmacy (ErrPharmacyOrderHandedOver).
//
// Clinical holds the shared database handle, the live-update hub and the
// billing service; one instance is built at start and shared by every
// request. It keeps no state between calls. Every event follows the commit
// of the transaction that made the change.
//
// Errors: refusals are the sentinels below (a referral to someone who does
// not see patients is appointments' ErrNotADoctor); a record that is not there is
// ErrNotFound (service/common/errors.h); database failures carry the step's
// own sentence ("saving the consultation: <cause>").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "domain/records/invoice.h"
#include "domain/records/staff.h"
#include "service/billing/lines.h"
#include "store/db.h"

namespace corv::json {
class Fields;
class Writer;
}  // namespace corv::json

namespace corv::realtime {
class Hub;
}

namespace corv::service {

class Billing;

// "a review date is a day after this visit"
extern const Error ErrReviewDate;
// "that visit was cancelled"
extern const Error ErrVisitCancelled;
// "a value is past its panic limit — record who was told before releasing it"
extern const Error ErrPanicNotTold;
// "only the pathologist named under Staff signs lab reports"
extern const Error ErrNotThePathologist;
// "a pharmacy order is done by handing it over at the pharmacy, where it
// leaves the shelf" (409): RecordResult never completes one, since its
// stock and cost move only with the hand-over (Pharmacy::HandOverOrder).
extern const Error ErrPharmacyOrderHandedOver;

// The settings key of the sign-off switch.
inline constexpr std::string_view kPathologistSignOffKey = "lab.pathologist_signoff";

// Whether lab results wait for the pathologist's signature: the setting
// holds exactly "1". A missing row or a failed read counts as off.
bool PathologistSignOff(store::Runner& on);

// --- requests ---

struct PrescriptionLine {
  std::string drug;
  std::string dose;
  std::string frequency;
  int64_t days = 0;
  std::string instructions;

  // drug, dose, frequency, days, instructions.
  void Read(json::Fields& f);
  void WriteJSON(json::Writer& w) const;
};

// A test advised outside the clinic: never billed or queued.
struct AdvisedLine {
  int64_t rate_item_id = 0;  // 0 when freely typed
  std::string text;

  // rateItemId, text.
  void Read(json::Fields& f);
  void WriteJSON(json::Writer& w) const;
};

struct SaveConsultationRequest {
  std::string complaint;
  std::string examination;
  std::string diagnosis;
  std::string icd_code;
  std::string advice;
  std::string review_on;  // YYYY-MM-DD or empty
  int64_t refer_to = 0;   // 0: no referral
  std::vector<PrescriptionLine> prescription;
  std::vector<LineRequest> orders;
  std::vector<AdvisedLine> advised;

  // complaint, examination, diagnosis, icdCode, advice, reviewOn, referTo,
  // prescription [{drug, dose, frequency, days, instructions}], orders
  // (bill lines), advised [{rateItemId, text}].
  void Read(json::Fields& f);
};

// One value of a result.
struct ResultValue {
  std::string analyte;
  std::optional<double> value;
  std::string text;  // a value that is not a number
  std::string unit;
  std::optional<double> ref_low;
  std::optional<double> ref_high;
  std::string original;  // the analyser's own value when a technician changed it
  std::optional<double> panic_low;
  std::optional<double> panic_high;

  // analyte, value, text, unit, refLow, refHigh, original, panicLow,
  // panicHigh.
  void Read(json::Fields& f);
};

// The result of one order as the bench (or an analyser run) enters it.
struct ResultRequest {
  std::vector<ResultValue> values;
  std::string remarks;
  std::string notes;
  std::string told;  // whom the staff member told of a value past a panic limit

  // values, remarks, notes, told.
  void Read(json::Fields& f);
};

// One reading; absent keys store null.
struct VitalsReading {
  std::optional<int64_t> bp_systolic;
  std::optional<int64_t> bp_diastolic;
  std::optional<int64_t> pulse;
  std::optional<double> temp_f;
  std::optional<int64_t> spo2;
  std::optional<double> weight_kg;
  std::optional<double> height_cm;
  std::optional<double> head_circumference_cm;

  // bpSystolic, bpDiastolic, pulse, tempF, spo2, weightKg, heightCm,
  // headCircumferenceCm: numbers, whole ones for the integer figures;
  // anything else fails the read.
  void Read(json::Fields& f);
};

// The clinic's starting figures for the vitals form.
struct VitalsDefaults {
  int64_t systolic = 120;
  int64_t diastolic = 80;
  int64_t pulse = 78;
  double temp_f = 98.6;
  int64_t spo2 = 98;

  // systolic, diastolic, pulse, tempF, spo2; a missing key reads as 0.
  void Read(json::Fields& f);
  void WriteJSON(json::Writer& w) const;
};

// --- lists ---

// One row of a bench list. What some keys hold differs by list (see
// Queue, SentForTests, Completed and VitalsPending).
struct QueueItem {
  int64_t order_id = 0;
  int64_t visit_id = 0;
  std::optional<std::string> token;
  std::string patient_name;
  std::string age_sex;
  std::string allergies;
  std::string description;
  std::optional<std::string> doctor;
  std::string status;
  std::string ordered_at;
  std::string notes;
  std::string result_type;
  std::string unit;  // omitted when empty
  std::optional<double> ref_low;
  std::optional<double> ref_high;
  int64_t report_count = 0;
  std::string sample_number;  // omitted when empty
  // The nurse's lists and the benches' queues only: YYYY-MM-DD of the
  // visit's token date when it is an earlier day; empty (omitted) for
  // today's.
  std::string token_date;

  // hasReport is reportCount above 0.
  void WriteJSON(json::Writer& w) const;
};

// One finished result for the ordering doctor (a lab order or a study).
struct ResultSummary {
  int64_t order_id = 0;
  int64_t visit_id = 0;
  int64_t patient_id = 0;
  std::string patient_name;
  std::string test;
  std::string summary;
  std::string flag;  // low, high or normal; omitted when empty (nothing was compared)
  bool has_report = false;
  int64_t report_count = 0;
  std::string completed_at;
  int64_t study_id = 0;  // omitted when 0

  void WriteJSON(json::Writer& w) const;
};

// One lab result waiting for the pathologist's signature.
struct ToSign {
  int64_t result_id = 0;
  int64_t order_id = 0;
  std::string number;
  std::string patient;
  std::string age_sex;
  std::string test;
  std::string summary;
  bool flagged = false;
  bool critical = false;
  std::string entered_by;
  std::string verified_at;  // RFC 3339 UTC

  void WriteJSON(json::Writer& w) const;
};

class Clinical {
 public:
  Clinical(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub, std::shared_ptr<Billing> billing,
           const Clock& clock = Clock::System());

  // --- consultation and visit close ---
  // Saves the visit's consultation (created by the first save, updated by
  // every later one), replaces its prescription and outside advice (a
  // prescription line the pharmacy has handed over or holds on a bill stays,
  // and a repeat of it in the request takes its place rather than a new
  // row), and moves the visit to in_service; then, when orders were sent, raises a
  // reception bill for exactly those orders (a casualty visit's orders are
  // released at once). One transaction, with the bill and the release each
  // in a savepoint of their own: a failure of either is answered, and what
  // was stored before it (the consultation, then the bill) stays. Answers
  // the new bill, or nothing without orders.
  Result<std::optional<domain::Invoice>> SaveConsultation(const Ctx& ctx, int64_t visit_id,
                                                          const domain::Staff& by,
                                                          const SaveConsultationRequest& req);
  // Closes the visit (a closed one stays as it is; one opened again by a
  // later consultation keeps the time it was first closed);
  // tokens/visit_closed.
  Error CloseVisit(const Ctx& ctx, int64_t visit_id, const domain::Staff& by);

  // --- the benches ---
  // The orders of a kind in_queue or in_progress, with their tube at the
  // bench when they have one, and no verified lab result; by release, an
  // earlier day's marked with its visit's token date.
  Result<std::vector<QueueItem>> Queue(const Ctx& ctx, std::string_view kind);
  // in_queue -> in_progress.
  Error StartOrder(const Ctx& ctx, int64_t order_id, int64_t staff_id);
  // Enters an order's result (see the file comment and work.cpp).
  Error RecordResult(const Ctx& ctx, int64_t order_id, const domain::Staff& by, const ResultRequest& req);

  // --- finished work ---
  // The doctor's newest finished lab results and radiology reports, newest
  // first; a limit of 0 or below means 10.
  Result<std::vector<ResultSummary>> RecentResults(const Ctx& ctx, int64_t doctor_id, int limit);
  // The doctor's ten newest orders not done yet.
  Result<std::vector<QueueItem>> SentForTests(const Ctx& ctx, int64_t doctor_id);
  // A kind's completed orders, newest first; limit 1 to 200, else 50.
  Result<std::vector<QueueItem>> Completed(const Ctx& ctx, std::string_view kind, int limit);

  // --- the pathologist's sign-off ---
  Error SetPathologistSignOff(const Ctx& ctx, bool on);
  // Verified, unsigned results whose order is in progress, oldest first.
  Result<std::vector<service::ToSign>> ToSign(const Ctx& ctx);
  // Signs each result still waiting (others are skipped) and completes its
  // order, one transaction per result. A failure stops the signing and
  // returns the count signed so far with it (*signed_count).
  Error Sign(const Ctx& ctx, const std::vector<int64_t>& result_ids, const domain::Staff& by,
             int64_t* signed_count);

  // --- vitals ---
  Error RecordVitals(const Ctx& ctx, int64_t visit_id, int64_t staff_id, const VitalsReading& reading);
  // The open visits without vitals, by arrival: today's, and those of
  // earlier days with a doctor that the day's work holds (DaysWork),
  // each marked with its token date.
  Result<std::vector<QueueItem>> VitalsPending(const Ctx& ctx);
  // The clinic's figures, the built-in ones where none is stored.
  Result<service::VitalsDefaults> VitalsDefaults(const Ctx& ctx);
  // Stores all five figures together.
  Error SetVitalsDefaults(const Ctx& ctx, const service::VitalsDefaults& d);

 private:
  struct OrderRef {
    int64_t id = 0;
    int64_t visit_id = 0;
    int64_t ordered_by = 0;
    std::string kind;
    std::string description;
  };
  // The events of a finished order, after tx's commit.
  void ResultReady(store::Tx& tx, const OrderRef& order);
  // One bench event for the order on its kind's topic, after tx's commit.
  void PublishQueue(store::Tx& tx, const std::string& kind, int64_t order_id, std::string event);
  std::string Today() const;

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<realtime::Hub> hub_;
  std::shared_ptr<Billing> billing_;
  const Clock& clock_;
};

}  // namespace corv::service
