// The HTTP/1.1 network edge.
//
// A Server owns one listening socket, a few network threads that accept,
// read and write, and a pool of worker threads on which handlers run
// (handlers block on the database, so they never run on a network thread).
// Each connection serves one request at a time: the header is read within
// the header time-out, the body up to the route's limit, the handler runs on
// a worker, and the reply is written back asynchronously. A connection
// waiting for its next request is closed after the idle time-out. There is
// no overall write time-out.
//
// What a client can make the edge hold is bounded:
//   - a request header longer than kHeaderLimit is answered 431 and the
//     connection closed; a header or body the parser cannot read (a broken
//     chunk included) is answered 400 and closed;
//   - the body must keep arriving: it is read within read_body_timeout,
//     extended by one second for every min_body_rate bytes received, and
//     never past max_body_time from its start; when that runs out the
//     connection is closed without a reply;
//   - one client address holds at most max_conns_per_client open
//     connections; a connection over the cap is closed as soon as it is
//     accepted. A connection handed over by an upgrade (a live socket) goes
//     on counting until it closes. Listeners given the same EdgeShare
//     (ServerOptions::share) count an address across all of them;
//   - the bodies of every connection together hold at most
//     body_memory_total bytes of memory, counted until the request is
//     answered. A body within memory_body_limit counts its announced length
//     (its route's limit when none is announced) before any of it is read;
//     when that would pass the bound the body goes to a file in body_dir
//     from its first byte (a "spilled" body);
//   - before a body is spilled its head is put to signed_in (on a worker).
//     Spilled bodies count their announced length (the route's limit when
//     none is announced) against spill_bytes_per_client and
//     spill_bytes_total until the request is answered, anonymous ones and
//     signed-in ones each in their own pool, so that anonymous clients
//     holding their pool never refuse a signed-in request. Over a bound, or
//     an anonymous body while the data folder's disk is under its reserve
//     (reserve), the request is answered 503 without reading the body;
//   - the bytes of a file body are written, and the file made, finished and
//     removed, on writer threads of their own, never on a network thread; a
//     connection whose bytes wait to be written reads no more until they
//     are;
//   - a multipart/form-data body is checked as it arrives: a plain field or
//     the plain fields together past their limits, too many parts or a
//     part's headers too long (http/multipart.h) stop the reading, and the
//     request reaches its handler without its body, Request::form_unreadable
//     saying why; the connection is closed after the reply;
//   - a route whose body limit is above memory_body_limit takes a large
//     body. Its head is first put to admit (on a worker), which may refuse
//     the request from the head alone: the refusal is sent and the
//     connection closed without reading any body. An admitted body counts
//     its announced length (the route's limit when none is announced)
//     against large_body_bytes_per_client and large_body_bytes_total until
//     its request is answered; over either, or an anonymous one (signed_in)
//     while the disk is under its reserve, the request is answered 503
//     without reading the body. Past memory_body_limit bytes the body goes
//     to a file in body_dir as it arrives (Request::body_file), removed once
//     the request is done.
//
// The client a body counts against is the connection's address, or what
// body_client names from the head. Every refusal of a body is JSON, an
// object whose "error" is a sentence for the person (kBusyText,
// disk_full_text, kUploadsBusyText), with Retry-After.
//
// A body longer than the limit for its method and path reaches the handler
// as an empty body with Request::body_too_large set; the connection is
// closed after the reply. Up to kDrainLimit bytes past the limit are read
// and thrown away first, so that a client that sends its whole body before
// reading (no "Expect: 100-continue") reads the reply rather than a reset;
// a request that announces more than that, or asked for 100-continue, is
// answered at once. An exception escaping the handler (there should be
// none: the router's panic recovery catches them) answers 500 with an empty
// body; AbortConnection closes the connection without a reply. An exception
// on a network thread (a reply header too long to write, a failing upgrade)
// is logged, closes that connection only, and the thread goes on.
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
#include "base/disk_space.h"
#include "base/error.h"
#include "base/log.h"
#include "http/message.h"

namespace corv::http {

inline constexpr size_t kDefaultBodyLimit = 1 << 20;  // 1 MiB
// The request line and header fields together. Kept well below the 64 KiB
// that the parser's field storage can hold at all.
inline constexpr size_t kHeaderLimit = 32 << 10;
// What is read and thrown away past a body's limit before answering.
inline constexpr size_t kDrainLimit = 4 << 20;
// Open connections per client address: far above what browsers open (six
// per host), far below the process's descriptors. In the hosted edition
// every connection comes from the reverse proxy, which limits its own
// clients; there the cap is off.
inline constexpr int kMaxConnsPerClient = 64;
// The most of a body kept in memory; a route that takes more keeps its
// large bodies in a file.
inline constexpr size_t kMemoryBodyLimit = 8 << 20;

// Body bytes that every connection together may hold in memory.
inline constexpr uint64_t kBodyMemoryTotal = uint64_t{64} << 20;
// Spilled (small) bodies: what one client, and all together, may have in
// files at once; anonymous and signed-in requests each have this much.
inline constexpr uint64_t kSpillBytesPerClient = uint64_t{32} << 20;
inline constexpr uint64_t kSpillBytesTotal = uint64_t{256} << 20;

// When a refusal for lack of room (busy, disk nearly full) says to ask again.
inline constexpr const char* kRetryAfterSeconds = "60";
// The edge's refusals of a body, as the person reads them; a write that
// finds the data disk full is answered with the disk's sentence too.
inline constexpr const char* kBusyText = "The server is too busy to take this now. Try again in a minute.";
inline constexpr const char* kDiskFullText =
    "The disk that Corvantile keeps its data on is nearly full. Free some space on it, then try again.";
// The same in the hosted edition, whose disks the clinic's staff cannot
// reach.
inline constexpr const char* kHostedDiskFullText =
    "The service is short of storage space just now, so this was not saved. Try again later.";
// The disk's sentence for the edition.
constexpr const char* DiskFullText(bool hosted) { return hosted ? kHostedDiskFullText : kDiskFullText; }
inline constexpr const char* kUploadsBusyText = "Too many uploads are arriving at once. Wait a minute and try again.";

// What the listeners of one program count together: the connections open
// per client address, the large bodies arriving and the body bytes held in
// memory. Its contents belong to the edge; safe from any thread.
struct EdgeShare;
std::shared_ptr<EdgeShare> NewEdgeShare();
// Body bytes held in memory at this moment by the requests of every
// listener sharing it.
uint64_t BodyBytesInMemory(const EdgeShare& share);

// A loaded certificate and key for a TLS listener (TLS 1.2 at the least).
struct TLSContext;
// Loads the PEM certificate (chain) and private key files.
Result<std::shared_ptr<TLSContext>> LoadTLS(const std::string& cert_file, const std::string& key_file);

struct ServerOptions {
  std::string addr;  // host:port; an empty host listens on every IPv4 address
  Handler handler;
  // The largest request body accepted for this method and path; the
  // default limit when not given.
  std::function<size_t(std::string_view method, std::string_view path)> body_limit;
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // The body's deadline: read_body_timeout from the end of the header, one
  // second later for every min_body_rate bytes that have arrived.
  std::chrono::milliseconds read_body_timeout{std::chrono::seconds(10)};
  size_t min_body_rate = 16 << 10;  // bytes per second
  // However fast it keeps coming, no body takes longer than this.
  std::chrono::milliseconds max_body_time{std::chrono::minutes(10)};
  int max_conns_per_client = kMaxConnsPerClient;  // 0: no cap
  // Large bodies: what is kept in memory, where the rest goes (empty: the
  // system's temporary folder), and the bytes that may be arriving at once
  // from one client address (0: no cap) and from all together.
  size_t memory_body_limit = kMemoryBodyLimit;
  std::string body_dir;
  uint64_t large_body_bytes_per_client = uint64_t{640} << 20;
  uint64_t large_body_bytes_total = uint64_t{2} << 30;
  // The client a large or spilled body counts against, named from its head
  // (behind a reverse proxy: the address the proxy reports); unset or
  // empty: the connection's address.
  std::function<std::string(const Request& head)> body_client;
  // Body bytes held in memory by every connection together; past it
  // bodies go to files in body_dir.
  uint64_t body_memory_total = kBodyMemoryTotal;
  // Spilled bodies, per client (0: no cap) and in all, for each pool.
  uint64_t spill_bytes_per_client = kSpillBytesPerClient;
  uint64_t spill_bytes_total = kSpillBytesTotal;
  // Whether the head comes from a signed-in member of staff (a session that
  // is live now, never the cookie's mere presence). Runs on a worker, only
  // for bodies that go to files; unset: every request is anonymous.
  std::function<bool(Request& head)> signed_in;
  // The data folder's disk: under its reserve anonymous bodies are not
  // written to files. Null: no reserve.
  std::shared_ptr<const DiskReserve> reserve;
  // What a refusal for the disk's sake says (DiskFullText).
  const char* disk_full_text = kDiskFullText;
  // Threads that write file bodies.
  int writer_threads = 2;
  // Shared with the program's other listeners; null: this server's own.
  std::shared_ptr<EdgeShare> share;
  // Decides from the head alone (no body read yet) whether a request with a
  // large body may go on: false with res filled refuses it. Runs on a
  // worker; unset, every head goes on.
  std::function<bool(Request& head, Response& res)> admit;
  int network_threads = 2;
  int workers = 32;
  // The parent of every request's context. Requests still running when a
  // shutdown gives up are cancelled.
  Ctx base;
  std::shared_ptr<Logger> log;  // null: standard output
  // Set: every connection speaks TLS with this certificate (the handshake
  // within read_header_timeout); a live-update upgrade keeps the TLS.
  std::shared_ptr<TLSContext> tls;
};

class Server {
 public:
  // Binds and listens on opts.addr. A failure is "listening on ADDR: cause"
  // ("invalid port" for a port that is not a number from 0 to 65535).
  static Result<std::unique_ptr<Server>> Listen(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address actually listened on: "ip:port" ("[ip]:port" for IPv6).
  std::string Addr() const;
  std::string Host() const;  // the IP text, without brackets
  int Port() const;
  // Body bytes held in memory now, on every listener sharing this one's
  // counts.
  uint64_t BodyBytesInMemory() const;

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
