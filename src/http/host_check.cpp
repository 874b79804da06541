/*
 * Reduces the host a request names to a bare name and lets the request through only if that is an
 * IP address or in a fixed set. The middleware settles how many Host values there are, checks the
 * form of each raw value, and only then reduces it with HostName for the lookup. Configured names
 * pass through HostName too, so both sides of the comparison are spelled alike. The set is filled
 * once and from then on only read by the handlers that share it.
 */
#include "http/host_check.h"

#include <arpa/inet.h>

#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "http/reply.h"

namespace corv::http {

// Does not validate: an unclosed "[::1" still gives "::1". For request values WellFormedHost must
// therefore run first, on the raw text.
std::string HostName(std::string_view h) {
  h = text::TrimSpaceView(h);
  std::string_view host;
  if (!h.empty() && h.front() == '[') {
    size_t end = h.find(']');
    host = end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1);
  } else {
    size_t colon = h.find(':');
    // More than one colon without brackets: an IPv6 address given bare.
    host = colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos ? h.substr(0, colon)
                                                                                                 : h;
  }
  // A value made only of dots ends up empty, which AllowedHosts leaves out of its set.
  std::string out = text::ToLower(host);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

const char* const kUnreadableHostSentence =
    "This request does not name the server it is for as one name or address, so it was refused.";

bool WellFormedHost(std::string_view h) {
  std::string_view port;
  if (!h.empty() && h.front() == '[') {
    const size_t end = h.find(']');
    if (end == std::string_view::npos) return false;
    const std::string inside(h.substr(1, end - 1));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, inside.c_str(), buf) != 1) return false;
    std::string_view rest = h.substr(end + 1);
    // Only a port may follow the bracket, so "[::1].x" is refused here.
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    const size_t colon = h.find(':');
    // Cuts at the first colon, or takes everything when there is none. For "fe80::1" the name is
    // "fe80" and the port ":1", which fails the digit check below; "::1" fails at once with an
    // empty name.
    std::string_view name = h.substr(0, colon);
    if (name.empty()) return false;
    for (char c : name) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
      if (!ok) return false;
    }
    if (colon != std::string_view::npos) port = h.substr(colon + 1);
  }
  // An empty port passes, so "clinic.lan:" is accepted.
  if (port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

namespace {

// The authority of an absolute-form target ("http://clinic.lan:8080/x" ->
// "clinic.lan:8080"); nullopt for a target in origin form.
std::optional<std::string_view> TargetAuthority(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (text::HasPrefix(target, scheme)) {
      target.remove_prefix(scheme.size());
      return target.substr(0, target.find_first_of("/?#"));
    }
  }
  return std::nullopt;
}

}  // namespace

bool IsIPLiteral(std::string_view host) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string UnknownHostSentence(std::string_view host) {
  return "This clinic server does not answer to the name " + text::Quote(host) +
         ". If that name is the clinic computer's, add it to CORVANTILE_ALLOWED_HOSTS on that computer and "
         "restart Corvantile; or open the clinic by the computer's address.";
}

Middleware AllowedHosts(const std::vector<std::string>& names) {
  auto allowed = std::make_shared<std::set<std::string>>();
  allowed->insert("localhost");
  for (const std::string& n : names) {
    std::string h = HostName(n);
    if (!h.empty()) allowed->insert(std::move(h));
  }
  return [allowed](Handler next) -> Handler {
    return [allowed, next](Request& req, Response& res) {
      const std::vector<std::string> hosts = req.headers.Values("Host");
      std::vector<std::string_view> named;  // the Host and the target's authority
      if (hosts.size() > 1) return WriteError(res, 400, kUnreadableHostSentence);
      // An empty Host counts as absent before HTTP/1.1 (version 11). From 1.1 on it goes into the
      // list and WellFormedHost refuses it for its empty name.
      if (!hosts.empty() && !(hosts[0].empty() && req.version < 11)) {
        named.push_back(hosts[0]);
      } else if (req.version >= 11) {
        return WriteError(res, 400, kUnreadableHostSentence);
      }
      // The target's host is checked as well as Host, not instead of it. An HTTP/1.0 request with
      // neither leaves the list empty and goes straight to next.
      if (auto authority = TargetAuthority(req.target)) named.push_back(*authority);
      for (std::string_view raw : named) {
        if (!WellFormedHost(raw)) return WriteError(res, 400, kUnreadableHostSentence);
        const std::string host = HostName(raw);
        if (!IsIPLiteral(host) && !allowed->count(host)) {
          return WriteError(res, 421, UnknownHostSentence(host));
        }
      }
      next(req, res);
    };
  };
}

}  // namespace corv::http
