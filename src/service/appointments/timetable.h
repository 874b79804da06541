// Timetable: a doctor's week of sessions and booking settings, as the owner
// reads and saves it.
//
// Check validates a timetable and normalises its sessions (times written
// "HH:MM", weeks sorted without repeats, all five weeks as every week);
// the first failure is the answer. Two sessions of one weekday overlap when
// one starts before the other ends and they can fall in the same week of
// the month; sessions that only touch do not overlap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "service/appointments/sessions.h"

namespace corv::json {
class Fields;
class Writer;
}  // namespace corv::json

namespace corv::service {

// "a doctor takes bookings by time slot or by token"
extern const Error ErrBookingStyle;
// "an appointment is between 5 and 120 minutes long"
extern const Error ErrSlotLength;
// "a session takes up to 500 patients; zero is no limit"
extern const Error ErrSessionLimit;
// "a review is charged within 1 to 90 days, or not at all"
extern const Error ErrReviewDays;
// "a session runs from a start to a later end, like "17:00" to "20:00""
extern const Error ErrSessionTimes;
// "weeks of the month are numbered 1 to 5"
extern const Error ErrWeeks;
// "two sessions on the same day overlap"; returned wrapped as
// "...: Monday, 09:00–13:00 and 12:00–14:00".
extern const Error ErrSessionsOverlap;
// "a doctor's fee must be a consultation still on the rate card"
extern const Error ErrFeeItem;

struct Timetable {
  int64_t doctor_id = 0;
  std::string doctor_name;  // read only
  std::string speciality;   // read only
  std::vector<TimetableSession> sessions;
  std::string booking;  // "slots" or "tokens"
  int64_t slot_minutes = 0;
  int64_t session_limit = 0;
  std::string room;
  std::optional<int64_t> consultation_item_id;
  std::optional<int64_t> review_item_id;
  int64_t review_days = 0;
  std::string clinic_hours;  // read only

  // Validates and normalises the sessions in place.
  Error Check();

  // doctorId, doctorName, speciality, sessions, booking, slotMinutes,
  // sessionLimit, room, consultationItemId, reviewItemId (null when none),
  // reviewDays, clinicHours.
  void WriteJSON(json::Writer& w) const;
  // The fields the owner sets: sessions, booking, slotMinutes,
  // sessionLimit, room, consultationItemId, reviewItemId, reviewDays.
  void Read(json::Fields& f);
};

}  // namespace corv::service
