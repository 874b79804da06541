/*
 * Wraps handlers in layers that give a request an id, turn exceptions into replies and limit its
 * time. Each function returns a Middleware that captures its settings, takes the next handler and
 * returns one calling it. The id and the time limit travel in req.ctx, so later layers and
 * services see them without extra parameters.
 */
#include "http/middleware.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "base/random.h"
#include "http/reply.h"
#include "http/security.h"

namespace corv::http {

namespace {

struct RequestIDValue {
  std::string id;
};

// Gives the host name, a slash and ten random characters. The buffer is zeroed and one byte is
// held back, so a cut-off name still ends in NUL.
std::string ProcessPrefix() {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
    std::snprintf(host, sizeof host, "localhost");
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t raw[10] = {0};
  if (Error err = RandomBytes(raw, sizeof raw)) {
    // Without it request ids could repeat across restarts; the server does
    // not start.
    throw std::runtime_error("making the request-id prefix: " + err.message());
  }
  std::string prefix = std::string(host) + "/";
  for (uint8_t b : raw) prefix.push_back(kAlphabet[b % 62]);
  return prefix;
}

}  // namespace

Middleware RequestID() {
  return [](Handler next) -> Handler {
    // Made once, when the first handler is wrapped, so a failure to get random bytes surfaces
    // there and not during a request.
    static const std::string prefix = ProcessPrefix();
    static std::atomic<uint64_t> count{0};
    return [next](Request& req, Response& res) {
      std::string id = req.headers.Get("X-Request-Id");
      if (id.empty()) {
        char num[32];
        // On a host "lab1" the first id is "lab1/", ten characters, then "-000001"; past 999999
        // the number just grows longer. The counter is atomic because requests run on several
        // threads, and it moves only for requests that brought no id.
        std::snprintf(num, sizeof num, "%06llu", static_cast<unsigned long long>(++count));
        id = prefix + "-" + num;
      }
      req.ctx = req.ctx.With(std::make_shared<RequestIDValue>(RequestIDValue{std::move(id)}));
      next(req, res);
    };
  };
}

std::string RequestIDFrom(const Ctx& ctx) {
  auto v = ctx.Value<RequestIDValue>();
  return v ? v->id : std::string();
}

Middleware Recover(std::shared_ptr<Logger> log) {
  return [log](Handler next) -> Handler {
    return [log, next](Request& req, Response& res) {
      try {
        next(req, res);
        return;
      } catch (const AbortConnection&) {
        throw;
      } catch (const std::exception& e) {
        log->Error("panic serving a request", {{"method", req.method}, {"path", req.path}, {"error", e.what()}});
      } catch (...) {
        log->Error("panic serving a request",
                   {{"method", req.method}, {"path", req.path}, {"error", "unknown exception"}});
      }
      // A failed upgrade request gets no HTTP reply; its connection is dropped.
      if (req.IsUpgrade()) throw AbortConnection();
      res.status = 500;
      res.body.clear();
      // Cleared so that the edge sends the 500 and does not hand the connection over. Headers
      // already set are kept.
      res.upgrade = nullptr;
    };
  };
}

Middleware Timeout(std::chrono::milliseconds d, std::string refusal) {
  return [d, refusal](Handler next) -> Handler {
    return [d, refusal, next](Request& req, Response& res) {
      auto [ctx, cancel] = req.ctx.WithTimeout(d);
      if (req.exchange) {
        Response fallback;
        fallback.status = 504;
        // Takes the headers that outer layers have set so far, so the deadline's reply carries
        // them too. An empty refusal leaves a 504 without a body.
        fallback.headers = res.headers;
        if (!refusal.empty()) WriteError(fallback, 504, refusal);
        req.exchange->ReplyAtDeadline(ctx.Deadline(), std::move(fallback));
      }
      Ctx outer = req.ctx;
      req.ctx = ctx;
      // The deadline does not interrupt the handler; it runs on until it notices the ended ctx or
      // returns. Outer layers then get their own ctx back, not the cancelled one.
      next(req, res);
      cancel();
      req.ctx = outer;
    };
  };
}

}  // namespace corv::http
