// Which names the clinic server answers to.
//
// A page of another website can make a browser on the clinic's network
// call the clinic server by pointing a name of its own at the server's
// address ("DNS rebinding"): the browser then treats the server as that
// website and sends its requests, which name the website in Host. In the
// clinic edition a request is served only when its Host (its port aside)
// is an IP address, "localhost", this computer's name (and that name with
// ".local"), a name in the clinic's certificate, CORVANTILE_PUBLIC_HOST, or
// a name listed in CORVANTILE_ALLOWED_HOSTS, in any letter case and with or
// without a final dot. Any other is answered 421 with a sentence that says
// how to add the name.
//
// Before the name is looked at, the request must name its server once and
// readably (RFC 9112): an HTTP/1.1 request without a Host, with an empty
// one or with more than one, and a Host that is not a name or an address
// with an optional port ("[127.0.0.1].evil.test", "127.0.0.1:80@evil.test",
// a bare IPv6 address) is answered 400. An HTTP/1.0 request may leave Host
// out. A request whose target is in absolute form ("http://host/path")
// has that host checked as Host is. The hosted edition sits behind its
// own reverse proxy and checks nothing here.
//
// Stateless after it is made; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace corv::http {

// The host of a Host header: lower case, without its port, brackets or a
// final dot ("[::1]:8443" -> "::1", "Clinic.LAN.:8080" -> "clinic.lan").
std::string HostName(std::string_view host_header);

// True when h is a Host value as RFC 9110 has it: a name (letters,
// digits, '-', '.', '_'), an IPv4 address or a bracketed IPv6 address, with
// an optional ':' and port of at most five digits.
bool WellFormedHost(std::string_view h);

// The 400 sentence for a request that does not name its server readably.
extern const char* const kUnreadableHostSentence;

// True when host (as HostName gives it) is an IPv4 or IPv6 address.
bool IsIPLiteral(std::string_view host);

// The 421 sentence for a refused name.
std::string UnknownHostSentence(std::string_view host);

// names: the names besides IP addresses that the server answers to, in any
// form HostName accepts. An empty list still allows IP addresses and
// "localhost".
Middleware AllowedHosts(const std::vector<std::string>& names);

}  // namespace corv::http
