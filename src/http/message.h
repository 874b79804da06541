// The program's own view of an HTTP exchange: Request, Response, Handler.
//
// The network edge (http/server.h) parses the wire form into a Request and
// writes a Response back; everything above it (router, middleware, handlers)
// sees only these types, never the library the edge is built on.
//
// A handler is called on a worker thread with the request and a response to
// fill; the edge sends the response when the handler returns. A Request and
// its Response belong to the one thread that serves them. Header names are
// compared without regard to ASCII case; repeated names are kept in order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace corv::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends one more value under name.
  void Add(std::string name, std::string value);
  // Replaces every value of name by this one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of name, or empty.
  std::string Get(std::string_view name) const;
  const std::string* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // Every value of name, in order.
  std::vector<std::string> Values(std::string_view name) const;

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Response;
struct Request;

// A request body kept in a file while it arrives (a large upload), so that
// the connection holds at most a few megabytes of it in memory. The file
// lives in a folder the edge is given, named "body-" and a random tail, and
// is removed (its mapping undone) when the BodyFile goes. Append is called
// from one thread; once Finish has succeeded, Content may be read from any.
// A write that found the disk full fails with an error that Is
// ErrDiskFull (base/disk_space.h).

class BodyFile {
 public:
  // A new empty file in dir, which is created when missing.
  static Result<std::unique_ptr<BodyFile>> Create(const std::string& dir);
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  Error Append(std::string_view bytes);
  // The body is complete: maps it for reading.
  Error Finish();
  // The whole body, after Finish.
  std::string_view Content() const;
  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

 private:
  BodyFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  uint64_t size_ = 0;
  void* map_ = nullptr;
};

// What a served request may ask of the connection it arrived on. Calls are
// safe from the handler's thread.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // When no reply has gone out by deadline, send fallback instead and drop
  // whatever the handler answers later.
  virtual void ReplyAtDeadline(Ctx::Clock::time_point deadline, Response fallback) = 0;
  // Whether the client still waits for this request's answer: false once a
  // reply has gone out (the deadline's), the connection is closed, or the
  // client has closed its side of it or reset it.
  virtual bool Waiting() = 0;
  // Sends res as the answer now, when the client still waits (Waiting),
  // and blocks until it is written: true once all of it has gone to the
  // client. From the call on, the deadline's reply can no longer go out,
  // and the handler's own answer is dropped. For a handler that must act
  // only once its answer has reached the client.
  virtual bool Deliver(Response res) = 0;
};

// A connection handed over by an upgrade (the live-update socket). Its
// contents are known only inside the edge library.
struct RawConnection;
using UpgradeFn = std::function<void(std::unique_ptr<RawConnection>)>;

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // as sent, e.g. "/api/patients?q=ra"
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // after "?", not decoded
  Headers headers;
  // The body when it is held in memory; empty when it is in body_file.
  std::string body;
  // A large body, kept in a file as it arrived (see BodyFile); null otherwise.
  std::shared_ptr<const BodyFile> body_file;
  // The body was longer than the route allows: body is empty and the
  // connection is closed after the reply.
  bool body_too_large = false;
  // A multipart form found unreadable while it arrived (a field past its
  // limit): why, as ParseMultipartForm words it. The body is empty and the
  // connection is closed after the reply.
  std::string form_unreadable;
  std::string remote_addr;  // "ip:port", IPv6 as "[ip]:port"
  int version = 11;         // the HTTP version: 10 for HTTP/1.0, 11 for HTTP/1.1
  bool tls = false;         // arrived over the HTTPS listener
  Ctx ctx;
  // Values of the route's braced segments, set by the router.
  std::vector<std::pair<std::string, std::string>> params;
  // The connection it arrived on; null when served outside the edge.
  std::shared_ptr<Exchange> exchange;

  // The body, wherever it is held.
  std::string_view Body() const { return body_file ? body_file->Content() : std::string_view(body); }
  // The named path value, or empty.
  std::string PathValue(std::string_view name) const;
  // The first value of a query parameter, decoded ("+" is a blank); empty
  // when absent.
  std::string Query(std::string_view key) const;
  // The value of the first cookie of that name, or empty.
  std::string Cookie(std::string_view name) const;
  // True for a request asking to switch protocols ("Connection: Upgrade").
  bool IsUpgrade() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set by a handler that takes the connection over (an accepted upgrade):
  // the edge writes nothing and calls it with the connection.
  UpgradeFn upgrade;
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// Raised by a handler to drop the connection without any reply. Panic
// recovery passes it on untouched.
struct AbortConnection {};

// Percent-decoding of a path ("%2F" becomes "/"); false on a malformed
// escape.
bool DecodePath(std::string_view in, std::string* out);
// Query decoding ("+" is a blank); malformed escapes are kept as written.
std::string DecodeQueryComponent(std::string_view in);

}  // namespace corv::http
