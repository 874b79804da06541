/*
 * Converts between instants, calendar dates and text. Dates are computed as day counts from
 * 1970-01-01, with DaysFromCivil and CivilFromDays as the two directions. Instants are split by
 * Break into fields, in UTC or local time, which the formatting functions then print. The parsers
 * go the other way: ParseRFC3339 checks for a zone and rewrites its input into the form
 * ParseStored reads. Local results depend on the time zone of the process, which LocalZoneName
 * tries to name.
 */
#include "base/timeutil.h"

#include <ctime>

#include <charconv>
#include <cstdlib>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corv {

namespace {

// Howard Hinnant's civil-from-days algorithms.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at its end, and January and February
  // belong to the year before.
  y -= m <= 2;
  // Plain division rounds toward zero; the shift by 399 makes negative years round down, so yoe
  // stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. January is month 10 of such a year: (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era is 4, yoe 369 and doe 135080, and
  // 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil. Day 0 becomes 719468, so era is 4, doe 135080, yoe 369, doy 306
// and mp 10, which is January; as that belongs to the March year 1969, one is added to give 1970.
void CivilFromDays(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned dd = doy - (153 * mp + 2) / 5 + 1;
  const unsigned mm = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(yy + (mm <= 2));
  *m = static_cast<int>(mm);
  *d = static_cast<int>(dd);
}

// m must be 1 to 12, as it indexes the table; the parsers test it before they call.
int DaysIn(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return days[m - 1];
}

// Checks the bounds itself, and leaves *out alone on failure.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// width counts digits only, and the sign comes on top: Pad(-5, 4) gives "-0005".
std::string Pad(int v, int width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  if (v < 0) s.insert(s.begin(), '-');
  return s;
}

// Fields ready to print: the full year, month from 1, wday from 0 for Sunday, nanos from 0 to
// 999999999. Break fills them by position, so their order matters.
struct Broken {
  int year, month, day, hour, min, sec, wday;
  long nanos;
  long offset;  // seconds east of UTC
};

Broken Break(Time t, bool utc) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  long nanos = static_cast<long>(ns % 1000000000);
  // Division rounds toward zero, so times before 1970 leave a negative rest. One nanosecond before
  // the epoch gives 0 and -1, corrected to -1 and 999999999.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  return Broken{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                tm.tm_wday, nanos, utc ? 0 : tm.tm_gmtoff};
}

// off is in seconds: 19800 gives "+05:30", or "+0530" without the colon. Zero becomes "Z" only
// when z is set, and seconds beyond a whole minute are dropped.
std::string Offset(long off, bool colon, bool z) {
  if (off == 0 && z) return "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::string s(1, sign);
  s += Pad(static_cast<int>(off / 3600), 2);
  if (colon) s += ':';
  s += Pad(static_cast<int>((off % 3600) / 60), 2);
  return s;
}

}  // namespace

std::string Date::String() const { return Pad(year, 4) + "-" + Pad(month, 2) + "-" + Pad(day, 2); }

int64_t Date::DaysSinceEpoch() const {
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

Date Date::FromDaysSinceEpoch(int64_t days) {
  Date d;
  CivilFromDays(days, &d.year, &d.month, &d.day);
  return d;
}

Date Date::Add(int years, int months, int days) const {
  int64_t y = year + years;
  // Months count from 0 here so that the division carries whole years. January minus one month is
  // -1, which becomes 11, December, of the year before.
  int64_t m = month - 1 + months;
  y += m / 12;
  m %= 12;
  if (m < 0) {
    m += 12;
    y -= 1;
  }
  // Day overflow rolls into the next month, as Go's time.Date normalises.
  int64_t base = DaysFromCivil(y, static_cast<unsigned>(m + 1), 1);
  // 2026-01-31 plus one month is 1 February plus 30 days, so 2026-03-03.
  return FromDaysSinceEpoch(base + day - 1 + days);
}

int Date::Weekday() const {
  int64_t z = DaysSinceEpoch();
  int64_t w = (z + 4) % 7;  // 1970-01-01 was a Thursday
  // Days far enough before 1970 give a negative remainder: day -5 gives -1, then 6, a Saturday.
  // The result fits kDayNames, where 0 is Sunday.
  if (w < 0) w += 7;
  return static_cast<int>(w);
}

Result<Date> ParseDate(std::string_view s) {
  Date d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !Digits(s, 0, 4, &d.year) ||
      !Digits(s, 5, 2, &d.month) || !Digits(s, 8, 2, &d.day)) {
    return Error::New("parsing date " + std::string(s) + ": want YYYY-MM-DD");
  }
  // The month is tested before DaysIn uses it as an index.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > DaysIn(d.year, d.month)) {
    return Error::New("parsing date " + std::string(s) + ": day out of range");
  }
  return d;
}

namespace timeutil {

const char* const kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
const char* const kMonthShort[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kDayShort[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

int64_t Unix(Time t) {
  // floor rounds down before 1970 too: half a second before the epoch is -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}
Time FromUnix(int64_t seconds) { return Time(std::chrono::seconds(seconds)); }
Time TruncateSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

namespace {

// "YYYY-MM-DD HH:MM:SS" in UTC with sep between the date and the clock and
// "Z" after it when zone is set: what Format gives for those layouts,
// written straight, since the store writes and reads one for every stamp
// it moves. Years outside 0..9999 go through Format.
std::string UTCStamp(Time t, std::string_view layout, char sep, bool zone) {
  const Broken b = Break(t, true);
  if (b.year < 0 || b.year > 9999) return Format(t, layout, true);
  char buf[20];
  auto two = [&](int at, int v) {
    buf[at] = static_cast<char>('0' + v / 10);
    buf[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, b.year / 100);
  two(2, b.year % 100);
  buf[4] = '-';
  two(5, b.month);
  buf[7] = '-';
  two(8, b.day);
  buf[10] = sep;
  two(11, b.hour);
  buf[13] = ':';
  two(14, b.min);
  buf[16] = ':';
  two(17, b.sec);
  // Written in every case, but part of the result only when zone is set.
  buf[19] = 'Z';
  return std::string(buf, zone ? 20 : 19);
}

}  // namespace

std::string Stored(Time t) { return UTCStamp(t, "2006-01-02 15:04:05", ' ', false); }

Result<Time> ParseStored(std::string_view s) {
  // "YYYY-MM-DD HH:MM:SS" with optional fraction, or RFC 3339.
  if (s.size() >= 19 && (s[10] == 'T' || s[10] == 't') ) return ParseRFC3339(s);
  int y, mo, d, h, mi, se;
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':' ||
      !Digits(s, 0, 4, &y) || !Digits(s, 5, 2, &mo) || !Digits(s, 8, 2, &d) || !Digits(s, 11, 2, &h) ||
      !Digits(s, 14, 2, &mi) || !Digits(s, 17, 2, &se)) {
    return Error::New("parsing time " + std::string(s) + ": not in the stored form");
  }
  size_t i = 19;
  long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are skipped, and fewer than nine are scaled up below: ".5" gives 5,
      // then 500000000.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    while (digits++ < 9) nanos *= 10;
  }
  // A time without a zone counts as UTC.
  long off = 0;
  if (i < s.size()) {
    // PostgreSQL may add "+00" or "+05:30"; a trailing "Z" is UTC.
    if (s[i] == 'Z') {
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      int oh = 0, om = 0;
      if (!Digits(s, i + 1, 2, &oh)) return Error::New("parsing time " + std::string(s) + ": bad offset");
      size_t k = i + 3;
      if (k < s.size() && s[k] == ':') ++k;
      if (k < s.size()) {
        if (!Digits(s, k, 2, &om)) return Error::New("parsing time " + std::string(s) + ": bad offset");
        k += 2;
      }
      // i must still point at the sign here, so it moves on to k only afterwards. "+05:30" gives
      // 19800.
      off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
      i = k;
    }
    // An unknown character leaves i where it was, so it too ends up here.
    if (i != s.size()) return Error::New("parsing time " + std::string(s) + ": extra text");
  }
  // Second 60, a leap second, is let through and counts as second 0 of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || se > 60) {
    return Error::New("parsing time " + std::string(s) + ": value out of range");
  }
  // Local time is UTC plus the offset, so the offset is taken away: 14:07 at +05:30 is 08:37 UTC.
  int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                 mi * 60 + se - off;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) +
                                                         std::chrono::nanoseconds(nanos)));
}

std::string RFC3339UTC(Time t) { return UTCStamp(t, "2006-01-02T15:04:05Z07:00", 'T', true); }
std::string RFC3339Local(Time t) { return Format(t, "2006-01-02T15:04:05Z07:00", false); }

Result<Time> ParseRFC3339(std::string_view s) {
  if (s.size() < 20 || (s[10] != 'T' && s[10] != 't')) {
    return Error::New("parsing time " + std::string(s) + ": not RFC 3339");
  }
  std::string copy(s);
  // ParseStored sends text with a "T" here; the space keeps the two from calling each other
  // without end.
  copy[10] = ' ';
  if (copy.back() == 'z') copy.back() = 'Z';
  // RFC 3339 needs an explicit zone.
  char last = copy.back();
  // An offset such as "+05:30" has its sign sixth from the end. "+0530" is refused here, though
  // ParseStored reads it after a space.
  bool has_zone = last == 'Z' || (copy.size() >= 6 && (copy[copy.size() - 6] == '+' || copy[copy.size() - 6] == '-'));
  if (!has_zone) return Error::New("parsing time " + std::string(s) + ": no time zone");
  return ParseStored(copy);
}

std::string Format(Time t, std::string_view layout, bool utc) {
  Broken b = Break(t, utc);
  std::string out;
  size_t i = 0;
  auto starts = [&](std::string_view tok) { return layout.substr(i, tok.size()) == tok; };
  while (i < layout.size()) {
    // The first match wins, so a longer token must stand before its own beginning: January before
    // Jan, 2006 before 2, 15 before 1. Other text is copied, but a lone digit from 1 to 5 is a
    // token too. On the 12-hour clock, hours 0 and 12 show as 12, and 13 as 1.
    if (starts("January")) { out += kMonthNames[b.month - 1]; i += 7; }
    else if (starts("Jan")) { out += kMonthShort[b.month - 1]; i += 3; }
    else if (starts("Monday")) { out += kDayNames[b.wday]; i += 6; }
    else if (starts("Mon")) { out += kDayShort[b.wday]; i += 3; }
    else if (starts("2006")) { out += Pad(b.year, 4); i += 4; }
    else if (starts("Z07:00")) { out += Offset(b.offset, true, true); i += 6; }
    else if (starts("-07:00")) { out += Offset(b.offset, true, false); i += 6; }
    else if (starts("-0700")) { out += Offset(b.offset, false, false); i += 5; }
    else if (starts("01")) { out += Pad(b.month, 2); i += 2; }
    else if (starts("02")) { out += Pad(b.day, 2); i += 2; }
    else if (starts("_2")) { out += (b.day < 10 ? " " : "") + std::to_string(b.day); i += 2; }
    else if (starts("15")) { out += Pad(b.hour, 2); i += 2; }
    else if (starts("03")) { out += Pad(b.hour % 12 == 0 ? 12 : b.hour % 12, 2); i += 2; }
    else if (starts("04")) { out += Pad(b.min, 2); i += 2; }
    else if (starts("05")) { out += Pad(b.sec, 2); i += 2; }
    else if (starts("06")) { out += Pad(b.year % 100, 2); i += 2; }
    else if (starts("PM")) { out += b.hour >= 12 ? "PM" : "AM"; i += 2; }
    else if (starts("pm")) { out += b.hour >= 12 ? "pm" : "am"; i += 2; }
    else if (starts(".000")) { out += "." + Pad(static_cast<int>(b.nanos / 1000000), 3); i += 4; }
    else if (starts("1")) { out += std::to_string(b.month); i += 1; }
    else if (starts("2")) { out += std::to_string(b.day); i += 1; }
    else if (starts("3")) { out += std::to_string(b.hour % 12 == 0 ? 12 : b.hour % 12); i += 1; }
    else if (starts("4")) { out += std::to_string(b.min); i += 1; }
    else if (starts("5")) { out += std::to_string(b.sec); i += 1; }
    else { out += layout[i]; i += 1; }
  }
  return out;
}

Date LocalDate(Time t) {
  Broken b = Break(t, false);
  return Date{b.year, b.month, b.day};
}

Time LocalMidnight(const Date& d) {
  struct tm tm {};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  // -1 leaves it to mktime to find out whether daylight saving time applies on that day.
  tm.tm_isdst = -1;
  time_t tt = mktime(&tm);
  return FromUnix(static_cast<int64_t>(tt));
}

Time UTCMidnight(const Date& d) { return FromUnix(d.DaysSinceEpoch() * 86400); }

int LocalSecondsOfDay(Time t) {
  // Reads the wall clock, so on a day when the clocks change the result can differ from the time
  // elapsed since LocalMidnight.
  Broken b = Break(t, false);
  return b.hour * 3600 + b.min * 60 + b.sec;
}

#ifdef _WIN32
std::string LocalZoneName() { return ""; }
#else
namespace {

constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";

// A zone name as the zone database spells it: letters, digits and "_+-"
// in parts joined by "/", none of them "." or "..".
bool LooksLikeZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    // A ".." could lead out of kZoneDir once IsZoneFile joins the two; an empty part comes from a
    // double slash.
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '+' || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// The zone name in a path into the zone database, or "".
std::string ZoneOfPath(std::string_view path) {
  // Found anywhere in the path, so a relative link such as "../usr/share/zoneinfo/Europe/Paris"
  // works too and gives "Europe/Paris".
  size_t at = path.find("zoneinfo/");
  if (at == std::string_view::npos) return "";
  std::string_view name = path.substr(at + 9);
  // posix/ and right/ hold the same zones under other rules of leap seconds.
  for (std::string_view prefix : {"posix/", "right/"}) {
    if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  }
  return LooksLikeZoneName(name) ? std::string(name) : "";
}

bool IsZoneFile(const std::string& name) {
  struct stat st{};
  // stat follows links, so an alias of a zone passes, while a directory such as "Asia" does not.
  return stat((std::string(kZoneDir) + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string LocalZoneName() {
  // TZ, once set, decides alone: if it is empty or names no zone file, the result is "" and
  // /etc/localtime is not read.
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view v(tz);
    if (!v.empty() && v.front() == ':') v.remove_prefix(1);
    std::string name = v.substr(0, 1) == "/" ? ZoneOfPath(v) : (LooksLikeZoneName(v) ? std::string(v) : "");
    return !name.empty() && IsZoneFile(name) ? name : "";
  }
  char buf[512];
  // readlink adds no terminating zero, so n gives the length below. It fails when the path is not
  // a link, and the name is then "".
  ssize_t n = readlink("/etc/localtime", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  std::string name = ZoneOfPath(std::string_view(buf, static_cast<size_t>(n)));
  return !name.empty() && IsZoneFile(name) ? name : "";
}
#endif

}  // namespace timeutil

namespace {
class SystemClockImpl : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& Clock::System() {
  // Built once, on the first call, even when several threads arrive together.
  static const SystemClockImpl clock;
  return clock;
}

}  // namespace corv
