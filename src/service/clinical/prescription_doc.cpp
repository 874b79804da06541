// The printable prescription of a visit.
#include "service/clinical/prescription_doc.h"

#include <cstdio>

#include "base/json.h"
#include "base/text.h"
#include "service/common/errors.h"
#include "store/collect.h"

namespace corv::service {

namespace {

// Works byte by byte. The cast to unsigned char is needed because std::toupper is undefined for a
// negative char, which a byte of non-ASCII text can be.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// "34 M" (the digits and a blank when no sex is recorded); the sex word as
// stored when no age is recorded.
std::string DocAgeSex(std::optional<int64_t> age, const std::string& sex) {
  if (!age) return sex;
  // An empty sex is allowed: substr(0, 1) of an empty string gives an empty string and does not
  // throw.
  return std::to_string(*age) + " " + Upper(sex.substr(0, 1));
}

// Runs one query and returns column 0 of its rows in the query's order, so the caller's ORDER BY
// decides the printed order. A failure comes back wrapped with the given description.
Result<std::vector<std::string>> Texts(const Ctx& ctx, store::DB& db, std::string_view query,
                                       const store::Args& args, std::string_view what) {
  auto rows = db.Query(ctx, query, args);
  if (!rows.ok()) return Error::Wrap(rows.error(), what);
  return store::Collect(*rows, [](const store::Row& r) { return r.Text(0); });
}

}  // namespace

// Builds the line from the readings present: 120, 80, 72 and 98.6 give "BP 120/80 · Pulse 72 ·
// Temp 98.6°F". With none present the result is empty.
std::string VitalsLine(std::optional<int64_t> systolic, std::optional<int64_t> diastolic,
                       std::optional<int64_t> pulse, std::optional<double> temp_f) {
  std::vector<std::string> parts;
  // Blood pressure needs both numbers; one without the other is left out.
  if (systolic && diastolic)
    parts.push_back("BP " + std::to_string(*systolic) + "/" + std::to_string(*diastolic));
  if (pulse) parts.push_back("Pulse " + std::to_string(*pulse));
  if (temp_f) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "Temp %.1f\u00B0F", *temp_f);
    parts.push_back(buf);
  }
  std::string out;
  // No part is ever empty, so out is empty only before the first one, and the separator falls
  // strictly between parts.
  for (const std::string& p : parts) out += (out.empty() ? "" : " \u00B7 ") + p;
  return out;
}

void PrescriptionDoc::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("letterhead");
  letterhead.WriteJSON(w);
  w.Field("creditLine", credit_line).Key("doctor");
  doctor.WriteJSON(w);
  w.OptInt("signatureAssetId", signature_asset_id)
      .Field("patientId", patient_id)
      .Field("patientName", patient_name)
      .Field("patientCode", patient_code)
      .Field("ageSex", age_sex);
  // An unset token leaves its key out altogether.
  if (token) w.Field("token", *token);
  w.Field("date", date)
      .Field("diagnosis", diagnosis)
      .Field("icdCode", icd_code)
      .Field("advice", advice)
      .OptString("language", language)
      .OptString("reviewOn", review_on)
      .OptString("vitals", vitals)
      .Key("prescription")
      .BeginArray();
  // The three lists are written as empty arrays when they have no entries, never as null.
  for (const PrescriptionLine& l : prescription) l.WriteJSON(w);
  w.EndArray().Key("investigationsHere").BeginArray();
  for (const std::string& s : investigations_here) w.String(s);
  w.EndArray().Key("advisedOutside").BeginArray();
  for (const std::string& s : advised_outside) w.String(s);
  w.EndArray().EndObject();
}

PrescriptionDocs::PrescriptionDocs(std::shared_ptr<store::DB> db,
                                   std::shared_ptr<branding::Branding> branding, const Clock& clock)
    : db_(std::move(db)), branding_(std::move(branding)), clock_(clock) {}

// Gathers the document in separate reads: the paper, the visit with its patient and doctor, the
// medicines, the investigations, the outside advice and the vitals. A failure in any of these but
// the vitals ends the call with an error.
Result<PrescriptionDoc> PrescriptionDocs::Prescription(const Ctx& ctx, int64_t visit_id,
                                                       int64_t letterhead_id) {
  PrescriptionDoc doc;
  // The date comes from the clock, not from the visit, so a copy made on a later day carries that
  // later day.
  doc.date = timeutil::Format(clock_.Now(), "02 Jan 2006");
  CORV_ASSIGN_OR_RETURN(branding::DocumentPaper paper, branding_->Paper(ctx, letterhead_id));
  doc.letterhead = std::move(paper.letterhead);
  doc.credit_line = std::move(paper.credit_line);

  // The MAX(id) subquery picks the newest consultation, which keeps the result to one row per
  // visit. The LEFT JOINs let a visit without a consultation or doctor through, with COALESCE
  // filling the gaps. The doctor is the consultation's, else the visit's. The column order must
  // match the indexes read below.
  auto row = db_->QueryRow(
      ctx,
      "SELECT p.id, p.name, p.code, p.age_years, p.sex, p.language, v.token, COALESCE(c.diagnosis, ''), "
      "COALESCE(c.icd_code, ''), COALESCE(c.advice, ''), COALESCE(c.review_on, ''), COALESCE(s.id, 0), "
      "COALESCE(s.name, ''), COALESCE(s.qualifications, ''), COALESCE(s.council_reg_no, '') "
      "FROM visits v JOIN patients p ON p.id = v.patient_id "
      "LEFT JOIN consultations c ON c.id = (SELECT MAX(id) FROM consultations WHERE visit_id = v.id) "
      "LEFT JOIN staff s ON s.id = COALESCE(c.doctor_id, v.doctor_id) WHERE v.id = ?",
      {visit_id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return NotFound("visit " + std::to_string(visit_id));
    return Error::Wrap(row.error(), "reading the visit");
  }
  doc.patient_id = row->Int(0);
  doc.patient_name = row->Text(1);
  doc.patient_code = row->Text(2);
  doc.age_sex = DocAgeSex(row->OptInt(3), row->Text(4));
  doc.language = row->Text(5);
  doc.token = row->OptText(6);
  // An empty stored token counts as none, so WriteJSON omits it.
  if (doc.token && doc.token->empty()) doc.token.reset();
  doc.diagnosis = row->Text(7);
  doc.icd_code = row->Text(8);
  doc.advice = row->Text(9);
  doc.review_on = row->Text(10);
  doc.doctor.id = row->Int(11);
  doc.doctor.name = row->Text(12);
  doc.doctor.qualifications = row->Text(13);
  doc.doctor.council_reg_no = row->Text(14);
  // Id 0 is what the query's COALESCE gives when no staff row matched, so there is no signature to
  // look up.
  if (doc.doctor.id > 0) doc.signature_asset_id = branding_->SignatureOf(ctx, doc.doctor.id);

  // Lines sharing a sort_order fall back to id, which keeps the printed order stable. Days not
  // recorded are read as 0.
  auto lines = db_->Query(ctx,
                          "SELECT drug, dose, frequency, COALESCE(days, 0), instructions FROM prescriptions "
                          "WHERE visit_id = ? ORDER BY sort_order, id",
                          {visit_id});
  if (!lines.ok()) return Error::Wrap(lines.error(), "reading the prescription");
  doc.prescription = store::Collect(*lines, [](const store::Row& r) {
    return PrescriptionLine{r.Text(0), r.Text(1), r.Text(2), r.Int(3), r.Text(4)};
  });
  // Every test, procedure and study ordered on the visit, refunded ones
  // too, as they were ordered: by time, then by bill line (a package's
  // parts share theirs), orders before studies on one line.
  CORV_ASSIGN_OR_RETURN(
      doc.investigations_here,
      Texts(ctx, *db_,
            "SELECT description FROM ("
            "SELECT description, ordered_at AS at, COALESCE(invoice_item_id, 0) AS line, 0 AS src, id "
            "FROM orders WHERE visit_id = ? AND kind IN ('lab', 'procedure') "
            "UNION ALL SELECT description, created_at, COALESCE(invoice_item_id, 0), 1, id "
            "FROM radiology_studies WHERE visit_id = ?) w ORDER BY at, line, src, id",
            {visit_id, visit_id}, "reading investigations"));
  CORV_ASSIGN_OR_RETURN(doc.advised_outside,
                        Texts(ctx, *db_, "SELECT text FROM advised_outside WHERE visit_id = ? ORDER BY id",
                              {visit_id}, "reading outside advice"));

  // Of several sets of vitals on one visit, the one with the highest id is printed.
  auto vitals =
      db_->QueryRow(ctx,
                    "SELECT bp_systolic, bp_diastolic, pulse, temp_f FROM vitals WHERE visit_id = ? "
                    "ORDER BY id DESC LIMIT 1",
                    {visit_id});
  // Vitals are optional: when the read gives no row, the line stays empty and the document is
  // still returned.
  if (vitals.ok()) {
    doc.vitals = VitalsLine(vitals->OptInt(0), vitals->OptInt(1), vitals->OptInt(2), vitals->OptDouble(3));
  }
  return doc;
}

}  // namespace corv::service
