#include "http/host_check.h"

#include <arpa/inet.h>

#include <memory>
#include <set>
#include <utility>

#include "base/text.h"
#include "http/reply.h"

namespace corv::http {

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
  std::string out = text::ToLower(host);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool IsIPLiteral(std::string_view host) {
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
      const std::string raw = req.headers.Get("Host");
      if (!raw.empty()) {
        const std::string host = HostName(raw);
        if (!IsIPLiteral(host) && !allowed->count(host)) {
          WriteError(res, 421, UnknownHostSentence(host));
          return;
        }
      }
      next(req, res);
    };
  };
}

}  // namespace corv::http
