/*
 * Turns clock times, clinic hours and weekly timetables into sessions, which are pairs of minutes
 * since midnight with the end left out. For a given date, the timetable rows or the clinic hours
 * become a list of sessions, leave then trims that list, and slots or session lookups are worked
 * out from what remains. Lookups return a position in the list they are given, so a position found
 * before leave is applied may not fit the list after it. Text is parsed on the way in and
 * formatted on the way out; nothing here keeps state between calls.
 */
#include "service/appointments/sessions.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/json.h"
#include "base/text.h"

namespace corv::service {

const Error ErrClinicHours =
    Error::Sentinel(ErrorKind::kInvalid, "clinic hours look like \"09:00-13:00, 17:00-20:00\"");

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Accepts H:MM or HH:MM from 0:00 to 23:59 and returns minutes since midnight: "9:30" gives 9 * 60
// + 30 = 570. The colon and length tests come first because the indexing below depends on them;
// "9:5" and "24:00" are refused.
std::optional<int> ParseClock(std::string_view t) {
  const size_t colon = t.find(':');
  if (colon != 1 && colon != 2) return std::nullopt;
  if (t.size() != colon + 3) return std::nullopt;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i != colon && !Digit(t[i])) return std::nullopt;
  }
  const int hour = colon == 1 ? t[0] - '0' : (t[0] - '0') * 10 + (t[1] - '0');
  const int minute = (t[colon + 1] - '0') * 10 + (t[colon + 2] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

// Hours do not wrap at midnight: 1450 gives "24:10", which still sorts after "23:50". The
// remainder by 100 only holds the hour to two digits.
std::string FormatClock(int minutes) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", (minutes / 60) % 100, minutes % 60);
  return buf;
}

// Unlike FormatClock this wraps at midnight. Hours 0 and 12 both print as 12, so 0 is "12:00 AM"
// and 780 is "1:00 PM".
std::string Clock12(int minutes) {
  const int h = (minutes / 60) % 24;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d %s", h % 12 == 0 ? 12 : h % 12, minutes % 60, h < 12 ? "AM" : "PM");
  return buf;
}

std::string ShortDay(const Date& d) {
  return std::string(timeutil::kDayShort[d.Weekday()]) + " " + std::to_string(d.day) + " " +
         timeutil::kMonthShort[d.month - 1];
}

// "09:00-13:00, 17:00-20:00" becomes {540, 780} and {1020, 1200}. Empty pieces, as after a
// trailing comma, are skipped, but one bad range refuses the whole text. Ranges stay in the order
// written.
Result<std::vector<Session>> ParseClinicHours(std::string_view text) {
  std::vector<Session> out;
  for (const std::string& raw : text::Split(text, ",")) {
    std::string_view piece = text::TrimSpaceView(raw);
    if (piece.empty()) continue;
    const size_t dash = piece.find('-');
    if (dash == std::string_view::npos) return ErrClinicHours;
    auto from = ParseClock(text::TrimSpaceView(piece.substr(0, dash)));
    auto to = ParseClock(text::TrimSpaceView(piece.substr(dash + 1)));
    if (!from || !to || *to <= *from) return ErrClinicHours;
    out.push_back({*from, *to});
  }
  if (out.empty()) return ErrClinicHours;
  return out;
}

std::vector<std::string> SlotsFor(const std::vector<Session>& sessions, int minutes) {
  std::vector<std::string> out;
  // A step of zero would never end the loop below.
  if (minutes <= 0) return out;
  for (const Session& s : sessions) {
    // A slot must fit whole before the session ends. 09:00-10:00 in steps of 25 gives 09:00 and
    // 09:25; 09:50 would run over.
    for (int t = s.from; t + minutes <= s.to; t += minutes) out.push_back(FormatClock(t));
  }
  return out;
}

// Finds the nearest session, not only one that contains the time: a gap goes to the next session
// and a late time to the last. With 09:00-13:00 and 17:00-20:00, both 14:00 and 21:00 give 1. The
// sessions must be in time order.
int SessionOf(const std::vector<Session>& sessions, std::string_view time) {
  auto t = ParseClock(time);
  if (!t || sessions.empty()) return -1;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i].to > *t) return static_cast<int>(i);
  }
  return static_cast<int>(sessions.size()) - 1;
}

// The strict form of SessionOf: 14:00 in that same example gives -1, and so does 13:00, because
// the end is not part of the session.
int SessionHolding(const std::vector<Session>& sessions, std::string_view time) {
  auto t = ParseClock(time);
  if (!t) return -1;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i].from <= *t && *t < sessions[i].to) return static_cast<int>(i);
  }
  return -1;
}

bool InSessions(const std::vector<Session>& sessions, std::string_view time) {
  auto t = ParseClock(time);
  if (!t) return false;
  return std::any_of(sessions.begin(), sessions.end(),
                     [&](const Session& s) { return s.from <= *t && *t < s.to; });
}

std::vector<int> ParseWeeks(std::string_view text) {
  std::vector<int> out;
  if (text.empty()) return out;
  for (const std::string& raw : text::Split(text, ",")) {
    std::string_view piece = text::TrimSpaceView(raw);
    int n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // The whole piece must be a number; "2x" is dropped without an error. The range is not checked
    // here.
    if (ec == std::errc() && end == piece.data() + piece.size() && !piece.empty()) out.push_back(n);
  }
  return out;
}

std::string FormatWeeks(const std::vector<int>& weeks) {
  std::vector<std::string> parts;
  parts.reserve(weeks.size());
  for (int w : weeks) parts.push_back(std::to_string(w));
  return text::Join(parts, ",");
}

bool TimetableSession::RunsOn(const Date& d) const {
  if (weekday != d.Weekday()) return false;
  if (weeks.empty()) return true;
  // Counts weekdays within the month, not calendar rows: days 1-7 are week 1, day 15 is 14 / 7 + 1
  // = 3, and days 29-31 are week 5.
  const int week = (d.day - 1) / 7 + 1;
  return std::find(weeks.begin(), weeks.end(), week) != weeks.end();
}

Session TimetableSession::ToSession() const {
  return {ParseClock(starts).value_or(0), ParseClock(ends).value_or(0)};
}

void TimetableSession::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("weekday", weekday).Field("starts", starts).Field("ends", ends);
  w.Key("weeks").BeginArray();
  for (int n : weeks) w.Int(n);
  w.EndArray().EndObject();
}

// Weeks are read as 64-bit and clamped before narrowing, since a plain cast could turn 4294967297
// into a valid-looking 1.
void TimetableSession::Read(json::Fields& f) {
  std::vector<int64_t> ws;
  f.Int("weekday", &weekday).Str("starts", &starts).Str("ends", &ends).Ints("weeks", &ws);
  weeks.clear();
  // Out-of-range numbers stay out of range so the check refuses them.
  for (int64_t n : ws) weeks.push_back(static_cast<int>(std::clamp<int64_t>(n, -1, 99)));
}

std::vector<Session> SessionsOn(const std::vector<TimetableSession>& rows, const std::vector<Session>& hours,
                                const Date& d) {
  // No rows at all means the doctor keeps clinic hours. Rows that do not run on this date give an
  // empty list instead, which is a day off.
  if (rows.empty()) return hours;
  std::vector<Session> out;
  for (const TimetableSession& r : rows) {
    if (r.RunsOn(d)) out.push_back(r.ToSession());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Session& a, const Session& b) { return a.from < b.from; });
  return out;
}

std::vector<Session> ApplyLeave(const std::vector<Session>& sessions, const std::vector<std::string>& parts) {
  auto has = [&](std::string_view p) { return std::find(parts.begin(), parts.end(), p) != parts.end(); };
  if (has("day")) return {};
  const bool morning = has("morning"), evening = has("evening");
  std::vector<Session> out;
  // Each session is a copy, so the caller's list is unchanged. One that spans kMidday is cut, not
  // dropped. With both halves on leave, whatever the morning step keeps starts at kMidday or
  // later, and the evening step then drops it.
  for (Session s : sessions) {
    if (morning) {
      if (s.to <= kMidday) continue;
      s.from = std::max(s.from, kMidday);
    }
    if (evening) {
      if (s.from >= kMidday) continue;
      s.to = std::min(s.to, kMidday);
    }
    out.push_back(s);
  }
  return out;
}

Time StartOfToday(const Clock& clock) { return timeutil::LocalMidnight(timeutil::LocalDate(clock.Now())); }

}  // namespace corv::service
