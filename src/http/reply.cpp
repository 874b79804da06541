/*
 * Turns values into complete replies and request text into checked values. The JSON writers all
 * end in the string form of WriteJSON, which replaces the body and adds the closing newline. The
 * parsers return an error or an empty optional and leave the reply to the caller.
 */
#include "http/reply.h"

#include <limits>

namespace corv::http {

const Error ErrBodyTooLarge = Error::Sentinel(ErrorKind::kTooLarge, "the request body is too large");

void WriteJSON(Response& res, int status, std::string_view json) {
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
  res.status = status;
  res.body.assign(json);
  res.body.push_back('\n');
}

// fill runs to its end before res is touched, so an exception thrown in it leaves the reply as it
// was.
void WriteJSON(Response& res, int status, const std::function<void(json::Writer&)>& fill) {
  json::Writer w;
  fill(w);
  WriteJSON(res, status, w.str());
}

void WriteError(Response& res, int status, std::string_view text) {
  WriteJSON(res, status, [&](json::Writer& w) { w.BeginObject().Field("error", text).EndObject(); });
}

void WriteOK(Response& res) {
  WriteJSON(res, 200, [](json::Writer& w) { w.BeginObject().Field("ok", true).EndObject(); });
}

Error DecodeBody(const Request& req, const std::function<void(json::Fields&)>& fn) {
  // The size flag is tested before parsing, so an overlong body yields ErrBodyTooLarge and not a
  // JSON error.
  if (req.body_too_large) return ErrBodyTooLarge;
  return json::DecodeObject(req.Body(), fn);
}

std::optional<int64_t> ParseInt64(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  // The magnitude is gathered unsigned because the negative side reaches one further:
  // 9223372036854775808 is accepted after '-' but not without it.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    // Tests n * 10 + d <= limit without computing the product. With the positive limit and n at
    // 922337203685477580, a digit 7 gives a bound of 922337203685477580 and passes; a digit 8
    // gives 922337203685477579 and is refused.
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // The lowest value has no positive int64_t counterpart, so it is returned directly and not
  // negated.
  if (negative) return n == limit ? std::numeric_limits<int64_t>::min() : -int64_t(n);
  return int64_t(n);
}

Result<int64_t> PathID(const Request& req, std::string_view name) {
  auto n = ParseInt64(req.PathValue(name));
  if (!n) return Error::New("the path value " + std::string(name) + " is not a number");
  return *n;
}

std::string InlineDisposition(std::string_view filename) {
  auto safe = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  };
  std::string plain;
  bool all_safe = true;
  for (unsigned char c : filename) {
    all_safe = all_safe && safe(c);
    plain += safe(c) ? char(c) : '_';
  }
  if (plain.empty()) plain = "document.pdf";
  if (all_safe) return "inline; filename=\"" + plain + "\"";
  // RFC 5987: every byte outside the safe set percent-encoded as UTF-8.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : filename) {
    if (safe(c)) {
      encoded += char(c);
    } else {
      encoded += '%';
      // c is unsigned, so both halves index 0 to 15. A space, 0x20, becomes %20: "scan 1.pdf" is
      // sent as scan_1.pdf in filename and scan%201.pdf in filename*.
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return "inline; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

void WritePDF(Response& res, std::string_view filename, std::string bytes) {
  res.headers.Set("Content-Type", "application/pdf");
  res.headers.Set("Content-Disposition", InlineDisposition(filename));
  res.headers.Set("Cache-Control", "no-store");
  res.status = 200;
  res.body = std::move(bytes);
}

void WriteCSV(Response& res, std::string_view filename, std::string body) {
  res.headers.Set("Content-Type", "text/csv; charset=utf-8");
  res.headers.Set("Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\"");
  res.status = 200;
  res.body = std::move(body);
}

}  // namespace corv::http
