// The frame's own middleware: request id, panic recovery and the group
// time-out. Each returns a Middleware (see message.h) and keeps no state
// between requests beyond the request-id counter (atomic).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/ctx.h"
#include "base/log.h"
#include "http/message.h"

namespace corv::http {

// Keeps the request's X-Request-Id, or a generated "<prefix>-<count>" (the
// prefix fixed for the process from the host name and RandomBytes, the
// count at least six digits), in the request's context. Nothing is written
// to the reply. Throws std::runtime_error (when the chain is built) if the
// random source fails, rather than serve with a guessable prefix.
Middleware RequestID();
// The request id kept by RequestID, or empty.
std::string RequestIDFrom(const Ctx& ctx);

// Catches any exception further down: the exception and the request are
// logged to log as "panic serving a request" (method, path, error) and the
// reply is 500 with an empty body (the headers already set stay). An upgrade
// request gets no reply from here: its connection is dropped.
// AbortConnection passes through untouched.
Middleware Recover(std::shared_ptr<Logger> log);

// Gives the rest of the chain a context that ends d after the group was
// entered. When the handler has not answered by then, the connection
// answers 504 with an empty body, or with {"error": refusal} when refusal
// is given (and the security headers already set), and whatever the
// handler answers later is dropped.
Middleware Timeout(std::chrono::milliseconds d, std::string refusal = "");

}  // namespace corv::http
