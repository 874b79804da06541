// The appointment book's calendar rules: clinic hours, a doctor's sessions
// on a date, slots, and leave. Pure functions over values; no database.
//
// Times of day are local clock times written "HH:MM" (two-digit 24-hour
// hour); a Session holds them as minutes since midnight. Days are local
// calendar dates ("YYYY-MM-DD"). Both travel and are compared as text
// wherever the book compares them, so a slot written "9:00" is not "09:00".
//
// Thread-safe: nothing here keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace corv::json {
class Fields;
class Writer;
}  // namespace corv::json

namespace corv::service {

// "clinic hours look like "09:00-13:00, 17:00-20:00""
extern const Error ErrClinicHours;

// The clinic hours when none are set.
inline constexpr std::string_view kDefaultClinicHours = "09:00-13:00, 17:00-20:00";
// Where leave cuts a session in two: "morning" leave ends here, "evening"
// leave starts here.
inline constexpr int kMidday = 14 * 60;

// One working session of a day: from <= t < to, in minutes since midnight;
// to is always later than from.
struct Session {
  int from = 0;
  int to = 0;
  bool operator==(const Session&) const = default;
};

// A clock time: an hour of one or two digits 0 to 23, a colon and two-digit
// minutes 00 to 59, nothing more (9:00 and 09:00 read; 9, 9:5, 24:00 and
// 9.00 do not). The text is read as given, not trimmed.
std::optional<int> ParseClock(std::string_view text);
// Minutes since midnight as "HH:MM".
std::string FormatClock(int minutes);
// Minutes since midnight on the 12-hour clock: "9:45 AM", "12:05 PM".
std::string Clock12(int minutes);
// A day as patients read it: "Mon 6 Jan".
std::string ShortDay(const Date& d);

// Clinic hours: sessions separated by commas, each "start-end" (pieces
// trimmed, empty pieces skipped), kept in the order written, neither sorted
// nor tested for overlap. Any bad piece, or no session at all:
// ErrClinicHours.
Result<std::vector<Session>> ParseClinicHours(std::string_view text);

// The bookable slot times: per session in list order, from its start in
// steps of minutes while a whole slot still fits before its end.
std::vector<std::string> SlotsFor(const std::vector<Session>& sessions, int minutes);
// The index of the first session that ends later than the time; the last
// session when none does; -1 when the time cannot be read or there are no
// sessions. So a time in a gap, or a session's own end, belongs to the next
// session.
int SessionOf(const std::vector<Session>& sessions, std::string_view time);
// The index of the session holding the time (from <= time < to); -1 when
// the time cannot be read or lies in no session. A booking counts against
// this session only: one stranded by leave or a changed timetable holds a
// place in none.
int SessionHolding(const std::vector<Session>& sessions, std::string_view time);
// Whether the time can be read and some session has from <= time < to.
bool InSessions(const std::vector<Session>& sessions, std::string_view time);

// "1,3" → {1, 3}: pieces trimmed, those that are no integer skipped; "" is
// the empty list.
std::vector<int> ParseWeeks(std::string_view text);
// {1, 3} → "1,3"; the empty list → "".
std::string FormatWeeks(const std::vector<int>& weeks);

// One row of a doctor's weekly timetable.
struct TimetableSession {
  int weekday = 0;  // 0 Sunday .. 6 Saturday
  std::string starts;
  std::string ends;
  std::vector<int> weeks;  // weeks of the month 1..5; empty: every week

  // Whether the row applies on d: its weekday, and (with weeks given) d's
  // week of the month, (day - 1) / 7 + 1.
  bool RunsOn(const Date& d) const;
  // The row as a session; rows are checked when saved, so an unreadable
  // time reads as midnight.
  Session ToSession() const;

  // weekday, starts, ends, weeks (always an array).
  void WriteJSON(json::Writer& w) const;
  void Read(json::Fields& f);
};

// A doctor's sessions on d: the clinic hours, unchanged, when the doctor has
// no timetable rows at all; otherwise the rows that run on d, sorted by
// start (none may run).
std::vector<Session> SessionsOn(const std::vector<TimetableSession>& rows, const std::vector<Session>& hours,
                                const Date& d);
// The sessions left after the day's leave parts: "day" leaves none;
// "morning" drops what ends by 14:00 and starts the rest no earlier;
// "evening" drops what starts from 14:00 and ends the rest no later; other
// parts are ignored. A new list; the order kept.
std::vector<Session> ApplyLeave(const std::vector<Session>& sessions, const std::vector<std::string>& parts);

// Local midnight at the start of the clock's today.
Time StartOfToday(const Clock& clock);

}  // namespace corv::service
