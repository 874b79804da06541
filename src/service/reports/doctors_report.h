// The doctors' performance report: how each doctor's timetable was kept,
// who was seen and how long they waited, bookings missed, follow-ups that
// came back and what each doctor brought in, against the period before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corv::json {
class Writer;
}

namespace corv::service {

// One day of a doctor's timetable.
struct DoctorDayStat {
  std::string day;  // YYYY-MM-DD
  int64_t held = 0;
  int64_t planned = 0;
  int64_t patients = 0;
  int64_t wait_minutes = 0;  // the day's longest wait, fraction dropped

  void WriteJSON(json::Writer& w) const;
};

// A doctor, or (doctor_id 0) a speciality.
struct DoctorRow {
  int64_t doctor_id = 0;  // omitted when 0
  std::string name;
  std::string speciality;
  int64_t sessions_held = 0;
  int64_t sessions_planned = 0;
  int64_t lost_to_leave = 0;
  int64_t short_notice = 0;
  int64_t patients = 0;
  int64_t new_patients = 0;
  int64_t capacity = -1;  // percent of the session limit used; -1 without a limit or a held session
  int64_t no_show = 0;    // percent of resolved bookings
  int64_t wait_minutes = 0;
  int64_t collected_paise = 0;
  int64_t paid_out_paise = 0;
  int64_t keeps_paise = 0;
  bool salaried = false;
  bool no_terms = false;
  std::vector<DoctorDayStat> days;  // omitted when empty

  // Not sent.
  int64_t session_limit = 0;
  std::vector<double> waits;
  int64_t bookings = 0;
  int64_t no_shows = 0;

  void WriteJSON(json::Writer& w) const;
};

struct DoctorsReport {
  std::string period;    // the period's label
  std::string previous;  // the previous period's label
  int64_t sessions_held = 0;
  int64_t sessions_planned = 0;
  int64_t lost_to_leave = 0;
  int64_t short_notice = 0;
  int64_t capacity = -1;
  int64_t capacity_change = 0;
  int64_t wait_minutes = 0;
  int64_t wait_change = 0;
  int64_t came_back = 0;
  int64_t follow_ups_due = 0;
  std::vector<DoctorRow> doctors;
  // Null on a doctor's own report.
  std::optional<std::vector<DoctorRow>> specialities;
  std::optional<std::vector<std::string>> insights;

  // A doctor's own view: no money on any row, no specialities or insights.
  void DropMoney();
  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::service
