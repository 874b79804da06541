// The day book: every doctor's column for one date, built on demand.
#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "service/appointments/appointments.h"
#include "service/messages/messages.h"

namespace corv::service {

void DaySession::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("starts", starts)
      .Field("ends", ends)
      .Field("limit", limit)
      .Field("taken", taken)
      .Field("full", full)
      .EndObject();
}

// A free slot is written with its time alone; the appointment key is left out, not written as
// null, so its absence is what marks the slot as open.
void DaySlot::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("time", time);
  if (appointment) {
    w.Key("appointment");
    appointment->WriteJSON(w);
  }
  w.EndObject();
}

void DoctorColumn::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("name", name)
      .Field("speciality", speciality)
      .Field("slotMinutes", slot_minutes)
      .Field("booking", booking)
      .Field("room", room)
      .Key("sessions")
      .BeginArray();
  for (const DaySession& s : sessions) s.WriteJSON(w);
  w.EndArray().Field("ownFee", own_fee).OptString("onLeave", on_leave).OptInt("lateMinutes", late_minutes);
  w.Key("slots").BeginArray();
  for (const DaySlot& s : slots) s.WriteJSON(w);
  w.EndArray().EndObject();
}

void DayBook::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("day", day).Field("hours", hours).Key("doctors").BeginArray();
  for (const DoctorColumn& d : doctors) d.WriteJSON(w);
  w.EndArray().Field("booked", booked).Field("arrived", arrived).EndObject();
}

void DeskCounts::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("followUpsDue", follow_ups_due)
      .Field("remindersToSend", reminders_to_send)
      .EndObject();
}

// Loads what is shared by all doctors once (clinic hours, week timetables, the day's appointments,
// leave, delays), then makes one pass over the doctors and builds each column in memory. A failed
// read along the way returns its error, so a partly filled book is never handed back.
Result<DayBook> Appointments::ReadDayBook(const Ctx& ctx, std::string_view day_text) {
  auto date = ParseDate(day_text);
  if (!date.ok()) return Error::New(text::Quote(day_text) + " is not a date");
  // The parsed date is written out again, so the queries and the reply use one spelling of the day
  // whatever form ParseDate accepted.
  const std::string day = date->String();
  DayBook book;
  book.day = day;
  CORV_ASSIGN_OR_RETURN(book.hours, ClinicHours(ctx));
  CORV_ASSIGN_OR_RETURN(std::vector<Session> hours, ParseClinicHours(book.hours));
  CORV_ASSIGN_OR_RETURN(auto week, WeekSessions(ctx));
  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(std::vector<Appointment> appointments,
                        List(on, "a.day = ? AND a.status <> 'cancelled'", {day}));
  std::set<int64_t> with_bookings;
  for (const Appointment& a : appointments) with_bookings.insert(a.doctor_id);
  CORV_ASSIGN_OR_RETURN(auto leave, LeavesOn(on, day));
  CORV_ASSIGN_OR_RETURN(auto delays, DelaysOn(ctx, day));

  auto doctors = on.Query(
      "SELECT id, name, speciality, appointment_minutes, booking, session_limit, room, "
      "consultation_item_id IS NOT NULL FROM staff WHERE active = 1 AND (role = 'doctor' OR practises = 1) "
      "ORDER BY name");
  if (!doctors.ok()) return Error::Wrap(doctors.error(), "listing the doctors");

  // Cancelled appointments were left out by the query. Arrived ones count in both totals, so
  // booked includes arrived; other statuses still appear in a column but add to neither.
  for (const Appointment& a : appointments) {
    if (a.status == "booked" || a.status == "arrived") ++book.booked;
    if (a.status == "arrived") ++book.arrived;
  }

  for (const store::Row& r : *doctors) {
    DoctorColumn col;
    col.id = r.Int(0);
    col.name = r.Text(1);
    col.speciality = r.Text(2);
    col.slot_minutes = r.Int(3);
    col.booking = r.Text(4);
    const int64_t limit = r.Int(5);
    col.room = r.Text(6);
    col.own_fee = r.Bool(7);

    auto rows = week.find(col.id);
    // A doctor with no timetable rows falls back to the clinic hours inside SessionsOn. The list
    // before leave is kept because the leave label below and WalkIns both need it.
    const std::vector<Session> before =
        SessionsOn(rows == week.end() ? std::vector<TimetableSession>{} : rows->second, hours, *date);
    std::vector<std::string> parts;
    if (auto it = leave.find(col.id); it != leave.end()) parts = it->second;
    const std::vector<Session> sessions = ApplyLeave(before, parts);
    // Leave is shown only when the doctor would have worked that day. Separate morning and evening
    // entries together read as "day", matching ApplyLeave, which leaves no sessions in that case.
    if (!before.empty() && !parts.empty()) {
      auto has = [&](std::string_view p) { return std::find(parts.begin(), parts.end(), p) != parts.end(); };
      if (has("day") || (has("morning") && has("evening"))) {
        col.on_leave = "day";
      } else if (has("morning")) {
        col.on_leave = "morning";
      } else if (has("evening")) {
        col.on_leave = "evening";
      }
    }
    if (auto it = delays.find(col.id); it != delays.end()) col.late_minutes = it->second;
    // A doctor with no sessions still gets a column if a booking exists or leave is shown, so that
    // stranded patients stay visible to the desk.
    if (sessions.empty() && !with_bookings.count(col.id) && col.on_leave.empty()) continue;

    // Token doctors get no empty slots: several patients share one slot time, and their entries
    // come only from the appointments below.
    if (col.booking != "tokens") {
      for (const std::string& t : SlotsFor(sessions, static_cast<int>(col.slot_minutes))) {
        col.slots.push_back(DaySlot{t, std::nullopt});
      }
    }
    CORV_ASSIGN_OR_RETURN(std::vector<int64_t> walk_ins, WalkIns(on, col.id, day, before, parts));
    // The index i is used for both lists, so WalkIns must return one count per session left after
    // leave, in the same order. Each count is the starting value of taken.
    for (size_t i = 0; i < sessions.size(); ++i) {
      DaySession s{FormatClock(sessions[i].from), FormatClock(sessions[i].to), limit, walk_ins[i], false};
      for (const Appointment& a : appointments) {
        // SessionHolding gives at most one index, so an appointment is counted in one session at
        // most. One whose time falls in a session removed by leave is counted in none, though it
        // still appears among the slots.
        if (a.doctor_id == col.id && (a.status == "booked" || a.status == "arrived") &&
            SessionHolding(sessions, a.slot) == static_cast<int>(i)) {
          ++s.taken;
        }
      }
      // A limit of zero or less means no limit, so such a session is never full. With a limit of
      // 20, 5 walk-ins and 15 appointments make it full.
      s.full = limit > 0 && s.taken >= limit;
      col.sessions.push_back(std::move(s));
    }

    for (const Appointment& a : appointments) {
      if (a.doctor_id != col.id) continue;
      Appointment placed = a;
      // For a token the slot holds the shared start time, and the expected time is worked out from
      // the place in the queue. Token 4 at 09:00 with 10 minutes each gives 09:00 + 3 * 10 =
      // 09:30.
      if (a.token_no > 0) {
        if (auto slot = ParseClock(a.slot)) {
          placed.expected = FormatClock(*slot + static_cast<int>((a.token_no - 1) * col.slot_minutes));
        }
        col.slots.push_back(DaySlot{a.slot, std::move(placed)});
        continue;
      }
      auto free = std::find_if(col.slots.begin(), col.slots.end(),
                               [&](const DaySlot& s) { return s.time == a.slot && !s.appointment; });
      // When no empty slot has this time, because it is outside the sessions or already filled,
      // the appointment gets an entry of its own and is not dropped.
      if (free != col.slots.end()) {
        free->appointment = std::move(placed);
      } else {
        col.slots.push_back(DaySlot{a.slot, std::move(placed)});
      }
    }
    // Entries were appended out of order above, so they are sorted here. Times compare as text,
    // which follows the clock only while hours have two digits; tokens sharing a time then go by
    // number.
    std::stable_sort(col.slots.begin(), col.slots.end(), [](const DaySlot& x, const DaySlot& y) {
      if (x.time != y.time) return x.time < y.time;
      return (x.appointment ? x.appointment->token_no : 0) < (y.appointment ? y.appointment->token_no : 0);
    });
    book.doctors.push_back(std::move(col));
  }
  return book;
}

// Both numbers are needed for an answer: if messages_ is null the call returns an error, not a
// reminder count of zero.
Result<DeskCounts> Appointments::Counts(const Ctx& ctx) {
  CORV_ASSIGN_OR_RETURN(FollowUpList follow_ups, FollowUps(ctx));
  DeskCounts counts{follow_ups.due, 0};
  if (!messages_) return ErrMessagesNotSetUp;
  CORV_ASSIGN_OR_RETURN(counts.reminders_to_send, messages_->ToSend(ctx));
  return counts;
}

}  // namespace corv::service
