// Medical certificates: wordings, rendering a certificate's words from the
// visit, numbering, cancelling and the printed document.
#include "service/clinical/certificates.h"

#include <cstdio>

#include "base/json.h"
#include "base/text.h"
#include "domain/lookup.h"
#include "service/common/errors.h"
#include "service/common/open_visits.h"
#include "store/collect.h"
#include "store/settings.h"

namespace corv::service {

// Turns a visit and a doctor's request into certificate text, then stores, lists, cancels and
// prepares it for printing. Render does the shared work for Preview and Issue: it tidies the
// request, reads the visit, works out a value for each blank the kind supplies and fills the
// wording in force. Issue inserts that result under a fresh number and reads it back through Get.
// Get and ForVisit both go through List, which pairs one SELECT with one row reader. Cancel writes
// only the three cancellation columns, so the body stays as issued, and Doc joins a stored
// certificate to its letterhead, doctor and patient.
const Error ErrNotACertificateKind =
    Error::Sentinel(ErrorKind::kInvalid, "that is not a kind of certificate the clinic issues");
const Error ErrUnknownCertificateBlank =
    Error::Sentinel(ErrorKind::kInvalid, "the wording uses a blank the app does not know");
const Error ErrRestDays = Error::Sentinel(
    ErrorKind::kInvalid, "medical leave needs the first and last day of rest, the last not before the first");
const Error ErrResumeDay =
    Error::Sentinel(ErrorKind::kInvalid, "fitness to resume needs the day the patient may resume");
const Error ErrNeedsActivity =
    Error::Sentinel(ErrorKind::kInvalid, "fitness for an activity needs the activity");
// Preview tests for this sentinel with Is and turns it into an answer instead of a failure, so a
// refusal for an unfilled blank has to be built from it.
const Error ErrCertificateNeeds = Error::Sentinel(ErrorKind::kInvalid, "this certificate needs");
const Error ErrCancelNeedsReason =
    Error::Sentinel(ErrorKind::kInvalid, "cancelling a certificate needs a reason, for the register");
const Error ErrAlreadyCancelled =
    Error::Sentinel(ErrorKind::kConflict, "that certificate is already cancelled");
const Error ErrNotYourCertificate = Error::Sentinel(
    ErrorKind::kForbidden, "only the doctor who issued a certificate, or the owner, can cancel it");

namespace {

// DefaultWordings walks this list, but IsKind asks the domain for a default wording instead. A new
// kind has to be known in both places and given its own branch in Render, where the last else
// treats whatever remains as a referral reply.
constexpr std::string_view kKinds[] = {"medical_leave", "fitness_resume", "fitness_activity",
                                       "referral_reply"};
constexpr std::string_view kSettingPrefix = "certificates.";
constexpr std::string_view kSettingSuffix = ".wording";

bool IsKind(std::string_view kind) { return !domain::CertificateDefaultWording(kind).empty(); }

// For medical_leave the key is certificates.medical_leave.wording. Wording strips the same prefix
// and suffix to get the kind back, so both directions depend on these two constants.
std::string SettingKey(std::string_view kind) {
  return std::string(kSettingPrefix) + std::string(kind) + std::string(kSettingSuffix);
}

// "5 March 2026" for 2026-03-05; "" for text that is not a date.
std::string LongDate(std::string_view text) {
  auto d = ParseDate(text);
  if (!d.ok()) return "";
  // Months count from 1 and the name table from 0, so month 3 reads index 2.
  return std::to_string(d->day) + " " + timeutil::kMonthNames[d->month - 1] + " " + std::to_string(d->year);
}

std::string LongDate(const Date& d) { return LongDate(d.String()); }

// The column order is a contract with ReadCertificate, which reads by position. The LEFT JOIN
// keeps certificates whose cancelled_by matches no staff row, with an empty name in its place. The
// text ends in a space because List appends its WHERE clause directly.
const char* kSelect =
    "SELECT c.id, c.number, c.visit_id, c.patient_id, c.doctor_id, c.kind, c.diagnosis, c.rest_from, "
    "c.rest_until, c.activity, c.remarks, c.body, c.issued_at, c.cancelled_at, COALESCE(s.name, ''), "
    "c.cancel_reason FROM certificates c LEFT JOIN staff s ON s.id = c.cancelled_by ";

Certificate ReadCertificate(const store::Row& r) {
  Certificate c;
  c.id = r.Int(0);
  c.number = r.Text(1);
  c.visit_id = r.Int(2);
  c.patient_id = r.Int(3);
  c.doctor_id = r.Int(4);
  c.kind = r.Text(5);
  c.diagnosis = r.Text(6);
  c.rest_from = r.Text(7);
  c.rest_until = r.Text(8);
  c.activity = r.Text(9);
  c.remarks = r.Text(10);
  c.body = r.Text(11);
  c.issued_at = r.Instant(12);
  c.cancelled_at = r.Instant(13);
  // Column 14 is the joined staff name, while the table's own cancelled_by holds the staff id that
  // Cancel writes.
  c.cancelled_by = r.Text(14);
  c.cancel_reason = r.Text(15);
  return c;
}

}  // namespace

void IssueRequest::Read(json::Fields& f) {
  f.Str("kind", &kind)
      .Str("diagnosis", &diagnosis)
      .Str("restFrom", &rest_from)
      .Str("restUntil", &rest_until)
      .Str("activity", &activity)
      .Str("remarks", &remarks);
}

void Certificate::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("number", number)
      .Field("visitId", visit_id)
      .Field("patientId", patient_id)
      .Field("doctorId", doctor_id)
      .Field("kind", kind)
      .Field("diagnosis", diagnosis)
      .OptString("restFrom", rest_from)
      .OptString("restUntil", rest_until)
      .OptString("activity", activity)
      .OptString("remarks", remarks)
      .Field("body", body)
      .Field("issuedAt", issued_at ? timeutil::RFC3339UTC(*issued_at) : std::string());
  // The key is left out while the certificate stands, whereas issuedAt is written even when it is
  // unset, as an empty string.
  if (cancelled_at) w.Field("cancelledAt", timeutil::RFC3339UTC(*cancelled_at));
  w.OptString("cancelledBy", cancelled_by).OptString("cancelReason", cancel_reason).EndObject();
}

void CertificateDoc::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("certificate");
  certificate.WriteJSON(w);
  w.Key("letterhead");
  letterhead.WriteJSON(w);
  w.Field("creditLine", credit_line).Key("doctor");
  doctor.WriteJSON(w);
  w.OptInt("signatureAssetId", signature_asset_id)
      .Field("patientName", patient_name)
      .Field("patientCode", patient_code)
      .EndObject();
}

// The clock is kept by reference, so the one passed in must outlive this object. The database and
// branding handles are shared.
Certificates::Certificates(std::shared_ptr<store::DB> db, std::shared_ptr<branding::Branding> branding,
                           const Clock& clock)
    : db_(std::move(db)), branding_(std::move(branding)), clock_(clock) {}

Wordings Certificates::DefaultWordings() {
  Wordings out;
  for (std::string_view kind : kKinds) out.emplace(kind, domain::CertificateDefaultWording(kind));
  return out;
}

// Starts from the defaults and lays the stored wordings over them, so each kind in kKinds has an
// entry whatever the settings hold.
Result<Wordings> Certificates::Wording(const Ctx& ctx) {
  Wordings out = DefaultWordings();
  auto on = db_->On(ctx);
  auto stored = store::ReadSettings(on, {kSettingPrefix});
  if (!stored.ok()) return Error::Wrap(stored.error(), "reading certificate wording");
  for (const auto& [key, value] : stored->values()) {
    std::string_view kind = key;
    // The prefix is cut without a check, which relies on the read returning only keys that start
    // with it.
    kind.remove_prefix(kSettingPrefix.size());
    if (!kind.ends_with(kSettingSuffix)) continue;
    kind.remove_suffix(kSettingSuffix.size());
    // A blank stored value leaves the default in place, which is how saving an empty wording
    // restores it. Keys for unknown kinds are ignored.
    if (IsKind(kind) && !text::TrimSpace(value).empty()) out[std::string(kind)] = value;
  }
  return out;
}

Error Certificates::SetWording(const Ctx& ctx, std::string_view kind, std::string_view wording) {
  if (!IsKind(kind)) return ErrNotACertificateKind;
  // The check runs before the save and stops at the first unknown blank, so a refused wording
  // leaves the stored one untouched.
  for (const domain::Placeholder& p : domain::FindPlaceholders(wording)) {
    if (!domain::CertificateBlank(p.name)) return Detail(ErrUnknownCertificateBlank, "{" + p.name + "}");
  }
  return store::SaveSettings(ctx, *db_, {{SettingKey(kind), text::TrimSpace(wording)}}, clock_.Now());
}

// The checks for each kind run before the wording is read, so medical leave needs valid dates even
// when the owner's wording mentions none. Nothing is written here, which lets Preview call it
// freely.
Result<Certificates::Rendered> Certificates::Render(const Ctx& ctx, int64_t visit_id,
                                                    const IssueRequest& req) {
  if (!IsKind(req.kind)) return ErrNotACertificateKind;
  Rendered out;
  // s is an alias of out.stored, so each trim or clear below changes what Issue inserts, not the
  // caller's request.
  IssueRequest& s = out.stored;
  s = req;
  s.diagnosis = text::TrimSpace(req.diagnosis);
  s.activity = text::TrimSpace(req.activity);
  s.remarks = text::TrimSpace(req.remarks);

  // The day the patient was seen, on the clinic's calendar: a visit not
  // seen yet is being seen now, by the doctor who writes the certificate.
  auto row = db_->QueryRow(ctx,
                           "SELECT p.id, p.name, p.sex, p.age_years, " + std::string(kVisitSeenAt) +
                               ", CASE WHEN r.kind = 'doctor' THEN r.name ELSE '' END "
                               "FROM visits v JOIN patients p ON p.id = v.patient_id "
                               "LEFT JOIN referrers r ON r.id = p.referrer_id WHERE v.id = ?",
                           {visit_id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return NotFound("visit " + std::to_string(visit_id));
    return Error::Wrap(row.error(), "reading the visit");
  }
  out.patient_id = row->Int(0);
  const std::string sex = row->Text(2);
  std::map<std::string, std::string, std::less<>> values;
  values["patient"] = (sex == "male" ? "Mr. " : sex == "female" ? "Ms. " : "") + row->Text(1);
  values["date"] = LongDate(timeutil::LocalDate(row->Instant(4).value_or(clock_.Now())));
  values["diagnosis"] = s.diagnosis;
  values["activity"] = s.activity;
  // An unrecorded age adds no entry, which matters only if the wording uses that blank; the check
  // further down then refuses it.
  if (auto age = row->OptInt(3)) values["age"] = std::to_string(*age);

  if (s.kind == "medical_leave") {
    auto from = ParseDate(s.rest_from);
    auto until = ParseDate(s.rest_until);
    // The parse results are tested first because the comparison dereferences both. Equal days pass
    // as a single day of rest.
    if (!from.ok() || !until.ok() || *until < *from) return ErrRestDays;
    values["from"] = LongDate(*from);
    values["until"] = LongDate(*until);
    // Both end days count as rest: 5 to 7 March differ by 2 and give "3 days", while the same day
    // twice differs by 0 and gives "1 day".
    const int64_t n = until->DaysSinceEpoch() - from->DaysSinceEpoch();
    values["days"] = n == 0 ? "1 day" : std::to_string(n + 1) + " days";
    // Duty resumes the day after the last day of rest, so leave until 7 March gives 8 March.
    values["resume"] = LongDate(until->Add(0, 0, 1));
  } else if (s.kind == "fitness_resume") {
    // For this kind rest_from carries the day the patient may resume, not a first day of rest.
    auto from = ParseDate(s.rest_from);
    if (!from.ok()) return ErrResumeDay;
    values["resume"] = LongDate(*from);
    s.rest_until.clear();
  } else if (s.kind == "fitness_activity") {
    if (s.activity.empty()) return ErrNeedsActivity;
    s.rest_from.clear();
    s.rest_until.clear();
  } else {
    // The query yields an empty name unless the patient's referrer is a doctor, so a wording that
    // names the referrer is then refused.
    values["referrer"] = row->Text(5);
    s.rest_from.clear();
    s.rest_until.clear();
    s.activity.clear();
  }

  CORV_ASSIGN_OR_RETURN(Wordings wordings, Wording(ctx));
  const std::string& wording = wordings[s.kind];
  // Gives an empty string both for a blank this kind never sets and for one whose value is only
  // spaces, so the check below treats them alike.
  auto value = [&](const std::string& name) {
    auto it = values.find(name);
    return it == values.end() ? std::string() : text::TrimSpace(it->second);
  };
  // Stops at the first blank without a value, so the message names one missing item at a time.
  for (const domain::Placeholder& p : domain::FindPlaceholders(wording)) {
    if (value(p.name).empty()) return Detail(ErrCertificateNeeds, domain::CertificatePrompt(p.name));
  }
  out.body = domain::FillPlaceholders(wording, [&](const std::string& name) { return value(name); });
  // Remarks are added after the filling, so braces typed in them stay as written.
  if (!s.remarks.empty()) out.body += "\n\n" + s.remarks;
  return out;
}

Result<Certificates::Previewed> Certificates::Preview(const Ctx& ctx, int64_t visit_id,
                                                     const IssueRequest& req) {
  auto r = Render(ctx, visit_id, req);
  // Only a missing blank becomes an answer; an unknown kind, bad rest dates or a missing visit
  // still come back as errors.
  if (!r.ok()) {
    if (r.error().Is(ErrCertificateNeeds)) return Previewed{"", r.error().message()};
    return r.error();
  }
  return Previewed{std::move(r->body), ""};
}

Result<Certificate> Certificates::Issue(const Ctx& ctx, int64_t visit_id, int64_t staff_id,
                                        const IssueRequest& req) {
  CORV_ASSIGN_OR_RETURN(Rendered r, Render(ctx, visit_id, req));
  // "2006" is the layout's token for a four-digit year, not a fixed year. The prefix is set once,
  // so retries stay in the same year's series.
  const std::string prefix = "MC-" + timeutil::Format(clock_.Now(), "2006") + "-";
  constexpr int kAttempts = 6;
  for (int i = 0; i < kAttempts; ++i) {
    CORV_ASSIGN_OR_RETURN(
        store::Row count,
        db_->QueryRow(ctx, "SELECT COUNT(*) FROM certificates WHERE number LIKE ?", {prefix + "%"}));
    char seq[24];
    // Adding i lets a retry move on when the count alone would repeat a taken number: with 43 rows
    // and 0044 taken, the first try gives 0044 and the second 0045. Padding is a minimum, so
    // numbers past 9999 simply grow longer.
    std::snprintf(seq, sizeof seq, "%04lld", static_cast<long long>(count.Int(0) + i + 1));
    const IssueRequest& s = r.stored;
    auto id =
        db_->InsertID(ctx,
                      "INSERT INTO certificates (number, visit_id, patient_id, doctor_id, kind, diagnosis, "
                      "rest_from, rest_until, activity, remarks, body, issued_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      {prefix + seq, visit_id, r.patient_id, staff_id, s.kind, s.diagnosis, s.rest_from,
                       s.rest_until, s.activity, s.remarks, r.body, clock_.Now()});
    if (id.ok()) return Get(ctx, *id);
    // Only a clash on a unique value is worth another try; other failures, and a clash on the last
    // attempt, are returned at once.
    if (!store::IsUniqueViolation(id.error()) || i == kAttempts - 1) {
      return Error::Wrap(id.error(), "issuing the certificate");
    }
  }
  return Error::New("issuing the certificate: no number was free");
}

// The where text goes into the SQL as it is, so callers must pass fixed clauses and send values
// through args, as Get and ForVisit do.
Result<std::vector<Certificate>> Certificates::List(const Ctx& ctx, std::string_view where,
                                                    const store::Args& args) {
  auto rows = db_->Query(ctx, std::string(kSelect) + std::string(where) + " ORDER BY c.id DESC", args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading certificates");
  return store::Collect(*rows, ReadCertificate);
}

Result<Certificate> Certificates::Get(const Ctx& ctx, int64_t id) {
  CORV_ASSIGN_OR_RETURN(auto list, List(ctx, "WHERE c.id = ?", {id}));
  if (list.empty()) return NotFound("certificate " + std::to_string(id));
  return list.front();
}

Result<std::vector<Certificate>> Certificates::ForVisit(const Ctx& ctx, int64_t visit_id) {
  return List(ctx, "WHERE c.visit_id = ?", {visit_id});
}

// The checks run in order: reason, existence, already cancelled, then permission. Someone without
// the right to cancel is therefore told of an earlier cancellation first.
Error Certificates::Cancel(const Ctx& ctx, int64_t id, std::string_view reason, const domain::Staff& by) {
  const std::string why = text::TrimSpace(reason);
  if (why.empty()) return ErrCancelNeedsReason;
  CORV_ASSIGN_OR_RETURN(Certificate c, Get(ctx, id));
  if (c.cancelled_at) return ErrAlreadyCancelled;
  if (c.doctor_id != by.id && by.role != "owner") return ErrNotYourCertificate;
  // The IS NULL condition repeats the earlier check inside the update, because another cancel may
  // land after Get has read the row. Without it the later one would overwrite the first canceller
  // and reason.
  auto up = db_->Exec(ctx,
                      "UPDATE certificates SET cancelled_at = ?, cancelled_by = ?, cancel_reason = ? "
                      "WHERE id = ? AND cancelled_at IS NULL",
                      {clock_.Now(), by.id, why, id});
  if (!up.ok()) return Error::Wrap(up.error(), "cancelling the certificate");
  // Another cancel came first.
  if (up->rows_affected == 0) return ErrAlreadyCancelled;
  return {};
}

Result<CertificateDoc> Certificates::Doc(const Ctx& ctx, int64_t id, int64_t letterhead_id) {
  CertificateDoc doc;
  CORV_ASSIGN_OR_RETURN(doc.certificate, Get(ctx, id));
  CORV_ASSIGN_OR_RETURN(branding::DocumentPaper paper, branding_->Paper(ctx, letterhead_id));
  doc.letterhead = std::move(paper.letterhead);
  doc.credit_line = std::move(paper.credit_line);
  // Each table is pinned by id, so the pair gives one row, or none if either record is missing.
  // Names and qualifications are read as they stand now, while the certificate's body keeps the
  // words it was issued with.
  auto row = db_->QueryRow(ctx,
                           "SELECT p.name, p.code, s.id, s.name, s.qualifications, s.council_reg_no "
                           "FROM patients p, staff s WHERE p.id = ? AND s.id = ?",
                           {doc.certificate.patient_id, doc.certificate.doctor_id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return NotFound("certificate " + std::to_string(id));
    return Error::Wrap(row.error(), "reading certificates");
  }
  doc.patient_name = row->Text(0);
  doc.patient_code = row->Text(1);
  doc.doctor.id = row->Int(2);
  doc.doctor.name = row->Text(3);
  doc.doctor.qualifications = row->Text(4);
  doc.doctor.council_reg_no = row->Text(5);
  // Looks up the issuing doctor's signature, whoever asks for the document, and needs the doctor's
  // id set above.
  doc.signature_asset_id = branding_->SignatureOf(ctx, doc.doctor.id);
  return doc;
}

}  // namespace corv::service
