// The installer's health check: one plain HTTP GET.
#pragma once

#include <chrono>
#include <string>

namespace corv::platform {

// GETs url ("http://host:port/path", plain HTTP) and returns the reply's
// status code, or 0 when nothing answered within timeout (connecting,
// sending and reading the status line together) or the URL is not of that
// form.
int ProbeHTTP(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace corv::platform
