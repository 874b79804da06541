// Booking, arrival, cancelling, no-shows and the closing of past days.
#include "base/json.h"
#include "base/text.h"
#include "realtime/hub.h"
#include "service/appointments/appointments.h"
#include "service/common/client_id.h"
#include "service/common/errors.h"
#include "service/common/phone.h"
#include "service/common/publish.h"
#include "service/messages/messages.h"
#include "service/reception/reception.h"
#include "store/collect.h"

namespace corv::service {

// Takes an appointment from booking to its end. Book checks the request against the doctor's
// sessions, leave and limit, then finds or creates the patient and inserts the row in one
// transaction. Arrive, Cancel and MarkMissed go through SetStatus, which moves a row only out of
// the status the caller expects, so each of them needs an appointment that is still 'booked'.
// CloseDays turns leftover bookings of past days into no-shows in a single statement. Book, Arrive
// and Change announce their work on the appointments topic through PublishAfterCommit.
const Error ErrDayGone = Error::Sentinel(ErrorKind::kInvalid, "that day has already gone");
const Error ErrNotADoctor =
    Error::Sentinel(ErrorKind::kInvalid, "appointments can only be booked with a doctor who sees patients");
const Error ErrOnLeave = Error::Sentinel(ErrorKind::kInvalid, "the doctor is on leave then");
const Error ErrNotDoctorsTime =
    Error::Sentinel(ErrorKind::kInvalid, "that is not one of the doctor's times that day");
const Error ErrTimeGone = Error::Sentinel(
    ErrorKind::kInvalid, "that time has already gone today — a patient here now is a walk-in");
// A conflict, not an invalid request: the session fits the doctor's day, but others hold its
// places. Book wraps this error to add the numbers.
const Error ErrSessionFull =
    Error::Sentinel(ErrorKind::kConflict, "that session is full — another session, or another doctor");
const Error ErrJustBooked =
    Error::Sentinel(ErrorKind::kConflict, "that time has just been booked — pick another");
const Error ErrNewPatientName = Error::Sentinel(ErrorKind::kInvalid, "a new patient needs a name");
const Error ErrOtherDay = Error::Sentinel(ErrorKind::kInvalid, "that appointment is for another day");
const Error ErrNoLongerWaiting =
    Error::Sentinel(ErrorKind::kConflict, "that appointment is no longer waiting for the patient");

namespace {

// The staff.booking value of a token doctor; any other value is handled as slot booking.
constexpr std::string_view kTokens = "tokens";

// The session the slot books: for a token doctor the session starting at
// it, for a slot doctor the session of one of its grid's slots; -1 when
// none.
int SessionOfSlot(const std::vector<Session>& sessions, std::string_view booking, int slot_minutes,
                  std::string_view slot) {
  // A token booking names its session by the exact start. With sessions 09:00 to 13:00 and 17:00
  // to 20:00, "17:00" gives 1 and "17:30" gives -1.
  if (booking == kTokens) {
    for (size_t i = 0; i < sessions.size(); ++i) {
      if (FormatClock(sessions[i].from) == slot) return static_cast<int>(i);
    }
    return -1;
  }
  // The slot must match the grid's text exactly before its session is looked up; a time inside a
  // session but off the grid falls through to -1.
  for (const std::string& s : SlotsFor(sessions, slot_minutes)) {
    if (s == slot) return SessionOf(sessions, slot);
  }
  return -1;
}

// Builds the event body: {"id":7} without a key, {"id":7,"visitId":31} with an integer value. A
// value that is not an integer is written as a string.
std::string IDPayload(int64_t id, std::string_view key = "", const store::Value& value = {}) {
  json::Writer w;
  w.BeginObject().Field("id", id);
  if (!key.empty()) {
    w.Key(key);
    if (value.is_int()) {
      w.Int(value.AsInt());
    } else {
      w.String(value.AsText());
    }
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

void Appointment::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("patientId", patient_id)
      .Field("patientName", patient_name)
      .Field("patientCode", patient_code)
      .Field("phone", phone)
      .Field("doctorId", doctor_id)
      .Field("day", day)
      .Field("slot", slot)
      .Field("reason", reason)
      .Field("specialist", specialist)
      .Field("status", status)
      .OptInt("visitId", visit_id);
  if (token) w.Field("token", *token);
  w.OptInt("tokenNo", token_no)
      .OptString("expected", expected)
      .Field("whatsapp", whatsapp)
      .Field("told", told)
      .OptString("sex", sex)
      .OptInt("ageYears", age_years);
  w.EndObject();
}

void ArrivalDetails::Read(json::Fields& f) { f.Str("sex", &sex).OptInt("ageYears", &age_years); }

// A patientId of 0 makes Book look the patient up by phone, and name then matters only if the
// phone finds nobody.
void BookRequest::Read(json::Fields& f) {
  f.Int("patientId", &patient_id)
      .Str("phone", &phone)
      .Str("name", &name)
      .Int("doctorId", &doctor_id)
      .Str("day", &day)
      .Str("slot", &slot)
      .Str("reason", &reason)
      .Bool("specialist", &specialist)
      .OptBool("whatsappConsent", &whatsapp_consent);
}

// The shared read behind Get and any other filter. The where text goes into the SQL as it stands,
// with a. for the appointment, p. for the patient and v. for the visit, so values belong in args,
// in the order of its question marks.
Result<std::vector<Appointment>> Appointments::List(store::Runner& on, std::string_view where,
                                                    const store::Args& args) {
  // The visit is a LEFT JOIN because an appointment has none until the patient arrives; an inner
  // join would drop those rows. The EXISTS column becomes told: a notice about leave or a
  // timetable change is on record.
  auto rows = on.Query(
      "SELECT a.id, a.patient_id, p.name, p.code, p.phone, a.doctor_id, a.day, a.slot, a.reason, "
      "a.specialist, "
      "a.status, a.visit_id, v.token, a.token_no, p.whatsapp_consent_at IS NOT NULL, "
      "EXISTS (SELECT 1 FROM appointment_notices n WHERE n.appointment_id = a.id "
      "AND n.reason IN ('leave', 'timetable')), p.sex, p.age_years "
      "FROM appointments a JOIN patients p ON p.id = a.patient_id LEFT JOIN visits v ON v.id = a.visit_id "
      "WHERE " +
          std::string(where) + " ORDER BY a.day, a.slot, a.token_no, a.id",
      args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading appointments");
  // The indexes follow the SELECT's column order, so a column added in the middle shifts all those
  // after it.
  return store::Collect(*rows, [](const store::Row& r) {
    Appointment a;
    a.id = r.Int(0);
    a.patient_id = r.Int(1);
    a.patient_name = r.Text(2);
    a.patient_code = r.Text(3);
    a.phone = r.Text(4);
    a.doctor_id = r.Int(5);
    a.day = r.Text(6);
    a.slot = r.Text(7);
    a.reason = r.Text(8);
    a.specialist = r.Bool(9);
    a.status = r.Text(10);
    a.visit_id = r.OptInt(11);
    a.token = r.OptText(12);
    a.token_no = r.Int(13);
    a.whatsapp = r.Bool(14);
    a.told = r.Bool(15);
    a.sex = r.Text(16);
    a.age_years = r.OptInt(17);
    return a;
  });
}

Result<Appointment> Appointments::Get(store::Runner& on, int64_t id) {
  CORV_ASSIGN_OR_RETURN(auto found, List(on, "a.id = ?", {id}));
  if (found.empty()) return NotFound("appointment " + std::to_string(id));
  return std::move(found.front());
}

bool Appointments::Bookable(const std::vector<Session>& sessions, std::string_view booking, int slot_minutes,
                            std::string_view slot) {
  return SessionOfSlot(sessions, booking, slot_minutes, slot) >= 0;
}

// Counts the places used in one session: live bookings plus walk-ins. The index counts among the
// sessions left after leave, not those of the timetable, so it must come from the same before and
// leave that are passed here.
Result<int64_t> Appointments::Taken(store::Runner& on, int64_t doctor_id, std::string_view day,
                                    const std::vector<Session>& before, const std::vector<std::string>& leave,
                                    int index) {
  const std::vector<Session> sessions = ApplyLeave(before, leave);
  // Cancelled and missed appointments give their place back; arrived ones still hold it.
  auto live = on.Query(
      "SELECT a.slot FROM appointments a WHERE a.doctor_id = ? AND a.day = ? AND a.status IN ('booked', "
      "'arrived')",
      {doctor_id, std::string(day)});
  if (!live.ok()) return Error::Wrap(live.error(), "reading appointments");
  int64_t taken = 0;
  for (const store::Row& a : *live) {
    if (SessionHolding(sessions, a.Text(0)) == index) ++taken;
  }
  CORV_ASSIGN_OR_RETURN(auto walk_ins, WalkIns(on, doctor_id, day, before, leave));
  // WalkIns returns one count for each open session, so an index outside that range adds nothing.
  if (index >= 0 && index < static_cast<int>(walk_ins.size())) taken += walk_ins[index];
  return taken;
}

// Checks that need no lock come first; the limit, the patient and the token number are settled
// inside the transaction. The appointment returned is read back after the commit.
Result<Appointment> Appointments::Book(const Ctx& ctx, int64_t staff_id, const BookRequest& req) {
  auto day = ParseDate(req.day);
  if (!day.ok()) return Error::New(text::Quote(req.day) + " is not a date");
  const Time now = clock_.Now();
  const Date today = timeutil::LocalDate(now);
  // Today passes here; its clock time is checked once the session is known.
  if (*day < today) return ErrDayGone;

  auto doctor = db_->QueryRow(ctx,
                              "SELECT appointment_minutes, booking, session_limit FROM staff "
                              "WHERE id = ? AND active = 1 AND (role = 'doctor' OR practises = 1)",
                              {req.doctor_id});
  // No row means an unknown id, an inactive member of staff or one who does not see patients; all
  // three get the same answer.
  if (!doctor.ok()) {
    if (doctor.error().Is(store::ErrNoRows)) return ErrNotADoctor;
    return Error::Wrap(doctor.error(), "checking the doctor");
  }
  const int slot_minutes = static_cast<int>(doctor->Int(0));
  const std::string booking = doctor->Text(1);
  const int64_t limit = doctor->Int(2);
  const bool tokens = booking == kTokens;

  CORV_ASSIGN_OR_RETURN(std::vector<Session> before, DoctorDayBeforeLeave(ctx, req.doctor_id, *day));
  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(auto leaves, LeavesOn(on, day->String()));
  std::vector<std::string> leave;
  if (auto it = leaves.find(req.doctor_id); it != leaves.end()) leave = it->second;
  const std::vector<Session> sessions = ApplyLeave(before, leave);
  const int index = SessionOfSlot(sessions, booking, slot_minutes, req.slot);
  // Leave has already been taken out of sessions. If the slot fits the day as it was before leave,
  // leave is the reason; otherwise it was never one of the doctor's times.
  if (index < 0) {
    if (Bookable(before, booking, slot_minutes, req.slot)) return ErrOnLeave;
    return ErrNotDoctorsTime;
  }
  if (*day == today) {
    // Both sides are zero-padded 24-hour text, so comparing strings compares times. A token
    // session from 09:00 to 13:00 can be booked at 12:59 but not at 13:00; an 11:30 slot can still
    // be booked at 11:30 but not at 11:31.
    const std::string clock_now = timeutil::Format(now, "15:04");
    // A token session can be booked until it ends; a slot until its minute.
    if (tokens ? FormatClock(sessions[index].to) <= clock_now : req.slot < clock_now) return ErrTimeGone;
  }

  int64_t patient_id = req.patient_id;

  // The session's count read before the transaction, where the database
  // can tell whether it still holds there.
  std::optional<uint64_t> counted_at;
  int64_t counted = 0;
  // A limit of 0 or less means no limit: the session is neither counted nor refused as full.
  if (limit > 0) {
    // The mark is taken before the count, so that a change landing while the count runs is noticed
    // later. Taken the other way round, it would be missed.
    counted_at = counted_from_->Mark();
    if (counted_at) {
      CORV_ASSIGN_OR_RETURN(counted, Taken(on, req.doctor_id, req.day, before, leave, index));
    }
  }

  int64_t id = 0;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // The doctor's row stays locked until the commit, so that the bookings
    // of one doctor take turns: the session's count and the token number
    // below cannot go stale before the insert.
    auto held = tx.QueryRow(tx.dialect().LockRows("SELECT id FROM staff WHERE id = ?"), {req.doctor_id});
    if (!held.ok()) return Error::Wrap(held.error(), "checking the doctor");
    if (limit > 0) {
      int64_t taken = counted;
      // The earlier count is used only if none of the tables it was read from has changed since
      // the mark; otherwise the session is counted again through the transaction, under the
      // doctor's lock.
      if (!counted_from_->Unchanged(counted_at)) {
        CORV_ASSIGN_OR_RETURN(taken, Taken(tx, req.doctor_id, req.day, before, leave, index));
      }
      // With a limit of 20, a count of 19 lets this booking in as the twentieth; a count of 20 is
      // refused with "(20 of 20)" in the message.
      if (taken >= limit) {
        return Error::Wrapped(
            ErrSessionFull.message() + " (" + std::to_string(taken) + " of " + std::to_string(limit) + ")",
            ErrSessionFull);
      }
    }

    // A booking by phone finds its patient under the phone's lock, so two
    // bookings of one new phone at once make one patient.
    if (patient_id == 0) {
      auto found = reception_->LockPhone(tx, NormalisePhone(req.phone));
      // Not finding the phone is no failure: patient_id stays 0 and a new patient is made below.
      // Any other error ends the booking.
      if (found.ok()) {
        patient_id = found->id;
      } else if (!found.error().Is(ErrNotFound)) {
        return found.error();
      }
    }
    if (patient_id == 0) {
      if (text::TrimSpaceView(req.name).empty()) return ErrNewPatientName;
      RegisterRequest details;
      details.name = req.name;
      details.phone = req.phone;
      CORV_ASSIGN_OR_RETURN(domain::Patient created, reception_->CreatePatient(tx, details));
      patient_id = created.id;
    } else {
      // Covers an id sent by the client as well as one found by phone.
      CORV_RETURN_IF_ERROR(CheckClientID(tx, "patients", patient_id, "patient"));
    }
    // Tests whether an answer was given, not what it was: an explicit false is recorded too, and a
    // missing one leaves the patient's consent as it is.
    if (req.whatsapp_consent) {
      Statement st = ConsentUpdate(patient_id, *req.whatsapp_consent, now);
      auto res = tx.Exec(st.sql, st.args);
      if (!res.ok()) return Error::Wrap(res.error(), "recording consent to WhatsApp messages");
    }

    int64_t token_no = 0;
    // Numbers run per doctor, day and session start. The first is 0 + 1 = 1; after 1, 2 and a
    // cancelled 3 the next is 4. Slot bookings keep 0.
    if (tokens) {
      // Over every status: a cancelled or missed number is never given again.
      auto top = tx.QueryRow(
          "SELECT COALESCE(MAX(token_no), 0) + 1 FROM appointments WHERE doctor_id = ? AND day = ? AND slot "
          "= ?",
          {req.doctor_id, req.day, req.slot});
      if (!top.ok()) return Error::Wrap(top.error(), "numbering the token");
      token_no = top->Int(0);
    }
    auto inserted = tx.InsertID(
        "INSERT INTO appointments (patient_id, doctor_id, day, slot, reason, specialist, booked_by, "
        "token_no, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {patient_id, req.doctor_id, req.day, req.slot, text::TrimSpace(req.reason), req.specialist,
         staff_id > 0 ? store::Value(staff_id) : store::Value(), token_no, store::SQLTime(now),
         store::SQLTime(now)});
    if (!inserted.ok()) {
      // Nothing above checks whether the slot is free. The database's unique rule decides, and the
      // booking that loses gets this conflict.
      if (store::IsUniqueViolation(inserted.error())) return ErrJustBooked;
      return inserted.error();
    }
    id = *inserted;
    PublishAfterCommit(tx, hub_, realtime::topic::kAppointments, "appointment_booked",
                       IDPayload(id, "day", req.day));
    return {};
  });
  CORV_RETURN_IF_ERROR(err);
  return Get(on, id);
}

// Marks the appointment arrived, registers the visit, then links the two. These are separate
// steps, not one transaction, so a failed registration is undone by hand.
Result<Registration> Appointments::Arrive(const Ctx& ctx, int64_t id, int64_t staff_id,
                                          const ArrivalDetails& details) {
  // Sex and age are checked before anything is written, so bad details leave the appointment
  // booked.
  CORV_RETURN_IF_ERROR(CheckSex(details.sex));
  CORV_RETURN_IF_ERROR(CheckAgeYears(details.age_years));
  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(Appointment a, Get(on, id));
  if (a.day != Today()) return ErrOtherDay;
  // Claims the appointment before registering. Of two arrivals sent at once only one gets past
  // this line, so the other cannot register a second visit.
  CORV_RETURN_IF_ERROR(SetStatus(on, id, "booked", "arrived"));

  RegisterRequest visit;
  visit.patient_id = a.patient_id;
  visit.phone = a.phone;
  visit.name = a.patient_name;
  visit.doctor_id = a.doctor_id;
  visit.reason = a.reason;
  visit.specialist = a.specialist;
  // Registration fills the record's blanks only.
  visit.sex = details.sex;
  visit.age_years = details.age_years.value_or(0);
  auto reg = reception_->Register(ctx, staff_id, visit);
  if (!reg.ok()) {
    // Booked again even when the client has gone; should this fail too the
    // booking stays arrived without a visit, and the registration's error
    // is still the one that matters.
    auto undo = db_->On(store::Detached(ctx));
    (void)SetStatus(undo, id, "arrived", "booked");
    return reg.error();
  }

  const int64_t visit_id = reg->visit.id;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    auto linked = tx.Exec("UPDATE appointments SET visit_id = ?, updated_at = ? WHERE id = ?",
                          {visit_id, store::SQLTime(clock_.Now()), id});
    if (!linked.ok()) return Error::Wrap(linked.error(), "linking the appointment to its visit");
    PublishAfterCommit(tx, hub_, realtime::topic::kAppointments, "appointment_arrived",
                       IDPayload(id, "visitId", visit_id));
    return {};
  });
  CORV_RETURN_IF_ERROR(err);
  return reg;
}

// Compares and sets in one statement: the row changes only while its status is still from, with no
// separate read that could go stale.
Error Appointments::SetStatus(store::Runner& on, int64_t id, std::string_view from, std::string_view to) {
  auto res = on.Exec("UPDATE appointments SET status = ?, updated_at = ? WHERE id = ? AND status = ?",
                     {std::string(to), store::SQLTime(clock_.Now()), id, std::string(from)});
  if (!res.ok()) return Error::Wrap(res.error(), "updating the appointment");
  if (res->rows_affected > 0) return {};
  // No row changed, for one of two reasons: Get's error reports a missing appointment, and if the
  // row exists its status had already moved on.
  CORV_RETURN_IF_ERROR(Get(on, id).error());
  return ErrNoLongerWaiting;
}

// Shared by Cancel and MarkMissed. It starts only from 'booked', so an arrived appointment can be
// neither cancelled nor marked missed here.
Error Appointments::Change(const Ctx& ctx, int64_t id, std::string_view to, std::string kind) {
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(SetStatus(tx, id, "booked", to));
    PublishAfterCommit(tx, hub_, realtime::topic::kAppointments, std::move(kind), IDPayload(id));
    return {};
  });
}

Error Appointments::Cancel(const Ctx& ctx, int64_t id) {
  return Change(ctx, id, "cancelled", "appointment_cancelled");
}

Error Appointments::MarkMissed(const Ctx& ctx, int64_t id) {
  return Change(ctx, id, "no_show", "appointment_missed");
}

// Returns how many appointments were closed. Today's are left alone, and a second run on the same
// day passes over those already closed, since they are no longer 'booked'. It publishes no event.
Result<int64_t> Appointments::CloseDays(const Ctx& ctx) {
  auto res = db_->Exec(ctx,
                       "UPDATE appointments SET status = 'no_show', updated_at = ? WHERE status = 'booked' "
                       "AND day < ?",
                       {store::SQLTime(clock_.Now()), Today()});
  if (!res.ok()) return Error::Wrap(res.error(), "closing past appointment days");
  return res->rows_affected;
}

}  // namespace corv::service
