// One visit as staff read it: its patient, vitals, consultation,
// prescription, outside advice and orders, beside the patient's latest lab
// results, recurring diagnoses and past medicines.
//
// Plain value; thread-compatible. Reads::Visit fills it; WriteJSON writes
// the keys in the API's order, the six lists as [] when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/records/patient.h"
#include "service/clinical/clinical.h"
#include "service/clinical/patient_record.h"

namespace corv::json {
class Writer;
}

namespace corv::service {

// The visit's newest vitals; each figure omitted when not taken.
struct VitalsRow {
  std::optional<int64_t> systolic, diastolic, pulse, spo2;
  std::optional<double> temp_f, weight_kg, height_cm, head_circumference_cm;

  void WriteJSON(json::Writer& w) const;
};

// The visit's first consultation; all empty (referTo 0) when none.
struct ConsultationRow {
  std::string complaint, examination, diagnosis, icd_code, advice, review_on;
  int64_t refer_to = 0;

  // complaint, examination, diagnosis, icdCode, advice, reviewOn, referTo.
  void WriteJSON(json::Writer& w) const;
};

struct VisitDetail {
  int64_t visit_id = 0;
  // Only id, code, name, phone, age, sex, blood group, allergies,
  // conditions and created at are read.
  domain::Patient patient;
  std::optional<std::string> token;  // omitted when none
  std::string kind;
  std::string reason;
  std::string status;
  std::string last_visit;  // the latest day of the patient's other visits
  int64_t visit_count = 0;  // this one included
  std::optional<VitalsRow> vitals;  // omitted when none
  ConsultationRow consultation;
  std::vector<PrescriptionLine> prescription;
  std::vector<AdvisedLine> advised;
  std::vector<QueueItem> orders;  // orderId, visitId, description, status, orderedAt
  std::vector<ResultSummary> recent_results;
  std::vector<ProblemLine> problems;
  std::vector<MedicineLine> medicines;

  // visitId, patient, token, kind, reason, status, lastVisit, visitCount,
  // vitals, consultation, prescription, advised, orders, recentResults,
  // problems, medicines.
  void WriteJSON(json::Writer& w) const;
};

inline constexpr int64_t kRecentResultsMax = 5;

}  // namespace corv::service
