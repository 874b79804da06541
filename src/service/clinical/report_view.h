// A lab or radiology report as the report viewer shows it: the patient,
// the test, who ordered, entered and signed it, its values or written
// findings, its files, and beside it the same test's previous report.
//
// Plain values; thread-compatible. Viewer (service/clinical/viewer.h)
// fills them; WriteJSON writes the keys in the API's order, leaving out
// the ones marked omitted when they are empty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corv::json {
class Writer;
}

namespace corv::service {

// One value of a lab report, with the previous report's value for the
// same analyte and whether it moved towards or away from the range.
struct ViewValue {
  std::string analyte;
  std::optional<double> value;  // null when there is no number
  std::string text;             // a value that is not a number
  std::string unit;
  std::optional<double> ref_low, ref_high;
  std::string flag;                 // normal, low, high as stored; omitted when empty
  std::optional<double> previous;   // omitted when null
  std::string previous_text;        // omitted when empty
  std::string trend;                // "better", "worse"; omitted when empty
  std::string original;             // the analyser's own value; omitted when empty

  // analyte, value, text, unit, refLow, refHigh, flag, previous,
  // previousText, trend, original.
  void WriteJSON(json::Writer& w) const;
};

// One file of a report.
struct ViewFile {
  int64_t number = 0;  // from 1, in filing order
  std::string name;    // as it arrived
  std::string when;    // "3 Jan, 4:05 PM"
  std::string by;
  std::string type;  // FileType of the name
  std::string url;
  std::string note;  // the duplicate note; omitted when empty

  void WriteJSON(json::Writer& w) const;
};

struct ReportView {
  std::string kind;  // lab, radiology
  int64_t id = 0;    // the order's or the study's
  int64_t patient_id = 0;
  std::string patient_name;
  std::string patient_code;
  std::string age_sex;
  std::string title;
  std::string date;
  std::string ordered_by;
  std::string signed_by;
  std::string signed_at;
  std::string status;
  // Omitted when empty:
  std::string pathologist;
  std::vector<ViewValue> values;
  std::string remarks;
  std::string number;
  std::string modality;
  std::string clinical;
  std::string findings;
  std::string impression;
  // Always written, [] when none.
  std::vector<ViewFile> files;
  // The same test's previous report (without a previous of its own, and
  // never sendable); omitted when none.
  std::shared_ptr<const ReportView> previous;
  bool can_send = false;

  // kind, id, patientId, patientName, patientCode, ageSex, title, date,
  // orderedBy, signedBy, signedAt, status, pathologist, values, remarks,
  // number, modality, clinical, findings, impression, files, previous,
  // canSend.
  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::service
