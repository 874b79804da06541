// The patient directory and a patient's record as staff read them: one row
// of the directory, and the record with its totals, timeline, recurring
// diagnoses, past medicines and the trend of every numeric lab value.
//
// Plain values; thread-compatible. Reads (service/billing/reads.h) fills
// them; WriteJSON writes the keys in the API's order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "domain/records/patient.h"
#include "domain/values.h"

namespace corv::json {
class Writer;
}

namespace corv::service {

// One patient in the directory.
struct DirectoryRow {
  int64_t id = 0;
  std::string code;
  std::string name;
  std::string phone;    // as stored
  std::string age_sex;  // "34 male", "female", "34", ""
  std::string last_visit;  // the latest visit day; "" when none
  std::string doctor;      // of the newest visit; "" when none
  domain::Paise dues;      // bills pending payment or due

  // id, code, name, phone, ageSex, lastVisit, doctor, duesPaise.
  void WriteJSON(json::Writer& w) const;
};

// Which patients the directory lists.
struct DirectoryQuery {
  std::string search;  // in name, phone or code (LIKE, as typed)
  std::string filter;  // "dues", "today", anything else: all
  int64_t limit = 0;   // 1..200, else 50
};

inline constexpr int64_t kDirectoryDefaultLimit = 50;
inline constexpr int64_t kDirectoryMaxLimit = 200;

// One line of a patient's timeline.
struct TimelineEntry {
  std::string kind;  // consultation, lab, procedure, bill, radiology
  std::string when;  // the visit's day
  std::string title;
  std::string detail;
  std::string flag;  // omitted when empty
  int64_t visit_id = 0;
  int64_t order_id = 0;    // omitted when 0
  int64_t invoice_id = 0;  // omitted when 0
  int64_t report_count = 0;
  int64_t study_id = 0;  // omitted when 0

  // kind, when, title, detail, flag, visitId, orderId, invoiceId,
  // hasReport (reportCount above 0), reportCount, studyId.
  void WriteJSON(json::Writer& w) const;
};

inline constexpr size_t kTimelineMax = 100;

// A recurring diagnosis.
struct ProblemLine {
  std::string diagnosis;  // as written at its newest occurrence, trimmed
  int64_t times = 0;
  std::string first_seen;  // visit days
  std::string last_seen;

  void WriteJSON(json::Writer& w) const;
};

// A medicine prescribed before, as at its newest prescription.
struct MedicineLine {
  std::string drug;
  int64_t times = 0;
  std::string last_given;  // the visit day
  std::string last_dose;   // DoseLine of that prescription
  std::string last_by;     // the prescriber; "" when none
  std::string instructions;

  // drug, times, lastGiven, lastDose, lastBy, instructions.
  void WriteJSON(json::Writer& w) const;
};

struct TrendPoint {
  std::string when;  // the visit day
  double value = 0;
  std::string flag;  // normal, low, high; omitted when empty (no range to compare)

  void WriteJSON(json::Writer& w) const;
};

struct PatientRecord {
  domain::Patient patient;
  int64_t visits = 0;
  domain::Paise lifetime;  // paid bills, refunds not taken off
  domain::Paise dues;      // bills pending payment or due
  std::vector<TimelineEntry> timeline;  // null in JSON when empty
  std::vector<ProblemLine> problems;
  std::vector<MedicineLine> medicines;
  // Analyte name as stored -> its values, oldest first.
  std::map<std::string, std::vector<TrendPoint>> trends;
  // Why the access line asked for with the record was not written; never
  // in JSON.
  Error access_error;

  // patient, visits, lifetimeBilledPaise, duesPaise, timeline, problems,
  // medicines, trends.
  void WriteJSON(json::Writer& w) const;
};

inline constexpr size_t kProblemsMax = 12;
inline constexpr size_t kMedicinesMax = 15;
// How many consultations and prescription lines problems and medicines are
// drawn from.
inline constexpr int64_t kHistoryRowsMax = 200;

// "1 tab · twice a day · 5 days": the trimmed dose and frequency when not
// empty, then the days when above 0, joined by " · ".
std::string DoseLine(std::string_view dose, std::string_view frequency, std::optional<int64_t> days);

}  // namespace corv::service
