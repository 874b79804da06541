// Leave, running late, telling booked patients and moving waiting ones.
#include <cstdio>

#include "base/json.h"
#include "base/text.h"
#include "realtime/hub.h"
#include "service/appointments/appointments.h"
#include "service/common/errors.h"
#include "service/common/open_visits.h"
#include "service/common/phone.h"
#include "service/common/publish.h"
#include "service/messages/messages.h"
#include "store/collect.h"

namespace corv::service {

const Error ErrLeaveDays = Error::Sentinel(
    ErrorKind::kInvalid, "leave runs from a day to the same day or a later one, and not in the past");
const Error ErrLeaveLength = Error::Sentinel(ErrorKind::kInvalid, "leave is marked up to 90 days at a time");
const Error ErrLeavePart =
    Error::Sentinel(ErrorKind::kInvalid, "leave is for the whole day, the morning or the evening");
const Error ErrLateMinutes =
    Error::Sentinel(ErrorKind::kInvalid, "running late is between 5 minutes and 5 hours; zero takes it back");
// Carries no ErrorKind, unlike the sentinels around it. Tell and Counts return it when messages_
// is null.
const Error ErrMessagesNotSetUp = Error::Sentinel("messages are not set up");
const Error ErrSameDoctor =
    Error::Sentinel(ErrorKind::kInvalid, "that is the doctor they are already waiting for");
const Error ErrVisitNotWaiting = Error::Sentinel(
    ErrorKind::kConflict, "that patient is no longer waiting — they may already be with the doctor");

void Leave::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("doctorId", doctor_id)
      .Field("from", from)
      .Field("to", to)
      .Field("part", part)
      .Field("reason", reason)
      .Field("markedBy", marked_by)
      .Field("markedAt", marked_at)
      .EndObject();
}

// Takes only what the caller may choose. The doctor, the staff member and the time of marking
// reach MarkLeave as arguments or from the clock, never from the request body.
void Leave::Read(json::Fields& f) {
  f.Str("from", &from).Str("to", &to).Str("part", &part).Str("reason", &reason);
}

void Told::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("whatsapp", whatsapp).Field("phone", phone).EndObject();
}

void WaitingPatient::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("visitId", visit_id)
      .Field("patientName", patient_name)
      .Field("phone", phone)
      .Field("token", token)
      .Field("reason", reason);
  // The date is written only when it is set, and WaitingFor sets it only for tokens that are not
  // from today.
  if (token_date) w.Field("tokenDate", *token_date);
  w.EndObject();
}

// Lists leave that has not been removed and whose last day is no more than a month ago, so long
// leave that began earlier still shows, as does leave yet to come. The LEFT JOIN keeps entries
// with no known marker, with an empty name.
Result<std::vector<Leave>> Appointments::Leaves(const Ctx& ctx, int64_t doctor_id) {
  const Date since = timeutil::LocalDate(clock_.Now()).Add(0, -1, 0);
  auto rows =
      db_->Query(ctx,
                 "SELECT l.id, l.doctor_id, l.from_day, l.to_day, l.part, l.reason, COALESCE(s.name, ''), "
                 "l.created_at FROM doctor_leave l LEFT JOIN staff s ON s.id = l.marked_by "
                 "WHERE l.doctor_id = ? AND l.removed_at IS NULL AND l.to_day >= ? ORDER BY l.from_day, l.id",
                 {doctor_id, since.String()});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading leave");
  return store::Collect(*rows, [](const store::Row& r) {
    auto at = r.Instant(7);
    return Leave{r.Int(0),  r.Int(1),  r.Text(2), r.Text(3),
                 r.Text(4), r.Text(5), r.Text(6), at ? timeutil::RFC3339UTC(*at) : ""};
  });
}

// Checks everything before opening the transaction, so a refused request writes nothing. It only
// records the leave; patients already booked are told separately through TellStranded.
Error Appointments::MarkLeave(const Ctx& ctx, int64_t doctor_id, int64_t staff_id, const Leave& l) {
  // Called only for its error; the timetable itself is not used.
  CORV_RETURN_IF_ERROR(DoctorTimetable(ctx, doctor_id).error());
  const Time now = clock_.Now();
  auto from = ParseDate(l.from);
  auto to = ParseDate(l.to);
  // The last day is what must not be past. Leave that started yesterday and ends today can still
  // be entered. Both dates must parse before they are compared.
  if (!from.ok() || !to.ok() || *to < *from || *to < timeutil::LocalDate(now)) return ErrLeaveDays;
  if (*to > from->Add(0, 0, 90)) return ErrLeaveLength;
  // An empty part means the whole day. The stored word matters, because ReadDayBook and ApplyLeave
  // look for exactly these three.
  const std::string part = l.part.empty() ? "day" : l.part;
  if (part != "day" && part != "morning" && part != "evening") return ErrLeavePart;

  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    auto res = tx.Exec(
        "INSERT INTO doctor_leave (doctor_id, from_day, to_day, part, reason, marked_by, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {doctor_id, l.from, l.to, part, text::TrimSpace(l.reason),
         staff_id > 0 ? store::Value(staff_id) : store::Value(), store::SQLTime(now)});
    if (!res.ok()) return Error::Wrap(res.error(), "marking leave");
    json::Writer w;
    w.BeginObject().Field("doctorId", doctor_id).EndObject();
    PublishAfterCommit(tx, hub_, realtime::topic::kAppointments, "leave_marked", w.Take());
    return {};
  });
}

// The row is kept and stamped with who removed it and when; readers such as Leaves skip stamped
// rows. The removed_at test in the UPDATE protects the first stamp, so removing the same leave
// twice gives not found the second time.
Error Appointments::RemoveLeave(const Ctx& ctx, int64_t leave_id, int64_t staff_id) {
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    auto res = tx.Exec(
        "UPDATE doctor_leave SET removed_at = ?, removed_by = ? WHERE id = ? AND removed_at IS NULL",
        {store::SQLTime(clock_.Now()), staff_id > 0 ? store::Value(staff_id) : store::Value(), leave_id});
    if (!res.ok()) return Error::Wrap(res.error(), "removing leave");
    if (res->rows_affected == 0) return NotFound("leave " + std::to_string(leave_id));
    PublishAfterCommit(tx, hub_, realtime::topic::kAppointments, "leave_removed");
    return {};
  });
}

// Sends one message and adds one to the right tally in told, which is not reset, so a caller can
// pass the same object through a loop. The phone tally counts patients whom staff must ring.
Error Appointments::Tell(const Ctx& ctx, int64_t appointment_id, std::string_view reason,
                         const std::string& text, int64_t staff_id, Told& told) {
  if (!messages_) return ErrMessagesNotSetUp;
  auto consented = messages_->Notify(ctx, appointment_id, reason, text, staff_id);
  if (!consented.ok()) {
    // Having no mobile number is an expected outcome and moves the patient to the phone tally. Any
    // other error goes back to the caller with told unchanged.
    if (!consented.error().Is(ErrNoMobile)) return consented.error();
    ++told.phone;
  } else if (*consented) {
    ++told.whatsapp;
  } else {
    ++told.phone;
  }
  return {};
}

// Replaces today's delay for the doctor, then tells each booked patient whose time has not yet
// passed. Patients who have arrived are not messaged, since the list takes only status 'booked'.
// The result says how many were messaged and how many need a call.
Result<Told> Appointments::RunningLate(const Ctx& ctx, int64_t doctor_id, int64_t minutes, int64_t staff_id) {
  // Zero is let through because it means the delay is taken back; otherwise 5 to 300 minutes, both
  // included.
  if (minutes != 0 && (minutes < 5 || minutes > 300)) return ErrLateMinutes;
  CORV_ASSIGN_OR_RETURN(Timetable doctor, DoctorTimetable(ctx, doctor_id));
  const Time now = clock_.Now();
  const std::string today = timeutil::LocalDate(now).String();
  auto on = db_->On(ctx);
  auto publish = [&] {
    // The hub may be null, in which case the change is saved without an event.
    if (hub_)
      hub_->Publish(ctx, realtime::Event{std::string(realtime::topic::kAppointments), "delay_changed"});
  };

  // The old row goes first in every case, so a new figure replaces the earlier one and does not
  // add to it. For zero minutes this delete is the whole job, and nobody is messaged.
  auto cleared = on.Exec("DELETE FROM doctor_delays WHERE doctor_id = ? AND day = ?", {doctor_id, today});
  if (!cleared.ok()) return Error::Wrap(cleared.error(), "clearing the delay");
  Told told;
  if (minutes == 0) {
    publish();
    return told;
  }
  auto recorded = on.Exec(
      "INSERT INTO doctor_delays (doctor_id, day, minutes, marked_by, created_at) VALUES (?, ?, ?, ?, ?)",
      {doctor_id, today, minutes, staff_id > 0 ? store::Value(staff_id) : store::Value(),
       store::SQLTime(now)});
  if (!recorded.ok()) return Error::Wrap(recorded.error(), "recording the delay");

  CORV_ASSIGN_OR_RETURN(
      auto booked, List(on, "a.doctor_id = ? AND a.day = ? AND a.status = 'booked'", {doctor_id, today}));
  const std::string clock_now = timeutil::Format(now, "15:04");
  for (const Appointment& a : booked) {
    auto slot = ParseClock(a.slot);
    if (!slot) continue;
    // Token patients share the session's start as their slot, so their own time is worked out as
    // in ReadDayBook. Token 4 at 09:00 with 10 minutes each is expected at 09:30; with a delay of
    // 20 the message says 9:30 AM will be nearer 9:50 AM.
    const int expected =
        *slot + (a.token_no > 0 ? static_cast<int>((a.token_no - 1) * doctor.slot_minutes) : 0);
    // Compares the time before the delay is added. Both sides are HH:MM with two-digit hours, so
    // text order is clock order; a patient expected at this very minute is still told.
    if (FormatClock(expected) < clock_now) continue;
    char sentence[512];
    std::snprintf(sentence, sizeof sentence,
                  "%s is running about %lld minutes late today, so your %s appointment will be nearer %s.",
                  doctor.doctor_name.c_str(), static_cast<long long>(minutes), Clock12(expected).c_str(),
                  Clock12(expected + static_cast<int>(minutes)).c_str());
    CORV_RETURN_IF_ERROR(Tell(ctx, a.id, "late", sentence, staff_id, told));
  }
  publish();
  return told;
}

// Tells one booked patient that the doctor will not be there. The early returns fill in told
// without sending anything, so the caller gets the same kind of answer whether or not a message
// went out.
Result<Told> Appointments::TellStranded(const Ctx& ctx, int64_t appointment_id, int64_t staff_id) {
  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(Appointment a, Get(on, appointment_id));
  if (a.status != "booked") return ErrNoLongerWaiting;
  Told told;
  // Without consent or a number IndianNumber accepts, the patient is left for a phone call. This
  // comes before the told check, so such a patient is reported under phone even if told is set.
  if (!a.whatsapp || IndianNumber(a.phone).empty()) {
    told.phone = 1;
    return told;
  }
  // Keeps a repeated call from messaging the patient twice, while still reporting them as reached
  // by WhatsApp.
  if (a.told) {
    told.whatsapp = 1;
    return told;
  }
  auto doctor = on.QueryRow("SELECT name FROM staff WHERE id = ?", {a.doctor_id});
  if (!doctor.ok()) return doctor.error();
  auto day = ParseDate(a.day);
  auto slot = ParseClock(a.slot);
  const std::string when = a.token_no > 0 ? "(token " + std::to_string(a.token_no) + ")"
                                          : "at " + (slot ? Clock12(*slot) : a.slot);
  CORV_ASSIGN_OR_RETURN(auto leave, LeavesOn(ctx, a.day));
  // An entry for the doctor on that day is enough, whichever part it covers. With none, the
  // wording and the reason passed to Tell put it down to the timetable.
  const bool away = leave.count(a.doctor_id) > 0;
  const std::string text = doctor->Text(0) + (away ? " is away" : " is not in") + " on " +
                           (day.ok() ? ShortDay(*day) : a.day) + ", so cannot see you " + when +
                           " as booked. We would be glad to give you another time.";
  CORV_RETURN_IF_ERROR(Tell(ctx, a.id, away ? "leave" : "timetable", text, staff_id, told));
  return told;
}

// Lists the outpatients who hold a token for this doctor and are still registered or waiting,
// oldest token date first.
Result<std::vector<WaitingPatient>> Appointments::WaitingFor(const Ctx& ctx, int64_t doctor_id) {
  const Date local = timeutil::LocalDate(clock_.Now());
  const std::string today = local.String();
  Clause work = DaysWork(local);
  // The clause from DaysWork comes first in the SQL, so its arguments must come before the doctor
  // id. Swapping them would bind values to the wrong placeholders.
  store::Args args = std::move(work.args);
  args.emplace_back(doctor_id);
  auto rows = db_->Query(ctx,
                         "SELECT v.id, p.name, p.phone, COALESCE(v.token, ''), v.reason, v.token_date FROM visits v "
                         "JOIN patients p ON p.id = v.patient_id WHERE " +
                             work.sql +
                             " AND v.doctor_id = ? AND v.kind = 'op' AND v.token IS NOT NULL "
                             "AND v.status IN ('registered', 'waiting') ORDER BY v.token_date, v.token",
                         args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading who is waiting");
  return store::Collect(*rows, [&today](const store::Row& r) {
    WaitingPatient w{r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), std::nullopt};
    if (std::string day = r.Text(5); day != today) w.token_date = std::move(day);
    return w;
  });
}

// Changes the doctor on a visit inside one transaction. The token is not touched. The checks run
// from the visit to the new doctor so that each refusal has its own error.
Error Appointments::MoveVisit(const Ctx& ctx, int64_t visit_id, int64_t doctor_id) {
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    auto visit = tx.QueryRow("SELECT doctor_id, status FROM visits WHERE id = ?", {visit_id});
    if (!visit.ok()) {
      if (visit.error().Is(store::ErrNoRows)) return NotFound("visit " + std::to_string(visit_id));
      return visit.error();
    }
    // A visit with no doctor yet has an empty value here, which equals no id, so it passes and can
    // be assigned.
    if (visit->OptInt(0) == doctor_id) return ErrSameDoctor;
    auto doctor = tx.QueryRow(
        "SELECT COUNT(*) FROM staff WHERE id = ? AND active = 1 AND (role = 'doctor' OR practises = 1)",
        {doctor_id});
    if (!doctor.ok()) return doctor.error();
    if (doctor->Int(0) == 0) return ErrNotADoctor;
    // The status test sits in the UPDATE itself, so a patient who has gone in to the doctor is not
    // moved. The visit was found above, so zero rows here means its status has moved on.
    auto moved = tx.Exec(
        "UPDATE visits SET doctor_id = ?, updated_at = ? WHERE id = ? AND status IN ('registered', "
        "'waiting')",
        {doctor_id, store::SQLTime(clock_.Now()), visit_id});
    if (!moved.ok()) return Error::Wrap(moved.error(), "moving the patient");
    if (moved->rows_affected == 0) return ErrVisitNotWaiting;
    json::Writer w;
    w.BeginObject().Field("visitId", visit_id).Field("doctorId", doctor_id).EndObject();
    PublishAfterCommit(tx, hub_, realtime::topic::kTokens, "visit_moved", w.Take());
    return {};
  });
}

}  // namespace corv::service
