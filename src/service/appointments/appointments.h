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
// limit of patients (bookings and walk-ins together) is checked inside the
// booking's transaction with the doctor's row locked, so two desks booking
// the last place at once cannot both succeed. Where the database tells of
// every write (the clinic edition's one writer) the count is read before
// the transaction and used in it only when nothing it was read from has
// been written since (store::TableChanges), else counted again inside:
// the one writer is then held for the booking's few writes, not for the
// count of the day's walk-ins.
//
// Leave closes a doctor's days (whole, morning before 14:00, evening from
// 14:00) without touching the bookings already made: they are listed as
// stranded and their patients told one by one (TellStranded). Leave taken
// back is marked removed, never deleted. Running late is one delay per
// doctor and day, replaced when said again; every booking still ahead is
// told each time. Patients are told through Messages::Notify, which records
// the notice and queues it; one who cannot be messaged is counted for the
// desk to phone.
//
// The day book is built on demand from the calendar, the appointments, the
// leave and the delays of one date; it stores nothing.
//
// Status moves: booked → arrived (Arrive, today only; undone when the
// registration fails), booked → cancelled, booked → no_show (by hand, or
// by CloseDays for past days). Every other move is refused with
// ErrNoLongerWaiting. Nothing is deleted.
//
// One instance is built at start and shared by every request; it keeps no
// state between calls (clinic hours, timetables and leave are read afresh
// each time) but the count of writes to the tables a session's count
// reads. Events on the appointments topic are published after the commit:
// appointment_booked, appointment_arrived, appointment_cancelled,
// appointment_missed, timetable_changed, leave_marked, leave_removed,
// delay_changed; and tokens/visit_moved.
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
#include "store/table_changes.h"

namespace corv::json {
class Fields;
class Writer;
}  // namespace corv::json

namespace corv::realtime {
class Hub;
}

namespace corv::service {

class Messages;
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
// "leave runs from a day to the same day or a later one, and not in the past"
extern const Error ErrLeaveDays;
// "leave is marked up to 90 days at a time"
extern const Error ErrLeaveLength;
// "leave is for the whole day, the morning or the evening"
extern const Error ErrLeavePart;
// "running late is between 5 minutes and 5 hours; zero takes it back"
extern const Error ErrLateMinutes;
// "messages are not set up"
extern const Error ErrMessagesNotSetUp;
// "that is the doctor they are already waiting for"
extern const Error ErrSameDoctor;
// "that patient is no longer waiting — they may already be with the doctor"
extern const Error ErrVisitNotWaiting;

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
  std::string sex;    // the patient's, "" when not recorded
  std::optional<int64_t> age_years;  // the patient's, none when not recorded

  // id, patientId, patientName, patientCode, phone, doctorId, day, slot,
  // reason, specialist, status, visitId (omitted when none), token
  // (omitted when none), tokenNo (omitted when 0), expected (omitted when
  // empty), whatsapp, told, sex (omitted when empty), ageYears (omitted
  // when none): the desk asks on arrival for what the record lacks.
  void WriteJSON(json::Writer& w) const;
};

// What the desk adds on arrival to a patient's record that lacks it.
struct ArrivalDetails {
  std::string sex;                   // male, female or other; "" adds none
  std::optional<int64_t> age_years;  // 1 to 120; none adds none

  // sex, ageYears.
  void Read(json::Fields& f);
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

// A doctor's leave.
struct Leave {
  int64_t id = 0;
  int64_t doctor_id = 0;
  std::string from;  // YYYY-MM-DD
  std::string to;
  std::string part;  // day, morning, evening
  std::string reason;
  std::string marked_by;  // the staff member's name, "" when none
  std::string marked_at;  // RFC 3339 UTC; "" when unreadable

  // id, doctorId, from, to, part, reason, markedBy, markedAt.
  void WriteJSON(json::Writer& w) const;
  // from, to, part, reason.
  void Read(json::Fields& f);
};

// How the patients of a change were told.
struct Told {
  int64_t whatsapp = 0;  // by WhatsApp
  int64_t phone = 0;     // left for the desk to phone

  // whatsapp, phone.
  void WriteJSON(json::Writer& w) const;
};

// A patient with a token waiting for a doctor today.
struct WaitingPatient {
  int64_t visit_id = 0;
  std::string patient_name;
  std::string phone;
  std::string token;
  std::string reason;
  std::optional<std::string> token_date;  // an earlier day's visit: its day

  // visitId, patientName, phone, token, reason, tokenDate (left out for
  // today's).
  void WriteJSON(json::Writer& w) const;
};

// One session of a doctor's day in the day book.
struct DaySession {
  std::string starts;  // HH:MM
  std::string ends;
  int64_t limit = 0;  // 0: none
  int64_t taken = 0;
  bool full = false;

  // starts, ends, limit, taken, full.
  void WriteJSON(json::Writer& w) const;
};

// A row of a doctor's column: a time, free or with its booking.
struct DaySlot {
  std::string time;
  std::optional<Appointment> appointment;

  // time, appointment (omitted when free).
  void WriteJSON(json::Writer& w) const;
};

// A doctor's column of the day book.
struct DoctorColumn {
  int64_t id = 0;
  std::string name;
  std::string speciality;
  int64_t slot_minutes = 0;
  std::string booking;  // slots or tokens
  std::string room;
  std::vector<DaySession> sessions;  // after leave
  bool own_fee = false;
  std::string on_leave;  // day, morning, evening; "" without leave
  int64_t late_minutes = 0;
  std::vector<DaySlot> slots;

  // id, name, speciality, slotMinutes, booking, room, sessions, ownFee,
  // onLeave (omitted when empty), lateMinutes (omitted when 0), slots.
  void WriteJSON(json::Writer& w) const;
};

struct DayBook {
  std::string day;
  std::string hours;
  std::vector<DoctorColumn> doctors;  // by name
  int64_t booked = 0;                 // booked or arrived
  int64_t arrived = 0;

  // day, hours, doctors, booked, arrived.
  void WriteJSON(json::Writer& w) const;
};

// The desk's menu badges.
struct DeskCounts {
  int64_t follow_ups_due = 0;
  int64_t reminders_to_send = 0;

  // followUpsDue, remindersToSend.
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
  Result<std::map<int64_t, std::vector<std::string>>> LeavesOn(store::Runner& on, std::string_view day);
  // Each doctor's minutes of running late on the day.
  Result<std::map<int64_t, int64_t>> DelaysOn(const Ctx& ctx, std::string_view day);
  // The doctor's sessions on d, before and after the day's leave. A stored
  // clinic hours text that no longer parses gives ErrClinicHours.
  Result<std::vector<Session>> DoctorDayBeforeLeave(const Ctx& ctx, int64_t doctor_id, const Date& d);
  Result<std::vector<Session>> DoctorDay(const Ctx& ctx, int64_t doctor_id, const Date& d);
  // One count per session left open by leave (ApplyLeave(before, leave))
  // of the day's timetable, before, of the doctor's walk-ins waiting for a
  // consultation (out-patient visits not made from an appointment, not
  // cancelled, with a consultation saved or charged, or nothing charged at
  // all), read from the leave as it stands now; each visit counts in one
  // session at most, whatever the clock reads:
  // - one not yet seen counts in the session of their own day their local
  //   arrival time falls to (SessionOf), or when leave takes that session,
  //   the next one the leave leaves open that day; when their day has none
  //   left, in the first open session of the next day, and never after it;
  // - one seen (kVisitSeenAt) counts in the session of the day they were
  //   seen (their own, or a later one) holding the local time, or their
  //   arrival's on their own day when no session of that day holds it; in
  //   none when leave now takes it.
  // day is the date before and leave are of.
  Result<std::vector<int64_t>> WalkIns(store::Runner& on, int64_t doctor_id, std::string_view day,
                                       const std::vector<Session>& before,
                                       const std::vector<std::string>& leave);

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
  // The patients session index (of ApplyLeave(before, leave)) already
  // holds: live bookings whose slot falls in it, and its walk-ins.
  Result<int64_t> Taken(store::Runner& on, int64_t doctor_id, std::string_view day,
                        const std::vector<Session>& before, const std::vector<std::string>& leave, int index);
  // Marks the appointment arrived and registers its visit, recording the
  // details' sex and age where the patient's record has none (never
  // replacing what it has); when the registration fails the appointment is
  // booked again and the registration's error returned. A sex other than
  // male, female, other or "" (ErrUnknownSex) and an age outside 1 to 120
  // (ErrAgeYears) are refused before anything changes.
  Result<Registration> Arrive(const Ctx& ctx, int64_t id, int64_t staff_id, const ArrivalDetails& details = {});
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

  // --- leave, running late and telling patients ---
  // The doctor's leave not removed that ends no earlier than a month ago,
  // by first day.
  Result<std::vector<Leave>> Leaves(const Ctx& ctx, int64_t doctor_id);
  // Marks leave (from, to, part and reason of l); changes no booking.
  Error MarkLeave(const Ctx& ctx, int64_t doctor_id, int64_t staff_id, const Leave& l);
  // ErrNotFound when there is no such leave standing.
  Error RemoveLeave(const Ctx& ctx, int64_t leave_id, int64_t staff_id);
  // Records today's delay (0 takes it back, telling nobody) and tells every
  // booking of today whose expected time is still ahead.
  Result<Told> RunningLate(const Ctx& ctx, int64_t doctor_id, int64_t minutes, int64_t staff_id);
  // Tells the patient of a booked appointment that the doctor is away or
  // not in; once told by WhatsApp, telling again sends nothing.
  Result<Told> TellStranded(const Ctx& ctx, int64_t appointment_id, int64_t staff_id);
  // The out-patients of the day's work (DaysWork: today's, and those
  // carried from earlier days) with a token still waiting for the doctor,
  // earlier days first, then by token.
  Result<std::vector<WaitingPatient>> WaitingFor(const Ctx& ctx, int64_t doctor_id);
  // Moves a waiting visit to another doctor; token, bills and status stay.
  Error MoveVisit(const Ctx& ctx, int64_t visit_id, int64_t doctor_id);

  // --- the day book ---
  // The book of a day "YYYY-MM-DD" ("\"<day>\" is not a date" otherwise).
  Result<DayBook> ReadDayBook(const Ctx& ctx, std::string_view day);
  // The follow-ups due and the reminders reception still has to send.
  Result<DeskCounts> Counts(const Ctx& ctx);

  // The message service that tells patients; set once at assembly, before
  // the service is shared.
  void WithMessages(std::shared_ptr<Messages> messages) { messages_ = std::move(messages); }

  const Clock& clock() const { return clock_; }

 private:
  // Tells one booked patient through Messages::Notify and counts how.
  Error Tell(const Ctx& ctx, int64_t appointment_id, std::string_view reason, const std::string& text,
             int64_t staff_id, Told& told);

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
  std::shared_ptr<Messages> messages_;
  // The writes to what Taken reads, for a count read before a booking's
  // transaction.
  std::shared_ptr<store::TableChanges> counted_from_;
};

}  // namespace corv::service
