// PrescriptionDocs: the printable prescription of a visit, gathered in one
// reply for the web client to lay out on the chosen letterhead: the
// prescribing doctor with signature, the patient line, the latest vitals,
// the consultation's diagnosis and advice, the medicines, the tests ordered
// here and advised elsewhere, and the review date.
//
// It only reads. The doctor is the consultation's, or the visit's when
// there is none. Holds the database handle, the branding service (the
// letterhead pick and signatures) and the clock (the day of printing);
// thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "domain/records/staff.h"
#include "service/branding/branding.h"
#include "service/clinical/clinical.h"
#include "store/db.h"

namespace corv::service {

struct PrescriptionDoc {
  branding::Letterhead letterhead;
  std::string credit_line;
  domain::Staff doctor;  // id, name, qualifications and council number only
  std::optional<int64_t> signature_asset_id;
  int64_t patient_id = 0;
  std::string patient_name;
  std::string patient_code;
  std::string age_sex;  // "34 M"; without an age the sex word as stored
  std::optional<std::string> token;
  std::string date;  // the day of printing, "05 Mar 2026"
  std::string diagnosis;
  std::string icd_code;
  std::string advice;
  std::string language;
  std::string review_on;
  std::string vitals;  // "BP 120/80 · Pulse 78 · Temp 98.6°F"
  std::vector<PrescriptionLine> prescription;
  std::vector<std::string> investigations_here;  // tests, procedures and studies ordered, as ordered
  std::vector<std::string> advised_outside;

  // Keys in the order above; signatureAssetId, token, language, reviewOn
  // and vitals omitted when empty; the three lists always arrays.
  void WriteJSON(json::Writer& w) const;
};

// The vitals line of a reading: "BP s/d" when both are recorded, "Pulse
// n", "Temp n.n°F", joined by " · "; empty when none is recorded.
std::string VitalsLine(std::optional<int64_t> systolic, std::optional<int64_t> diastolic,
                       std::optional<int64_t> pulse, std::optional<double> temp_f);

class PrescriptionDocs {
 public:
  PrescriptionDocs(std::shared_ptr<store::DB> db, std::shared_ptr<branding::Branding> branding,
                   const Clock& clock = Clock::System());

  // The visit's prescription on the letterhead of that id, or the first
  // active one. Not found: no such visit, no active letterhead. Failures:
  // "reading the visit: <cause>", "reading the prescription: <cause>",
  // "reading investigations: <cause>", "reading outside advice: <cause>";
  // vitals that cannot be read print as none.
  Result<PrescriptionDoc> Prescription(const Ctx& ctx, int64_t visit_id, int64_t letterhead_id);

 private:
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<branding::Branding> branding_;
  const Clock& clock_;
};

}  // namespace corv::service
