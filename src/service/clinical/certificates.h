// Certificates: medical certificates issued from a visit (medical leave,
// fitness to resume duty, fitness for an activity, the letter back to a
// referring doctor).
//
// A certificate's words are the kind's wording in force (the owner's, kept
// in the setting certificates.<kind>.wording, else the default) with its
// {blanks} filled from the visit, the patient's record and the request; the
// words are stored as issued and what prints is always the stored body. A
// blank the certificate needs and has no value for refuses the issue with
// what is missing. Numbers run MC-<year>-0001 up, one series a year (local
// time), cancelled ones counted; two issues at once are kept apart by the
// unique number, the later one drawing the next number (six attempts).
//
// An issued certificate never changes; its one transition is the cancel,
// with who and why, by the issuing doctor or the owner, once.
//
// Certificates holds the database handle, the branding service (letterhead
// and signature of the printed certificate) and the clock; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "domain/records/staff.h"
#include "service/branding/branding.h"
#include "store/db.h"

namespace corv::service {

// "that is not a kind of certificate the clinic issues"
extern const Error ErrNotACertificateKind;
// "the wording uses a blank the app does not know" (": {name}" follows)
extern const Error ErrUnknownCertificateBlank;
// "medical leave needs the first and last day of rest, the last not before the first"
extern const Error ErrRestDays;
// "fitness to resume needs the day the patient may resume"
extern const Error ErrResumeDay;
// "fitness for an activity needs the activity"
extern const Error ErrNeedsActivity;
// "this certificate needs" (": <what is missing>" follows)
extern const Error ErrCertificateNeeds;
// "cancelling a certificate needs a reason, for the register"
extern const Error ErrCancelNeedsReason;
// "that certificate is already cancelled" (409)
extern const Error ErrAlreadyCancelled;
// "only the doctor who issued a certificate, or the owner, can cancel it" (403)
extern const Error ErrNotYourCertificate;

// The body of issue and preview.
struct IssueRequest {
  std::string kind;
  std::string diagnosis;
  std::string rest_from;   // YYYY-MM-DD
  std::string rest_until;  // YYYY-MM-DD
  std::string activity;
  std::string remarks;

  // kind, diagnosis, restFrom, restUntil, activity, remarks.
  void Read(json::Fields& f);
};

struct Certificate {
  int64_t id = 0;
  std::string number;
  int64_t visit_id = 0;
  int64_t patient_id = 0;
  int64_t doctor_id = 0;
  std::string kind;
  std::string diagnosis;
  std::string rest_from;
  std::string rest_until;
  std::string activity;
  std::string remarks;
  std::string body;
  std::optional<Time> issued_at;
  std::optional<Time> cancelled_at;
  std::string cancelled_by;  // the canceller's name
  std::string cancel_reason;

  // id, number, visitId, patientId, doctorId, kind, diagnosis, restFrom,
  // restUntil, activity, remarks (these four omitted when empty), body,
  // issuedAt, cancelledAt, cancelledBy, cancelReason (each omitted when
  // empty). Times as RFC 3339.
  void WriteJSON(json::Writer& w) const;
};

// What the web client lays out and prints.
struct CertificateDoc {
  Certificate certificate;
  branding::Letterhead letterhead;
  std::string credit_line;
  domain::Staff doctor;  // id, name, qualifications and council number only
  std::optional<int64_t> signature_asset_id;
  std::string patient_name;
  std::string patient_code;

  void WriteJSON(json::Writer& w) const;
};

// Kind to wording.
using Wordings = std::map<std::string, std::string, std::less<>>;

class Certificates {
 public:
  Certificates(std::shared_ptr<store::DB> db, std::shared_ptr<branding::Branding> branding,
               const Clock& clock = Clock::System());

  // The four kinds' default wordings.
  static Wordings DefaultWordings();
  // The wordings in force: the owner's where one is stored and not blank.
  // Failure: "reading certificate wording: <cause>".
  Result<Wordings> Wording(const Ctx& ctx);
  // Stores the kind's wording, trimmed (empty brings the default back).
  // Every blank must be one the app fills; whether the kind fills it is
  // only known at issue.
  Error SetWording(const Ctx& ctx, std::string_view kind, std::string_view wording);

  // The body that Issue would store; nothing is stored. A blank of the
  // wording that has no value is not a failure here: the preview says what
  // the certificate needs (Issue refuses it).
  struct Previewed {
    std::string body;   // "" when something is needed
    std::string needs;  // "this certificate needs: <what>", or ""
  };
  Result<Previewed> Preview(const Ctx& ctx, int64_t visit_id, const IssueRequest& req);
  Result<Certificate> Issue(const Ctx& ctx, int64_t visit_id, int64_t staff_id, const IssueRequest& req);
  Result<Certificate> Get(const Ctx& ctx, int64_t id);
  // The visit's certificates, newest first.
  Result<std::vector<Certificate>> ForVisit(const Ctx& ctx, int64_t visit_id);
  // Cancels with the trimmed reason: the issuer or the owner, once.
  Error Cancel(const Ctx& ctx, int64_t id, std::string_view reason, const domain::Staff& by);
  // The certificate (a cancelled one too) on the letterhead of that id, or
  // the first active one; not found when the clinic has none.
  Result<CertificateDoc> Doc(const Ctx& ctx, int64_t id, int64_t letterhead_id);

 private:
  struct Rendered {
    std::string body;
    int64_t patient_id = 0;
    IssueRequest stored;  // the request as it is stored
  };
  Result<Rendered> Render(const Ctx& ctx, int64_t visit_id, const IssueRequest& req);
  Result<std::vector<Certificate>> List(const Ctx& ctx, std::string_view where, const store::Args& args);

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<branding::Branding> branding_;
  const Clock& clock_;
};

}  // namespace corv::service
