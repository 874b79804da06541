// Appointments: the appointment book. Clinic hours and a doctor's sessions
// on a day, booking and arrival, doctors' weekly timetables, and the
// follow-up list.
//
// An appointment is a time held with a doctor; nothing is billed until the
// patient arrives, when the booking becomes an ordinary visit through the
// front desk's registration (Reception::Register) and remembers which
// visit it became. A doctor books either by slot (a time from the doctor's
// slot grid) or by token (a session by number, counted from 1 per doctor,
// day and session start, never reused). One live booking per place
// (doctor, day, slot, token number) rests on the database's partial unique
// index; the loser of a race is told to pick another time. A session's
// limit of patients (bookings and walk-ins together) is counted inside the
// booking's transaction with the doctor's row locked, so two desks booking
// the last place at once cannot both succeed.
//
// Status moves: booked → arrived (Arrive, today only; undone when the
// registration fails), booked → cancelled, booked → no_show (by hand, or
// by CloseDays for past days). Every other move is refused with
// ErrNoLongerWaiting. Nothing is deleted.
//
// One instance is built at start and shared by every request; it keeps no
// state between calls (clinic hours, timetables and leave are read afresh
// each time). Events on the appointments topic are published after the
// commit: appointment_booked, appointment_arrived, appointment_cancelled,
// appointment_missed, timetable_changed.
//
// Errors: refusals are the sentinels below (the session-full one wrapped
// with its counts, the overlap one with the sessions), conflicts where the
// place or the appointment has been taken or moved (ErrSessionFull,
// ErrJustBooked, ErrNoLongerWaiting) and invalid otherwise; an unreadable
// day is "\"<day>\" is not a date"; a record that is not there is
// ErrNotFound; read failures carry the step's sentence ("reading leave:
// <cause>").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "service/appointments/sessions.h"
#include "service/appointments/timetable.h"
#include "store/db.h"

namespace corv::json {
class Fields;
class Writer;
}  // namespace corv::json

namespace corv::realtime {
class Hub;
}

namespace corv::service {

class Reception;
struct Registration;

// "that day has already gone"
extern const Error ErrDayGone;
// "appointments can only be booked with a doctor who sees patients"
extern const Error ErrNotADoctor;
// "the doctor is on leave then"
extern const Error ErrOnLeave;
// "that is not one of the doctor's times that day"
extern const Error ErrNotDoctorsTime;
// "that time has already gone today — a patient here now is a walk-in"
extern const Error ErrTimeGone;
// "that session is full — another session, or another doctor"; returned
// wrapped as "... (<taken> of <limit>)".
extern const Error ErrSessionFull;
// "that time has just been booked — pick another"
extern const Error ErrJustBooked;
// "a new patient needs a name"
extern const Error ErrNewPatientName;
// "that appointment is for another day"
extern const Error ErrOtherDay;
// "that appointment is no longer waiting for the patient"
extern const Error ErrNoLongerWaiting;

// One booking as the API shows it.
struct Appointment {
  int64_t id = 0;
  int64_t patient_id = 0;
  std::string patient_name;
  std::string patient_code;
  std::string phone;
  int64_t doctor_id = 0;
  std::string day;   // YYYY-MM-DD
  std::string slot;  // HH:MM
  std::string reason;
  bool specialist = false;
  std::string status;  // booked, arrived, no_show, cancelled
  std::optional<int64_t> visit_id;
  std::optional<std::string> token;
  int64_t token_no = 0;
  std::string expected;  // a token booking's expected time, where a list fills it
  bool whatsapp = false;
  bool told = false;  // a leave or timetable notice was recorded

  // id, patientId, patientName, patientCode, phone, doctorId, day, slot,
  // reason, specialist, status, visitId (omitted when none), token
  // (omitted when none), tokenNo (omitted when 0), expected (omitted when
  // empty), whatsapp, told.
  void WriteJSON(json::Writer& w) const;
};

// The booking form.
struct BookRequest {
  int64_t patient_id = 0;  // 0: found by phone, or a new patient
  std::string phone;
  std::string name;
  int64_t doctor_id = 0;
  std::string day;
  std::string slot;
  std::string reason;
  bool specialist = false;
  std::optional<bool> whatsapp_consent;  // absent: consent unchanged

  // patientId, phone, name, doctorId, day, slot, reason, specialist,
  // whatsappConsent.
  void Read(json::Fields& f);
};

// One review date a doctor asked for.
struct FollowUp {
  int64_t consultation_id = 0;
  int64_t patient_id = 0;
  std::string patient_name;
  std::string patient_code;
  std::string phone;
  bool whatsapp_consent = false;
  int64_t doctor_id = 0;
  std::string doctor_name;
  std::string diagnosis;
  std::string seen_on;
  std::string due_on;
  std::string status;  // back, booked, overdue, due, upcoming
  int64_t days_overdue = 0;
  std::optional<std::string> booked_for;    // "YYYY-MM-DD HH:MM"
  std::optional<std::string> came_back_on;  // YYYY-MM-DD

  // consultationId, patientId, patientName, patientCode, phone,
  // whatsappConsent, doctorId, doctorName, diagnosis, seenOn, dueOn,
  // status, daysOverdue / bookedFor / cameBackOn (each omitted when none).
  void WriteJSON(json::Writer& w) const;
};

struct FollowUpList {
  std::string today;
  std::vector<FollowUp> follow_ups;
  int64_t due = 0;  // rows due or overdue

  // today, followUps (always an array), due.
  void WriteJSON(json::Writer& w) const;
};

class Appointments {
 public:
  Appointments(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub,
               std::shared_ptr<Reception> reception, const Clock& clock = Clock::System());

  // --- clinic hours and a doctor's day ---
  // The stored clinic hours text, or kDefaultClinicHours when none (or
  // blank) is stored.
  Result<std::string> ClinicHours(const Ctx& ctx);
  // Stores the text trimmed once it parses (ParseClinicHours's error
  // otherwise, nothing stored).
  Error SetClinicHours(const Ctx& ctx, std::string_view text);
  // Every doctor's timetable rows, by weekday and start.
  Result<std::map<int64_t, std::vector<TimetableSession>>> WeekSessions(const Ctx& ctx);
  // Each doctor's leave parts that cover the day (removed leave left out).
  Result<std::map<int64_t, std::vector<std::string>>> LeavesOn(const Ctx& ctx, std::string_view day);
  // Each doctor's minutes of running late on the day.
  Result<std::map<int64_t, int64_t>> DelaysOn(const Ctx& ctx, std::string_view day);
  // The doctor's sessions on d, before and after the day's leave. A stored
  // clinic hours text that no longer parses gives ErrClinicHours.
  Result<std::vector<Session>> DoctorDayBeforeLeave(const Ctx& ctx, int64_t doctor_id, const Date& d);
  Result<std::vector<Session>> DoctorDay(const Ctx& ctx, int64_t doctor_id, const Date& d);
  // One count per session of the doctor's out-patient visits on the day
  // that were not made from an appointment (cancelled ones left out), each
  // placed by its local arrival time (SessionOf).
  Result<std::vector<int64_t>> WalkIns(store::Runner& on, int64_t doctor_id, std::string_view day,
                                       const std::vector<Session>& sessions);

  // --- booking, arrival and status ---
  // The appointments matching where (over "appointments a"), ordered by
  // day, slot, token number and id.
  Result<std::vector<Appointment>> List(store::Runner& on, std::string_view where, const store::Args& args);
  // ErrNotFound when there is none.
  Result<Appointment> Get(store::Runner& on, int64_t id);
  Result<Appointment> Book(const Ctx& ctx, int64_t staff_id, const BookRequest& req);
  // Whether slot is one of the doctor's times in sessions: a session start
  // for a token doctor, one of SlotsFor's for a slot doctor.
  static bool Bookable(const std::vector<Session>& sessions, std::string_view booking, int slot_minutes,
                       std::string_view slot);
  // The patients session index already holds: live bookings whose slot
  // falls in it, and its walk-ins.
  Result<int64_t> Taken(store::Runner& on, int64_t doctor_id, std::string_view day,
                        const std::vector<Session>& sessions, int index);
  // Marks the appointment arrived and registers its visit; when the
  // registration fails the appointment is booked again and the
  // registration's error returned.
  Result<Registration> Arrive(const Ctx& ctx, int64_t id, int64_t staff_id);
  Error Cancel(const Ctx& ctx, int64_t id);
  Error MarkMissed(const Ctx& ctx, int64_t id);
  // Turns past days' bookings no_show; the number turned.
  Result<int64_t> CloseDays(const Ctx& ctx);

  // --- timetables ---
  // The doctor's week, booking settings and the clinic hours; ErrNotADoctor
  // for anyone who neither is a doctor nor practises.
  Result<Timetable> DoctorTimetable(const Ctx& ctx, int64_t doctor_id);
  // Nothing when no item is given; ErrFeeItem unless it is an active
  // consultation.
  Error CheckFeeItem(const Ctx& ctx, std::optional<int64_t> item_id);
  // Replaces the doctor's week and settings (checked and normalised first),
  // then answers the bookings the new week strands.
  Result<std::vector<Appointment>> SaveTimetable(const Ctx& ctx, int64_t doctor_id, Timetable t);
  // The doctor's booked appointments from today on whose time is no longer
  // inside the doctor's sessions of that day.
  Result<std::vector<Appointment>> Stranded(const Ctx& ctx, int64_t doctor_id);

  // --- follow-ups ---
  // Review dates from 30 days ago to 7 days ahead.
  Result<FollowUpList> FollowUps(const Ctx& ctx);

  const Clock& clock() const { return clock_; }

 private:
  std::string Today() const;
  // Moves the appointment from one status to another; ErrNoLongerWaiting
  // when it is not in from.
  Error SetStatus(store::Runner& on, int64_t id, std::string_view from, std::string_view to);
  // SetStatus booked → to, announcing kind after the commit.
  Error Change(const Ctx& ctx, int64_t id, std::string_view to, std::string kind);

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<realtime::Hub> hub_;
  std::shared_ptr<Reception> reception_;
  const Clock& clock_;
};

}  // namespace corv::service
