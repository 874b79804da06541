// Whether a request comes from this server's own pages.
//
// A request comes from this server's own origin when it has no Origin
// header (not sent by a browser page), or when the Origin's host (with its
// port) equals the request's Host, ignoring letter case. In the hosted
// edition the reverse proxy speaks for the browser: its X-Forwarded-Host
// (the first entry, trimmed), when present, stands for Host, and when
// X-Forwarded-Proto is present the Origin's scheme must be that one. An
// Origin without a "scheme://host" form ("null") is never this server's.
//
// Both the live-update socket and the refusal of cross-site writes
// (SameOriginWrites, security.h) decide by this. Stateless.
#pragma once

#include <string>

#include "http/message.h"

namespace corv::http {

// *why, when given, gets the reason of a refusal: "request Origin "O" is not
// authorized for Host "H"" (H with the forwarded scheme when there is one).
bool SameOrigin(const Request& req, bool hosted, std::string* why = nullptr);

}  // namespace corv::http
