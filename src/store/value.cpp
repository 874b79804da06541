// Values, rows, the stored time form and the shared error values.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "store/conn.h"
#include "store/db.h"

namespace corv::store {

const Error ErrNoRows = Error::Sentinel("no rows in result set");
const Error ErrUniqueViolation = Error::Sentinel("unique key violated");
const Error ErrBindingReleased =
    Error::Sentinel("the clinic's database connection has already been given back");
const Error ErrClosed = Error::Sentinel("the database is closed");

// A time is held as text, cut to whole seconds, so AsInt and AsDouble do not give an epoch number
// for it.
Value::Value(Time t) : v_(SQLTime(t)) {}

namespace {

// The whole text must be a number in range: "12abc", "" and a value past 64 bits all fail.
// from_chars takes no leading plus, so one is removed first.
bool ParseInt(std::string_view s, int64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ParseDouble(std::string_view s, double* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// d without its fraction, held to the 64-bit range (a sum past it, read
// back as a real number, must not wrap); NaN is 0.
int64_t WholeOf(double d) {
  if (std::isnan(d)) return 0;
  // As a double this limit rounds up to 2^63, the first value that does not fit. Casting it would
  // be undefined, so the test must be >= and come before the cast.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// to_chars writes the shortest digits that read back as the same double, so 0.1 gives "0.1".
std::string DoubleText(double d) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, p) : std::to_string(d);
}

}  // namespace

int64_t Value::AsInt() const {
  // The variant's index picks the kind: 1 integer, 2 real, 3 text, 4 bytes. Null and bytes read as
  // 0.
  switch (v_.index()) {
    case 1: return std::get<1>(v_);
    case 2: return WholeOf(std::get<2>(v_));
    case 3: {
      const std::string& s = std::get<3>(v_);
      int64_t i = 0;
      // Integers are tried first because a double cannot hold all 64 bits exactly. "3.9" fails
      // here and gives 3 below; "9223372036854775808" overflows here and is held to the maximum.
      if (ParseInt(s, &i)) return i;
      double d = 0;
      if (ParseDouble(s, &d)) return WholeOf(d);
      return 0;
    }
    default: return 0;
  }
}

double Value::AsDouble() const {
  switch (v_.index()) {
    case 1: return static_cast<double>(std::get<1>(v_));
    case 2: return std::get<2>(v_);
    case 3: {
      double d = 0;
      return ParseDouble(std::get<3>(v_), &d) ? d : 0;
    }
    default: return 0;
  }
}

std::string Value::AsText() const {
  switch (v_.index()) {
    case 1: return std::to_string(std::get<1>(v_));
    case 2: return DoubleText(std::get<2>(v_));
    case 3: return std::get<3>(v_);
    case 4: return std::get<4>(v_).bytes;
    default: return "";
  }
}

namespace {
// One static empty list, so that columns() can return a reference even for a row that carries no
// column names.
const std::vector<std::string>& NoColumns() {
  static const std::vector<std::string> none;
  return none;
}
}  // namespace

const std::vector<std::string>& Row::columns() const { return columns_ ? *columns_ : NoColumns(); }
const std::vector<std::string>& Rows::columns() const { return columns_ ? *columns_ : NoColumns(); }

const Value& Row::At(size_t i) const {
  if (i >= values_.size()) {
    throw std::out_of_range("row has " + std::to_string(values_.size()) + " columns, asked for column " +
                            std::to_string(i));
  }
  return values_[i];
}

// Names are matched exactly, case included; when two columns share a name, the first one wins.
size_t Row::Index(std::string_view name) const {
  const auto& cols = columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i] == name) return i;
  }
  throw std::out_of_range("row has no column " + std::string(name));
}

// Keeps NULL apart from a stored 0, which Int alone would not do.
std::optional<int64_t> Row::OptInt(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}
std::optional<double> Row::OptDouble(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Double(i);
}
std::optional<std::string> Row::OptText(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Text(i);
}
// NULL, a number and text that is not a time all give nullopt, but an index past the row still
// throws, from At.
std::optional<Time> Row::Instant(size_t i) const {
  if (!At(i).is_text()) return std::nullopt;
  return ParseSQLTime(std::get<std::string>(At(i).variant()));
}

std::string SQLTime(Time t) { return timeutil::Stored(timeutil::TruncateSeconds(t)); }

namespace {

// Strict "YYYY-MM-DD HH:MM:SS" with an optional fraction; a real date and
// clock time (what it parses to prints back as the same 19 bytes).
std::optional<Time> ParseStoredStrict(std::string_view s) {
  size_t end = 19;
  if (s.size() < 19) return std::nullopt;
  if (s.size() > 19) {
    // A dot with no digit after it is refused.
    if (s[19] != '.' || s.size() == 20) return std::nullopt;
    for (end = 20; end < s.size(); ++end) {
      if (s[end] < '0' || s[end] > '9') return std::nullopt;
    }
  }
  if (s[10] != ' ') return std::nullopt;
  Result<Time> t = timeutil::ParseStored(s);
  if (!t.ok()) return std::nullopt;
  if (timeutil::Stored(*t) != s.substr(0, 19)) return std::nullopt;
  return *t;
}

}  // namespace

// Tries the RFC 3339 form, then the strict stored form, then the first 19 bytes alone. In that
// last case the tail is dropped: "2024-01-02 03:04:05+02" reads as 03:04:05 with the offset
// ignored.
std::optional<Time> ParseSQLTime(std::string_view s) {
  if (s.size() >= 20 && (s[10] == 'T' || s[10] == 't')) {
    Result<Time> t = timeutil::ParseRFC3339(s);
    // The date and clock must be real (no 25:00 or 30 February).
    if (t.ok()) {
      // Only the check uses this copy, with the space the strict form wants; the value returned is
      // the RFC 3339 one, its offset applied.
      std::string head(s.substr(0, 19));
      head[10] = ' ';
      if (ParseStoredStrict(head)) return *t;
    }
  }
  if (auto t = ParseStoredStrict(s)) return t;
  if (s.size() >= 20) return ParseStoredStrict(s.substr(0, 19));
  return std::nullopt;
}

bool IsUniqueViolation(const Error& err) { return err && err.Is(ErrUniqueViolation); }

// Numbers the placeholders from 1 in order: "a = ? AND b = '?'" becomes "a = $1 AND b = '?'". A
// doubled quote inside a literal flips the flag twice and so leaves it as it was. Only single
// quotes are tracked.
std::string PostgresRebind(std::string_view query) {
  std::string out;
  out.reserve(query.size() + 8);
  int n = 0;
  bool quoted = false;
  for (char c : query) {
    if (c == '\'') {
      quoted = !quoted;
      out += c;
    } else if (c == '?' && !quoted) {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

namespace detail {

std::string TimestampText(std::string_view s) {
  // A zone offset, when the engine gives one, is honoured.
  if (Result<Time> t = timeutil::ParseStored(s); t.ok()) return timeutil::RFC3339UTC(*t);
  if (auto t = ParseSQLTime(s)) return timeutil::RFC3339UTC(*t);
  return std::string(s);
}

}  // namespace detail

}  // namespace corv::store
