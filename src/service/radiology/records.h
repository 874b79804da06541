// The radiology room's records as the routes answer them: a study with its
// attached files, the sonologists who may sign a Form F, report templates,
// the printable report, and the Form F with its corrections and monthly
// register.
//
// Plain values; thread-compatible. WriteJSON writes the keys in the order of
// the fields and leaves out only those its comment marks as omitted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "domain/records/staff.h"
#include "service/branding/branding.h"

namespace corv::service {

// One file attached to a study.
struct StudyFile {
  int number = 0;    // 1 for the first attached, in the order of attachment
  std::string name;  // the display name
  std::string when;  // "7 Mar, 9:05 AM", local
  std::string by;    // who attached it; empty when unknown

  void WriteJSON(json::Writer& w) const;
};

// One radiology study, as every read of a study answers it.
struct Study {
  int64_t id = 0;
  int64_t visit_id = 0;
  int64_t patient_id = 0;
  std::string patient_name;
  std::string patient_code;
  std::string age_sex;   // "34 F"
  std::string sex;       // the patient's recorded sex; not written (ageSex shows it)
  std::optional<int64_t> age_years;  // the patient's recorded age; not written
  std::string token;     // empty when the visit has none
  // The visit's day (YYYY-MM-DD) when it is not now's local day, as the
  // queues mark a row left open from an earlier day; omitted when empty.
  std::string token_date;
  std::string modality;  // xray or usg
  std::string description;
  std::string ordered_by;
  int64_t ordered_by_id = 0;
  std::string reporting;  // radiologist or ordering
  std::string status;
  std::string pregnant;  // "", no, yes or unsure
  // Female or of sex not recorded, and of unknown age or from 12 to 50
  // years.
  bool asks_pregnancy = false;
  std::string taken_by;
  std::string taken_at;  // as the client writes a time ("15:04" today, "2 Jan, 15:04"); empty when none
  std::optional<Time> taken;  // the same instant, for other forms (not written)
  std::string clinical;
  std::string findings;
  std::string impression;
  std::string number;  // the report's RD number, empty until signed
  std::string reported_by;
  int64_t reported_by_id = 0;
  std::string reported_at;       // as taken_at; empty when none
  std::optional<Time> reported;  // the same instant (not written)
  int waiting_minutes = 0;       // only while waiting
  std::vector<StudyFile> files;  // filled when one study is read
  std::string form_f;            // the Form F number; omitted when empty
  bool needs_form_f = false;

  void WriteJSON(json::Writer& w) const;
};

// A staff member who may sign a Form F.
struct Sonologist {
  int64_t id = 0;
  std::string name;

  void WriteJSON(json::Writer& w) const;
};

// A report template, read and written whole.
struct RadiologyTemplate {
  int64_t id = 0;  // 0 for a new one
  std::string modality;
  std::string name;
  std::string findings;
  std::string impression;
  bool starred = false;

  void Read(json::Fields& f);
  void WriteJSON(json::Writer& w) const;
};

// The body of a report save: a draft, or with sign the signed report.
struct ReportRequest {
  std::string clinical;
  std::string findings;
  std::string impression;
  bool sign = false;

  void Read(json::Fields& f);
};

// The printable report, laid out by the web client on the letterhead.
struct RadiologyReportDoc {
  Study study;
  branding::Letterhead letterhead;
  std::string credit_line;
  domain::Staff doctor;                       // id, name, qualifications and council number only
  std::optional<int64_t> signature_asset_id;  // omitted when none
  std::string centre_registration;            // ultrasound only
  // When it was reported, RFC 3339 with the local offset: the paper
  // carries its full date.
  std::string reported_on;

  void WriteJSON(json::Writer& w) const;
};

// A correction added to a filed Form F.
struct FormFNote {
  std::string note;
  std::string by;  // empty when unknown
  std::string at;  // RFC 3339 with the local offset
  std::optional<Time> when;  // the same instant (not written)

  void WriteJSON(json::Writer& w) const;
};

// The Form F of one study: read (filed, or prefilled for filing) and sent
// whole when filed.
struct FormF {
  int64_t id = 0;      // 0 until filed
  std::string number;  // F-2026-0412; empty until filed
  int64_t study_id = 0;
  std::string patient_name;
  std::string age_sex;  // her age at filing on a filed form ("28 F")
  // Read: her age as filed on a filed form, the patient's recorded age on
  // a form not yet filed (the page asks for it when there is none). Sent:
  // her age, which must be the record's where it has one, recorded on her
  // record when it has none.
  std::optional<int64_t> age_years;
  std::string relative_name;
  std::string address;
  std::string mobile;
  std::string referred_by;
  std::string children;
  std::string lmp;    // YYYY-MM-DD
  std::string weeks;  // "8 weeks 3 days" at filing; empty until filed
  std::string indication;
  int64_t sonologist_id = 0;
  std::string sonologist;
  std::string created_at;  // RFC 3339 with the local offset; empty until filed
  std::optional<Time> created;  // the same instant (not written)
  std::string centre_registration;
  std::vector<FormFNote> notes;
  std::vector<Sonologist> sonologists;  // unfiled forms only; omitted when empty

  // The fields staff fill in: relativeName, address, mobile, referredBy,
  // children, lmp, indication, sonologistId and ageYears.
  void Read(json::Fields& f);
  void WriteJSON(json::Writer& w) const;
};

// The Form F register of one month.
struct FormFRegister {
  std::string month;   // YYYY-MM
  std::string label;   // "March 2026"
  std::string due_by;  // "5 April 2026"
  std::string centre_registration;
  std::vector<FormF> forms;

  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::service
