// Reception: the front desk's patients, registrations, fee quotes, referral
// sources, visit tokens and the day's queues.
//
// A patient is recognised by phone (stored as digits, service/common/phone.h) and
// numbered "P-" and six digits from the highest id the registering
// transaction sees, read under a lock on the clinic's patient numbers
// (store::LockName), so new patients created at once take turns and each
// gets its own number. A registration that creates a patient looks the phone up
// again inside its transaction, under a lock on the phone
// (store::LockName), so registrations of one new phone at once make one
// patient: the later ones find it and register that patient.
//
// Registration finds or creates the patient, opens the
// day's visit (a casualty visit goes straight into service with its
// payment-gate exemption) and raises the reception bill for the quoted fee;
// all of it is one transaction, so a registration either leaves the patient,
// the visit and its bill behind, or nothing. The token ("T-001" out-patient,
// "E-001" casualty, counted per token date and kind) is issued by a separate
// call once no bill of the visit is unpaid. The call holds the visit's row
// and a lock on its day's series (store::LockName) until it commits, so
// calls at once take turns: a visit asked twice keeps its one token, and two
// visits never compute the same number; the database's unique index still
// refuses a repeat (a day's series is full after T-1000).
//
// Reception holds the shared database handle, the live-update hub and the
// billing service; one instance is built at start and shared by every
// request. It keeps no state between calls. Events are published after the
// commit: tokens/visit_registered and tokens/token_issued.
//
// Errors: refusals are the sentinels below (wrapped with detail where the
// sentence carries a number); a record that is not there is ErrNotFound
// (service/common/errors.h); database failures carry the step's own sentence
// ("opening the visit: <cause>").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "domain/records/invoice.h"
#include "domain/records/patient.h"
#include "domain/records/visit.h"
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

// "a patient needs a name"
extern const Error ErrPatientNeedsName;
// "a date of birth is a day in the past"
extern const Error ErrDateOfBirth;
// "sex is male, female or other, or left blank"
extern const Error ErrUnknownSex;
// "the prescription cannot print in that language"
extern const Error ErrUnknownLanguage;
// "came through is walked in, a doctor, a patient, a camp or online"
extern const Error ErrCameThrough;
// "say which doctor, camp or listing"
extern const Error ErrNameTheReferrer;
// "this visit still has <n> unpaid bill(s)" wraps this sentinel.
extern const Error ErrUnpaidBills;
// "a closed or cancelled visit does not go back into the queue"
extern const Error ErrVisitOver;
// "an age is in whole years, from 1 to 120"
extern const Error ErrAgeYears;

// ErrUnknownSex for a sex other than male, female, other or "".
Error CheckSex(std::string_view sex);
// ErrAgeYears for an age given outside 1 to 120; none is not checked.
Error CheckAgeYears(std::optional<int64_t> age_years);

// Which blanks of a patient's record FillSexAndAge filled.
struct FilledBlanks {
  bool sex = false;
  bool age = false;
};

// Records the sex (when not "") and the age in years (when given) on the
// patient where the record has none, never replacing what is recorded; a
// record with an age (or a date of birth, which gives one) keeps it. The
// values are taken as checked.
Result<FilledBlanks> FillSexAndAge(store::Runner& on, int64_t patient_id, std::string_view sex,
                                   std::optional<int64_t> age_years, const std::string& now);

// How a patient came, asked once at the first registration.
struct Referral {
  std::string came_through;  // "", walk_in, doctor, patient, camp, online
  int64_t referrer_id = 0;
  std::string referrer_name;
  std::string referrer_place;
  std::string note;

  // cameThrough, referrerId, referrerName, referrerPlace, note.
  void Read(json::Fields& f);
};

// A referring doctor, camp or online listing.
struct Referrer {
  int64_t id = 0;
  std::string kind;
  std::string name;
  std::string place;

  void WriteJSON(json::Writer& w) const;
};

struct RegisterRequest {
  int64_t patient_id = 0;
  std::string phone;
  std::string name;
  int64_t age_years = 0;
  std::string sex;
  std::string blood_group;
  std::string address;
  std::string allergies;
  std::string conditions;
  int64_t doctor_id = 0;
  std::string reason;
  bool casualty = false;
  bool specialist = false;
  bool new_consultation = false;
  std::string date_of_birth;
  std::optional<std::string> language;  // absent: unchanged
  bool whatsapp_consent = false;
  std::optional<Referral> referral;

  // The body of the registration route.
  void Read(json::Fields& f);
};

struct Registration {
  domain::Patient patient;
  domain::Visit visit;
  std::optional<domain::Invoice> invoice;
  bool existing_patient = false;

  // patient, visit, invoice (omitted when none), existingPatient.
  void WriteJSON(json::Writer& w) const;
};

// One fee a registration will bill.
struct Charge {
  int64_t rate_item_id = 0;
  std::string code;
  std::string label;
  int64_t amount_paise = 0;
  std::string note;  // omitted when empty

  void WriteJSON(json::Writer& w) const;
};

struct Quote {
  std::vector<Charge> charges;  // in billing order; [] when none
  bool review_offered = false;
  std::string last_seen;  // YYYY-MM-DD, omitted when empty
  bool own_fee = false;

  void WriteJSON(json::Writer& w) const;
};

// An active rate-card item as the quote reads it.
struct FeeItem {
  int64_t id = 0;
  std::string code;
  std::string name;
  int64_t price = 0;
};

// One visit in a queue.
struct QueueRow {
  int64_t visit_id = 0;
  std::optional<std::string> token;
  std::string patient_name;
  std::string age_sex;
  std::optional<std::string> doctor;
  std::string kind;
  std::string status;
  int64_t due_paise = 0;
  bool has_vitals = false;
  std::string waiting_for;  // the doctor's queue only
  // YYYY-MM-DD of a visit of an earlier day still open, kept in today's
  // queue until it is closed; empty (omitted) for today's visits.
  std::string token_date;

  void WriteJSON(json::Writer& w) const;
};

// One bill waiting at a till.
struct PendingPayment {
  int64_t invoice_id = 0;
  std::string number;
  std::string patient_name;
  std::optional<std::string> token;
  std::string items;
  int64_t total_paise = 0;
  // The till that holds its money (MoneyTillSQL): its own while it waits,
  // the one that took the payment on a receipt.
  std::string till;

  void WriteJSON(json::Writer& w) const;
};

// The reception till's day: what was taken and how, what went back out,
// what the cash drawer should hold, and the day's registrations. The till's
// payments are those it took, a pharmacy bill paid at the desk included;
// its refunds, the credit notes filed under it (paid from its drawer).
// Payments on a company account ("account") are owed, not taken: they count
// only in by_mode, recent and your_recent.
struct ShiftSummary {
  int64_t collected_paise = 0;
  int64_t collected_by_you_paise = 0;
  int64_t payments = 0;
  int64_t registered = 0;  // visits of today, cancelled ones included
  int64_t tokens = 0;
  int64_t outstanding_paise = 0;  // unpaid reception bills of any day
  std::map<std::string, int64_t> by_mode;
  std::vector<PendingPayment> recent;  // null in JSON when empty
  int64_t refunded_paise = 0;
  int64_t refunds = 0;
  int64_t cash_refunded_paise = 0;
  int64_t drawer_paise = 0;  // cash taken less cash refunded; may be negative
  // The receipts of recent that the signed-in member took (at most as many,
  // newest first); null in JSON when empty.
  std::vector<PendingPayment> your_recent;

  // collectedPaise, collectedByYouPaise, payments, registered, tokens,
  // outstandingPaise, byMode, recent, refundedPaise, refunds,
  // cashRefundedPaise, drawerPaise, yourRecent.
  void WriteJSON(json::Writer& w) const;
};

// One doctor's open visits of the day's lists, split by whether they can be
// seen.
struct DoctorQueueLists {
  std::vector<QueueRow> ready;
  std::vector<QueueRow> waiting;
  // The doctor's visits seen today (SeenOn: by kVisitSeenAt, whatever
  // their token date; closed ones are in neither list).
  int64_t seen_today = 0;
};

class Reception {
 public:
  Reception(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub,
            std::shared_ptr<Billing> billing, const Clock& clock = Clock::System());

  // --- patients ---
  // The newest patient with this phone; ErrNotFound when none, or when the
  // phone has no digits (then nothing is asked of the database).
  Result<domain::Patient> FindByPhone(const Ctx& ctx, std::string_view phone);
  Result<domain::Patient> PatientByID(const Ctx& ctx, int64_t patient_id);
  // Records a date of birth (YYYY-MM-DD, not after today) and the age
  // derived from it.
  Error SetDateOfBirth(const Ctx& ctx, int64_t patient_id, std::string_view date);

  // --- registration ---
  Result<Registration> Register(const Ctx& ctx, int64_t staff_id, const RegisterRequest& req);

  // --- fee quotes ---
  // patient 0: a new patient; doctor 0: none chosen.
  Result<Quote> QuoteCharges(const Ctx& ctx, int64_t patient_id, int64_t doctor_id, bool specialist,
                             bool new_consultation);
  // The active rate item with that id or code; nullopt when there is none.
  Result<std::optional<FeeItem>> FeeByID(const Ctx& ctx, int64_t rate_item_id);
  Result<std::optional<FeeItem>> FeeByCode(const Ctx& ctx, std::string_view code);

  // --- referral sources ---
  // Up to 20 referrers of exactly this kind whose name or place contains q,
  // ignoring case, by name.
  Result<std::vector<Referrer>> Referrers(const Ctx& ctx, std::string_view kind, std::string_view q);

  // --- tokens and queues ---
  // The visit's token, issued now when it has none.
  Result<std::string> IssueToken(const Ctx& ctx, int64_t visit_id);
  // Unpaid bills of the till, longest waiting first.
  Result<std::vector<PendingPayment>> PendingPayments(const Ctx& ctx, std::string_view till);
  // The visits of the day's work (DaysWork; not cancelled, not closed
  // unless asked): today's, and those of earlier days still to be seen
  // (waiting, or paid with no token yet), seen and open since the day
  // before began, or closed today, marked with their token date; casualty
  // first, then by arrival. doctor 0: every doctor's.
  Result<std::vector<QueueRow>> QueuedVisits(const Ctx& ctx, int64_t doctor_id, bool with_closed);
  Result<DoctorQueueLists> DoctorQueue(const Ctx& ctx, int64_t doctor_id);
  // The reception till's summary of today (the local calendar day);
  // staff_id is the signed-in person whose own collections are counted.
  Result<ShiftSummary> Shift(const Ctx& ctx, int64_t staff_id);

  // --- used inside other transactions ---
  // The newest patient with this normalised phone (ErrNotFound for none or
  // an empty phone), looked up under the phone's lock (store::LockName),
  // which tx holds until it ends: a patient another transaction creates
  // for the phone after this look-up cannot appear before then.
  Result<domain::Patient> LockPhone(store::Tx& tx, std::string_view digits);
  // Creates a patient from the request's name, phone and details with the
  // next code, created at the clock's now (to the second, as stored).
  Result<domain::Patient> CreatePatient(store::Tx& tx, const RegisterRequest& req);
  // The same, created at the given time, which the answer carries as stored.
  Result<domain::Patient> CreatePatient(store::Tx& tx, const RegisterRequest& req, Time created_at);
  // "P-" and the highest patient id plus one, at least six digits, read
  // under the lock on patient numbers, which tx holds until it ends.
  static Result<std::string> NextPatientCode(store::Tx& tx);
  // Records how the patient came (called while came_through is empty).
  Error RecordReferral(store::Tx& tx, int64_t patient_id, const Referral& ref);

  // The 16 patient columns, in the order ScanPatient reads them, for
  // "SELECT <PatientColumns> FROM patients p LEFT JOIN referrers r ...".
  static const char* const kPatientColumns;
  static const char* const kPatientFrom;
  // One row of those columns as a Patient.
  static domain::Patient ScanPatient(const store::Row& row);

  const Clock& clock() const { return clock_; }

 private:
  std::string Today() const;
  Error CheckDateOfBirth(std::string_view date) const;
  Error SetDateOfBirthOn(store::Runner& on, int64_t patient_id, std::string_view date);
  // token_issued for the visit's token, after tx's commit.
  void AnnounceToken(store::Tx& tx, int64_t visit_id, const std::string& token);
  // One patient by a condition on "p".
  Result<domain::Patient> LookUp(store::Runner& on, std::string_view where, const store::Args& args);
  // FindByPhone for a phone already normalised.
  Result<domain::Patient> FindByDigits(store::Runner& on, std::string_view digits);
  // A returning patient's sex, and age when no date of birth is sent, are
  // taken from the request where the record has none; what is recorded is
  // never replaced. An unknown sex: ErrUnknownSex.
  Error FillBlanks(store::Tx& tx, domain::Patient& p, const RegisterRequest& req, const std::string& now);
  // One try at Register; ErrPhoneTaken (private) when a patient with the
  // phone appeared after it was looked up.
  Result<Registration> RegisterOnce(const Ctx& ctx, int64_t staff_id, const RegisterRequest& req,
                                    const std::string& phone);
  // A row of bill id, number, patient name, token, total, till and the
  // lines' descriptions as a PendingPayment.
  static PendingPayment ScanPending(const store::Row& r);

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<realtime::Hub> hub_;
  std::shared_ptr<Billing> billing_;
  const Clock& clock_;
};

// The note a review charge carries: "Review — seen 5 Mar".
std::string ReviewNote(const Date& last_seen);

}  // namespace corv::service
