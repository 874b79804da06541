#include "http/origin.h"

#include "base/text.h"

namespace corv::http {

namespace {

// The scheme and the host (with port) of an Origin such as
// "https://clinic.example:8443"; false when it has no "scheme://host" form
// (as "null" has not).
bool SplitOrigin(std::string_view origin, std::string_view* scheme, std::string_view* host) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  *scheme = origin.substr(0, sep);
  std::string_view rest = origin.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  *host = rest;
  return !rest.empty();
}

// The first entry of a proxy header that may list several.
std::string FirstEntry(const std::string& value) {
  return text::TrimSpace(std::string_view(value).substr(0, value.find(',')));
}

}  // namespace

bool SameOrigin(const Request& req, bool hosted, std::string* why) {
  const std::string* origin = req.headers.Find("Origin");
  if (!origin) return true;
  std::string host = req.headers.Get("Host");
  std::string scheme;
  if (hosted) {
    if (const std::string* fwd = req.headers.Find("X-Forwarded-Host")) host = FirstEntry(*fwd);
    if (const std::string* proto = req.headers.Find("X-Forwarded-Proto")) scheme = FirstEntry(*proto);
  }
  std::string_view origin_scheme, origin_host;
  if (SplitOrigin(*origin, &origin_scheme, &origin_host) && text::EqualFoldASCII(origin_host, host) &&
      (scheme.empty() || text::EqualFoldASCII(origin_scheme, scheme))) {
    return true;
  }
  if (why) {
    *why = "request Origin " + text::Quote(*origin) + " is not authorized for Host " +
           text::Quote(scheme.empty() ? host : scheme + "://" + host);
  }
  return false;
}

}  // namespace corv::http
