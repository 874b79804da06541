// The HTTP/1.1 network edge.
//
// A Server owns one listening socket, a few network threads that accept,
// read and write, and a pool of worker threads on which handlers run
// (handlers block on the database, so they never run on a network thread).
// Each connection serves one request at a time: the header is read within
// the header time-out, the body up to the route's limit, the handler runs on
// a worker, and the reply is written back asynchronously. A connection
// waiting for its next request is closed after the idle time-out. There is
// no overall read or write time-out.
//
// A body longer than the limit for its method and path reaches the handler
// as an empty body with Request::body_too_large set; the connection is
// closed after the reply. An exception escaping the handler (there should
// be none: the router's panic recovery catches them) answers 500 with an
// empty body; AbortConnection closes the connection without a reply.
//
// Threads: Listen, Serve and Shutdown may be called from any thread; Serve
// blocks its caller. The destructor ends everything still running and
// joins every thread it started (a handler still running is waited for).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/log.h"
#include "http/message.h"

namespace corv::http {

inline constexpr size_t kDefaultBodyLimit = 1 << 20;  // 1 MiB

struct ServerOptions {
  std::string addr;  // host:port; an empty host listens on every IPv4 address
  Handler handler;
  // The largest request body accepted for this method and path; the
  // default limit when not given.
  std::function<size_t(std::string_view method, std::string_view path)> body_limit;
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  int network_threads = 2;
  int workers = 32;
  // The parent of every request's context. Requests still running when a
  // shutdown gives up are cancelled.
  Ctx base;
  std::shared_ptr<Logger> log;  // may be null
};

class Server {
 public:
  // Binds and listens on opts.addr. A failure is "listening on ADDR: cause".
  static Result<std::unique_ptr<Server>> Listen(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address actually listened on: "ip:port" ("[ip]:port" for IPv6).
  std::string Addr() const;
  std::string Host() const;  // the IP text, without brackets
  int Port() const;

  // Accepts and serves until Shutdown begins (then returns success) or the
  // listener fails (then returns that failure).
  Error Serve();

  // Stops accepting, closes idle connections and waits for the requests in
  // progress to be answered, at most until deadline. When time runs out the
  // remaining connections are closed, their requests' contexts cancelled,
  // and ErrDeadlineExceeded returned.
  Error Shutdown(Ctx::Clock::time_point deadline);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corv::http
