// The laboratory's records as the routes answer them: samples and the
// visits waiting to be drawn, home collections, and report files.
//
// Plain values; thread-compatible. WriteJSON leaves out the keys its comment
// marks as omitted when empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace corv::service {

// The label shown for a tube code: "EDTA · lavender", ..., "Sample" for
// none; an unknown code is shown as itself.
std::string TubeLabel(std::string_view tube);

// One test drawn (or to be drawn) into a sample: the lab order.
struct SampleTest {
  int64_t order_id = 0;
  std::string name;  // the order's description

  void WriteJSON(json::Writer& w) const;
};

// One tube drawn from a patient.
struct Sample {
  int64_t id = 0;
  std::string number;  // S-YYMMDD-NNNN
  int64_t visit_id = 0;
  int64_t patient_id = 0;
  std::string patient_name;
  std::string patient_code;
  std::string age_sex;
  std::string tube;
  std::string tube_label;
  std::string status;        // collected, received, rejected
  bool home = false;         // drawn at a home collection
  bool paid = false;         // none of its tests awaits payment
  std::string collected_at;     // RFC 3339, UTC
  std::string collected_label;  // "2 Jan 2006, 15:04" on the clinic's clock, for the tube's label
  std::string collected_by;
  std::string received_at;    // RFC 3339, UTC; omitted when empty
  std::string reject_reason;  // omitted when empty
  std::vector<SampleTest> tests;
  int done = 0;  // tests completed

  void WriteJSON(json::Writer& w) const;
};

// The tests of one visit that go into one tube.
struct TubeGroup {
  std::string tube;
  std::string label;
  std::vector<SampleTest> tests;

  void WriteJSON(json::Writer& w) const;
};

// A visit with paid tests that are not drawn yet.
struct CollectVisit {
  int64_t visit_id = 0;
  int64_t patient_id = 0;
  std::string patient_name;
  std::string patient_code;
  std::string age_sex;
  std::string token;    // "" when none
  std::string paid_at;  // RFC 3339, UTC: the earliest release
  std::vector<TubeGroup> tubes;

  void WriteJSON(json::Writer& w) const;
};

// A booking to draw a patient's samples at home.
struct BookHomeRequest {
  int64_t patient_id = 0;
  std::string day;   // YYYY-MM-DD
  std::string slot;  // HH:MM
  std::string address;
  int64_t collector_id = 0;
  std::string note;
  std::vector<int64_t> tests;  // rate-card item ids

  void Read(json::Fields& f);
};

struct HomeCollection {
  int64_t id = 0;
  int64_t patient_id = 0;
  std::string patient_name;
  std::string age_sex;
  std::string phone;
  std::string day;
  std::string slot;
  std::string address;
  int64_t collector_id = 0;
  std::string collector;
  std::string note;
  std::string status;  // booked, collected, cancelled
  int64_t invoice_id = 0;
  bool paid = false;
  std::string paid_mode;  // omitted when empty
  int64_t due_paise = 0;  // the bill's total until it is paid
  std::string tests;      // descriptions joined with ", "
  std::vector<std::string> tubes;
  int64_t visit_id = 0;  // not sent

  void WriteJSON(json::Writer& w) const;
};

// One file filed against a lab order, numbered from 1 in filing order.
struct ReportFile {
  int number = 0;
  std::string name;
  int64_t size_bytes = 0;
  std::string when;       // RFC 3339 UTC
  std::string by;         // "" when none
  std::string duplicate;  // "file" or "name"; omitted when empty
  std::string note;       // omitted when empty

  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::service
