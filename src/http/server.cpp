// The edge: Boost.Beast over Boost.Asio. Everything that knows Beast lives
// in this file and edge_conn.h.
#include "http/server.h"

#include <poll.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/optional.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>  // before Boost.Asio under C++20
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "http/edge_conn.h"
#include "http/multipart.h"

namespace corv::http {

// Bytes that clients hold in one kind of place (large bodies arriving,
// spilled bodies), by client and in all.
struct BytePool {
  std::unordered_map<std::string, uint64_t> per_client;
  uint64_t total = 0;
};

struct EdgeShare {
  std::mutex mu;
  std::unordered_map<std::string, int> per_client;  // open connections by address
  BytePool large;                                   // large bodies arriving
  BytePool spilled[2];                              // spilled bodies: anonymous, signed in
  std::atomic<uint64_t> memory{0};                  // body bytes held in memory
};

std::shared_ptr<EdgeShare> NewEdgeShare() { return std::make_shared<EdgeShare>(); }

uint64_t BodyBytesInMemory(const EdgeShare& share) { return share.memory.load(); }

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Runs posted work on a fixed set of threads.
class WorkerPool {
 public:
  explicit WorkerPool(int n) {
    for (int i = 0; i < std::max(1, n); ++i) threads_.emplace_back([this] { Run(); });
  }
  ~WorkerPool() { Stop(); }

  // Once stopped, runs fn on the caller's thread.
  void Post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!stopping_) {
        queue_.push_back(std::move(fn));
        cv_.notify_one();
        return;
      }
    }
    fn();
  }

  // Runs what is queued, then joins the threads.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void Run() {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The address, with an IPv4-mapped IPv6 address given as plain IPv4.
asio::ip::address Unmapped(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string EndpointText(const tcp::endpoint& ep) {
  const asio::ip::address a = Unmapped(ep.address());
  std::string port = std::to_string(ep.port());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
  return a.to_string() + ":" + port;
}

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted;
}

// The address alone, without the port: what the per-client cap counts.
std::string ClientKey(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? std::string() : Unmapped(ep.address()).to_string();
}

// A parse failure of the request itself, as opposed to the client going
// away or the deadline passing.
bool Unreadable(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::body_limit;
}

// The memory one request's body takes, counted in the share's total
// (never past max) until it is given back or the hold goes.
class MemoryHold {
 public:
  MemoryHold(std::shared_ptr<EdgeShare> share, uint64_t max) : share_(std::move(share)), max_(max) {}
  ~MemoryHold() { Release(); }
  MemoryHold(const MemoryHold&) = delete;
  MemoryHold& operator=(const MemoryHold&) = delete;

  // Counts n more bytes; false, counting nothing, when the total would
  // pass its bound.
  bool Take(uint64_t n) {
    uint64_t now = share_->memory.load();
    do {
      if (now + n > max_) return false;
    } while (!share_->memory.compare_exchange_weak(now, now + n));
    held_ += n;
    return true;
  }
  void Release() {
    share_->memory -= held_;
    held_ = 0;
  }

 private:
  std::shared_ptr<EdgeShare> share_;
  uint64_t max_;
  uint64_t held_ = 0;
};

// The threads that write file bodies, and the bytes waiting for them.
struct Writers {
  explicit Writers(int n) : pool(n) {}
  WorkerPool pool;
  std::atomic<uint64_t> pending{0};
};

// What one connection may have waiting to be written before it stops
// reading, and what all of them together may.
constexpr uint64_t kSpillPendingPerConn = 256 << 10;
constexpr uint64_t kSpillPendingTotal = 16 << 20;
// Bytes gathered before they are handed to a writer (within one read:
// what a read brings is handed over at its end).
constexpr size_t kSpillChunk = 64 << 10;

// A body going to a file: the network thread hands its bytes over (Write),
// and a writer thread makes the file and writes them, in order. The file is
// removed on a writer too, and only then is place (the bytes it counts
// against) given back. Write, Flush, ShouldWait and Take are called on the
// connection's strand; the callbacks run on a writer thread.
class Spill : public std::enable_shared_from_this<Spill> {
 public:
  Spill(Writers& w, std::string dir, std::shared_ptr<void> place)
      : w_(w), dir_(std::move(dir)), place_(std::move(place)) {}
  ~Spill() {
    w_.pending -= chunk_.size();
    if (file_) w_.pool.Post([f = std::shared_ptr<BodyFile>(std::move(file_)), p = place_] {});
  }
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  void Write(std::string_view bytes) {
    chunk_.append(bytes);
    mine_ += bytes.size();
    w_.pending += bytes.size();
    if (chunk_.size() >= kSpillChunk) Flush();
  }
  void Flush() {
    if (chunk_.empty()) return;
    Run([self = shared_from_this(), chunk = std::move(chunk_)] {
      if (!self->failed_) {
        if (!self->file_) {
          auto f = BodyFile::Create(self->dir_);
          if (f.ok()) {
            self->file_ = std::move(*f);
          } else {
            self->SetFailed(f.error());
          }
        }
        if (self->file_) {
          if (Error e = self->file_->Append(chunk)) self->SetFailed(e);
        }
      }
      self->mine_ -= chunk.size();
      self->w_.pending -= chunk.size();
    });
    chunk_ = std::string();
  }
  // Too much is waiting: read no more until WhenWritten's call.
  bool ShouldWait() const {
    const uint64_t mine = mine_;
    return mine >= kSpillPendingPerConn || (mine > 0 && w_.pending >= kSpillPendingTotal);
  }
  // Calls fn once everything handed over so far is written.
  void WhenWritten(std::function<void()> fn) {
    Flush();
    Run(std::move(fn));
  }
  // Calls done once the body is written and mapped for reading.
  void Finish(std::function<void(Error)> done) {
    Flush();
    Run([self = shared_from_this(), done = std::move(done)] {
      Error e = self->Failed();
      if (!e && self->file_) e = self->file_->Finish();
      done(std::move(e));
    });
  }
  // After Finish: the file, counted against place until it goes; null for
  // an empty body.
  std::shared_ptr<const BodyFile> Take() {
    if (!file_ || file_->size() == 0) return nullptr;
    BodyFile* f = file_.release();
    Writers* w = &w_;
    return std::shared_ptr<const BodyFile>(f, [w, p = place_](const BodyFile* f) {
      w->pool.Post([f, p] { delete f; });
    });
  }
  Error Failed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_;
  }

 private:
  void SetFailed(Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failed_) failed_ = std::move(e);
  }
  // Runs fn on a writer after what came before it.
  void Run(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(fn));
      if (running_) return;
      running_ = true;
    }
    w_.pool.Post([self = shared_from_this()] { self->Drain(); });
  }
  void Drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (jobs_.empty()) {
          running_ = false;
          return;
        }
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  Writers& w_;
  std::string dir_;
  std::shared_ptr<void> place_;
  std::string chunk_;               // bytes not yet handed to a writer
  std::atomic<uint64_t> mine_{0};   // bytes handed over and not yet written
  std::unique_ptr<BodyFile> file_;  // a writer's while jobs run
  mutable std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  Error failed_;
};

// A request body that keeps at most cap bytes: what arrives past it is only
// counted, so the parser can read a too-large body to its end without the
// connection holding it. A body is kept in one of three ways: in memory,
// its length already counted in hold; in a file from its first byte (a
// spilled body); or, a large body, in memory up to memory_max (each growth
// of the buffer counted in hold first) and in a file past that or past what
// hold allows. A multipart form is checked as it arrives (form).
struct EdgeBody {
  enum class Mode { kMemory, kFile, kLarge };
  struct value_type {
    std::string data;
    uint64_t cap = std::numeric_limits<uint64_t>::max();
    uint64_t received = 0;
    uint64_t expected = 0;  // the announced length, when there is one
    Mode mode = Mode::kMemory;
    size_t reserved = 0;  // kMemory: what hold counts for it
    size_t memory_max = std::numeric_limits<size_t>::max();
    std::shared_ptr<MemoryHold> hold;  // null: memory not counted
    size_t counted = 0;                // kLarge: of data's buffer, in hold
    Writers* writers = nullptr;        // set for kFile and kLarge
    std::string spill_dir;
    std::shared_ptr<void> place;  // what a file of this body counts against
    std::shared_ptr<Spill> spill;
    std::unique_ptr<FormScanner> form;
    Error form_error;  // the form passed a limit: nothing more is kept
    Error failed;      // the file could not be made or written
    bool over() const { return received > cap; }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : b_(b) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) {
      ec = {};
    }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        n += b.size();
        b_.received += b.size();
        if (b_.over() || b_.form_error) continue;
        std::string_view bytes(static_cast<const char*>(b.data()), b.size());
        if (b_.form) {
          if (Error e = b_.form->Feed(bytes)) {
            b_.form_error = std::move(e);
            Forget();
            b_.spill.reset();
            ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
            return n;
          }
        }
        if (b_.mode == Mode::kLarge && !b_.spill && !Room(bytes.size())) {
          b_.spill = std::make_shared<Spill>(*b_.writers, b_.spill_dir, b_.place);
          b_.spill->Write(b_.data);
          Forget();
        }
        if (b_.spill) {
          b_.spill->Write(bytes);
        } else {
          if (b_.mode == Mode::kMemory) Grow(bytes.size());
          b_.data.append(bytes);
        }
      }
      if (b_.over()) {
        Forget();
        b_.spill.reset();
      }
      if (b_.spill) {
        b_.spill->Flush();  // what arrived goes to a writer at once
        if (Error e = b_.spill->Failed()) {
          b_.failed = std::move(e);
          b_.spill.reset();
          ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
        }
      }
      return n;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    // kMemory: the length is counted already; the buffer grows within it.
    void Grow(size_t n) {
      const size_t need = b_.data.size() + n;
      if (need <= b_.data.capacity()) return;
      size_t want = std::max({need, 2 * b_.data.capacity(), size_t{4096}});
      b_.data.reserve(std::max(need, std::min(want, b_.reserved)));
    }
    // kLarge: whether n more bytes may stay in memory: within memory_max,
    // and any growth of the buffer counted in hold first. The buffer grows
    // to the announced length at once, else by doubling.
    bool Room(size_t n) {
      const size_t need = b_.data.size() + n;
      if (need > b_.memory_max) return false;
      if (need <= b_.data.capacity()) return true;
      size_t want = std::max(need, std::max<size_t>(2 * b_.counted, 4096));
      if (b_.expected >= need) want = static_cast<size_t>(std::min<uint64_t>(b_.expected, b_.cap));
      want = std::min(want, b_.memory_max);
      if (b_.hold && !b_.hold->Take(want - b_.counted)) return false;
      b_.counted = want;
      b_.data.reserve(want);
      return true;
    }
    // The memory body is gone (to a file, or past the cap).
    void Forget() {
      std::string().swap(b_.data);
      b_.counted = 0;
      if (b_.hold) b_.hold->Release();
    }
    value_type& b_;
  };
};

// The edge's refusal of a body: 503 with the sentence as JSON.
Response Refusal(const char* text) {
  Response res;
  res.status = 503;
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
  res.headers.Set("Retry-After", kRetryAfterSeconds);
  json::Writer w;
  w.BeginObject().Field("error", text).EndObject();
  res.body = w.str() + "\n";
  return res;
}

// Splits the request target into a decoded path and the raw query.
bool SplitTarget(std::string_view method, std::string_view target, std::string* path, std::string* query) {
  std::string_view t = target;
  if (t == "*" && method == "OPTIONS") {
    *path = "*";
    query->clear();
    return true;
  }
  if (text::HasPrefix(t, "http://") || text::HasPrefix(t, "https://")) {
    t.remove_prefix(t.find("://") + 3);
    size_t slash = t.find_first_of("/?");
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    if (!t.empty() && t.front() == '?') return false;
  }
  if (t.empty() || t.front() != '/') return false;
  size_t q = t.find('?');
  if (q != std::string_view::npos) {
    *query = std::string(t.substr(q + 1));
    t = t.substr(0, q);
  } else {
    query->clear();
  }
  return DecodePath(t, path);
}

// What the server needs of every connection, plain or TLS.
// The longest a handler waits for its connection's strand to answer an
// Exchange call.
constexpr auto kExchangeWait = std::chrono::seconds(5);

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void Start() = 0;
  // On the strand: closes the connection unless a request is in progress.
  virtual void CloseIfIdle() = 0;
  virtual void Close() = 0;
  virtual const asio::strand<asio::io_context::executor_type>& strand() const = 0;
};

}  // namespace

struct TLSContext {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
};

Result<std::shared_ptr<TLSContext>> LoadTLS(const std::string& cert_file, const std::string& key_file) {
  auto tls = std::make_shared<TLSContext>();
  boost::system::error_code ec;
  SSL_CTX_set_min_proto_version(tls->ctx.native_handle(), TLS1_2_VERSION);
  tls->ctx.set_options(
      asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3,
      ec);
  if (!ec) tls->ctx.use_certificate_chain_file(cert_file, ec);
  if (!ec) tls->ctx.use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) return Error::New(ec.message());
  return tls;
}

namespace {
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : opts(std::move(o)),
        ioc(std::max(1, opts.network_threads)),
        acceptor(ioc),
        accept_strand(asio::make_strand(ioc)),
        pool(opts.workers) {
    if (!opts.log) opts.log = std::make_shared<Logger>();
    share = opts.share ? opts.share : NewEdgeShare();
    auto [ctx, cancel] = opts.base.WithCancel();
    base = ctx;
    cancel_base = cancel;
  }

  void Accept();
  // Runs the io_context on a network thread until it stops. An exception
  // from a completion handler (its connection is gone with the handler) is
  // logged and the thread runs on.
  void RunNetwork();
  // Counts a new connection from client; false when the client is at its cap.
  bool Admit(const std::string& client);
  // Counts bytes against client's share of pool until the result goes;
  // null when that would pass either bound (per_client 0: none).
  std::shared_ptr<void> Reserve(BytePool& pool, const std::string& client, uint64_t bytes, uint64_t per_client,
                                uint64_t total);
  // On a worker: whether the head comes from signed-in staff.
  bool SignedIn(Request& head) const {
    if (!opts.signed_in) return false;
    try {
      return opts.signed_in(head);
    } catch (...) {
      return false;
    }
  }
  // The client a body counts against: what body_client names, else the
  // connection's address.
  std::string ClientOf(const Request& head, const std::string& address) const {
    std::string c = opts.body_client ? opts.body_client(head) : std::string();
    return c.empty() ? address : c;
  }
  std::string BodyDir() const;
  void FinishServe(Error err) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (serve_done) return;
      serve_done = true;
      serve_err = std::move(err);
    }
    cv.notify_all();
  }
  // Calls fn on the strand of every live session.
  void EachSession(const std::function<void(const std::shared_ptr<SessionBase>&)>& fn);
  void Stop();

  ServerOptions opts;
  Ctx base;
  Canceller cancel_base;

  // Declared before the io_context: sessions destroyed while it shuts down
  // still remove themselves from this table.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::shared_ptr<EdgeShare> share;  // connections and bodies, counted with the other listeners
  bool serving = false;
  bool serve_done = false;
  bool stopped = false;
  Error serve_err;
  std::atomic<bool> shutting_down{false};

  // Before the io_context: sessions destroyed with it hand their files to
  // the writers.
  Writers writers{opts.writer_threads};
  asio::io_context ioc;
  tcp::acceptor acceptor;
  // Every use of the acceptor (accepting, re-arming, closing at shutdown)
  // runs here, as the acceptor is not safe to use from two threads at once.
  asio::strand<asio::io_context::executor_type> accept_strand;
  tcp::endpoint local;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> net;
  WorkerPool pool;
};

// A connection's place in the per-client count, given back when the last
// holder lets go: the session, or the live socket an upgrade hands it to.
struct ClientPlace {
  ClientPlace(std::shared_ptr<EdgeShare> share, std::string client)
      : share(std::move(share)), client(std::move(client)) {}
  ~ClientPlace() {
    std::lock_guard<std::mutex> lock(share->mu);
    auto it = share->per_client.find(client);
    if (it != share->per_client.end() && --it->second <= 0) share->per_client.erase(it);
  }
  ClientPlace(const ClientPlace&) = delete;
  ClientPlace& operator=(const ClientPlace&) = delete;
  std::shared_ptr<EdgeShare> share;
  std::string client;
};

// One connection, served one request at a time on its own strand. Stream
// is beast::tcp_stream, or TlsStream on a TLS listener (the handshake comes
// first, within the header time-out).
template <class Stream>
class EdgeSession : public SessionBase {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  EdgeSession(Server::Impl* srv, Stream stream, std::string client)
      : srv_(srv),
        strand_(asio::make_strand(srv->ioc)),
        stream_(std::move(stream)),
        timer_(strand_),
        client_(std::move(client)),
        place_(std::make_shared<ClientPlace>(srv->share, client_)) {
    boost::system::error_code ec;
    auto ep = Lowest().socket().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
  }

  ~EdgeSession() {
    {
      std::lock_guard<std::mutex> lock(srv_->mu);
      srv_->sessions.erase(this);
    }
    place_.reset();
    srv_->cv.notify_all();
  }

  void Start() override {
    asio::dispatch(strand_, [self = Self()] {
      if constexpr (kTLS) {
        self->Lowest().expires_after(self->srv_->opts.read_header_timeout);
        self->stream_.async_handshake(asio::ssl::stream_base::server,
                                      [self](const boost::system::error_code& ec) {
                                        if (ec) return self->Close();
                                        self->ReadNext();
                                      });
      } else {
        self->ReadNext();
      }
    });
  }

  void CloseIfIdle() override {
    if (!busy_) Close();
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    boost::system::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().socket().close(ec);
  }

  const asio::strand<asio::io_context::executor_type>& strand() const override { return strand_; }

  // On the strand: a deadline registered by the handler's Exchange.
  void ArmDeadline(uint64_t seq, Ctx::Clock::time_point deadline, Response fallback) {
    if (seq != seq_ || replied_ || closed_) return;
    deadline_ = deadline;
    fallback_ = fallback;
    timer_.expires_at(deadline);
    timer_.async_wait(
        [self = Self(), seq, fb = std::move(fallback)](const boost::system::error_code& ec) mutable {
          if (ec || seq != self->seq_ || self->replied_ || self->closed_) return;
          self->replied_ = true;
          self->Write(std::move(fb));
        });
  }

 private:
  class ExchangeImpl : public Exchange {
   public:
    ExchangeImpl(std::weak_ptr<EdgeSession<Stream>> s, uint64_t seq) : s_(std::move(s)), seq_(seq) {}
    void ReplyAtDeadline(Ctx::Clock::time_point deadline, Response fallback) override {
      auto s = s_.lock();
      if (!s) return;
      asio::post(s->strand(), [s, seq = seq_, deadline, fb = std::move(fallback)]() mutable {
        s->ArmDeadline(seq, deadline, std::move(fb));
      });
    }
    bool Waiting() override {
      auto s = s_.lock();
      if (!s) return false;
      auto answer = std::make_shared<std::promise<bool>>();
      std::future<bool> got = answer->get_future();
      asio::post(s->strand(), [s, seq = seq_, answer] { answer->set_value(s->Awaited(seq)); });
      // A strand that does not run (the server stopping) counts as gone.
      return got.wait_for(kExchangeWait) == std::future_status::ready && got.get();
    }
    bool Deliver(Response res) override {
      auto s = s_.lock();
      if (!s) return false;
      auto answer = std::make_shared<std::promise<bool>>();
      std::future<bool> got = answer->get_future();
      asio::post(s->strand(), [s, seq = seq_, answer, res = std::move(res)]() mutable {
        if (!s->Awaited(seq)) return answer->set_value(false);
        s->replied_ = true;
        s->timer_.cancel();
        s->Write(std::move(res), [answer](bool written) { answer->set_value(written); });
      });
      return got.wait_for(kExchangeWait) == std::future_status::ready && got.get();
    }

   private:
    std::weak_ptr<EdgeSession<Stream>> s_;
    uint64_t seq_;
  };

  // On the strand: the client of request seq still waits for its answer
  // (see Exchange::Waiting). The client's side is looked at without reading
  // from it: a peer that closed or reset the connection shows as hang-up
  // even with bytes still unread before it.
  bool Awaited(uint64_t seq) {
    if (seq != seq_ || replied_ || closed_) return false;
    pollfd p{};
    p.fd = Lowest().socket().native_handle();
    p.events = POLLIN | POLLRDHUP;
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
  }

  void ReadNext() {
    if (closed_) return;
    large_.reset();
    if (srv_->shutting_down) return Close();
    ++seq_;
    replied_ = true;
    deadline_.reset();
    fallback_.reset();
    close_after_ = false;
    linger_ = false;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (first_ || buf_.size() > 0) {
      first_ = false;
      return ReadHeader();
    }
    // Waiting for the next request on a kept-alive connection.
    Lowest().expires_after(srv_->opts.idle_timeout);
    stream_.async_read_some(buf_.prepare(8192),
                            [self = Self()](const boost::system::error_code& ec, size_t n) {
                              if (ec) return self->Close();
                              self->buf_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    Lowest().expires_after(srv_->opts.read_header_timeout);
    bhttp::async_read_header(
        stream_, buf_, *parser_,
        [self = Self()](const boost::system::error_code& ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(const boost::system::error_code& ec) {
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::eof ||
          ec == asio::error::connection_reset || closed_) {
        return Close();
      }
      if (ec == bhttp::error::header_limit) return Refuse(431, "Request Header Fields Too Large");
      return Refuse(400, "Bad Request");
    }
    busy_ = true;
    Lowest().expires_never();
    const auto& h = parser_->get();
    Request req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    if (req.method.empty() || !SplitTarget(req.method, req.target, &req.path, &req.raw_query)) {
      return Refuse(400, "Bad Request");
    }
    for (const auto& f : h) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.remote_addr = remote_;
    req.version = static_cast<int>(h.version());
    req.tls = kTLS;
    head_ = req.method == "HEAD";
    version_ = h.version();
    keep_alive_ = h.keep_alive();
    pending_ = std::move(req);

    if (parser_->is_done()) return Dispatch();
    limit_ =
        srv_->opts.body_limit ? srv_->opts.body_limit(pending_->method, pending_->path) : kDefaultBodyLimit;
    expect_continue_ =
        text::EqualFoldASCII(text::TrimSpaceView(pending_->headers.Get("Expect")), "100-continue");
    auto cl = parser_->content_length();
    // Past the limit the body is only drained, and only so far.
    drain_ = expect_continue_ ? 0 : kDrainLimit;
    if (cl && *cl > limit_ && *cl - limit_ > drain_) return TooLarge();
    expected_ = cl ? *cl : 0;
    const uint64_t bytes = cl ? std::min<uint64_t>(*cl, limit_) : limit_;
    if (limit_ > srv_->opts.memory_body_limit) return AdmitLarge(bytes);
    auto hold = std::make_shared<MemoryHold>(srv_->share, srv_->opts.body_memory_total);
    if (hold->Take(bytes)) return StartBody(EdgeBody::Mode::kMemory, std::move(hold), bytes);
    SpillSmall(bytes);
  }

  // A small body that memory has no room for: it goes to a file, counted
  // in the pool of its kind (signed in or not, asked on a worker).
  void SpillSmall(uint64_t bytes) {
    Request head = *pending_;
    head.ctx = srv_->base;
    srv_->pool.Post([self = Self(), seq = seq_, bytes, head = std::move(head)]() mutable {
      const bool staff = self->srv_->SignedIn(head);
      const bool low = !staff && self->srv_->opts.reserve && self->srv_->opts.reserve->Below(bytes);
      std::string client = self->srv_->ClientOf(head, self->client_);
      asio::post(self->strand_, [self, seq, bytes, staff, low, client = std::move(client)] {
        if (seq != self->seq_ || self->closed_) return;
        if (low) return self->RefuseBody(self->srv_->opts.disk_full_text, "refused a body: the disk is under its reserve", bytes);
        auto place = self->srv_->Reserve(self->srv_->share->spilled[staff ? 1 : 0], client, bytes,
                                         self->srv_->opts.spill_bytes_per_client,
                                         self->srv_->opts.spill_bytes_total);
        if (!place) return self->RefuseBody(kBusyText, "refused a body: too many are waiting in files", bytes);
        self->StartBody(EdgeBody::Mode::kFile, nullptr, bytes, std::move(place));
      });
    });
  }

  // Answers a body never read with a JSON refusal, then closes.
  void RefuseBody(const char* text, const char* log, uint64_t bytes) {
    srv_->opts.log->Warn(log, {{"path", pending_->path}, {"bytes", static_cast<int64_t>(bytes)}});
    close_after_ = true;
    linger_ = true;
    Write(Refusal(text));
  }

  // A large body: the head is put to the server's admit on a worker before
  // any of the body is read.
  void AdmitLarge(uint64_t bytes) {
    Request head = *pending_;
    head.ctx = srv_->base;
    srv_->pool.Post([self = Self(), seq = seq_, bytes, head = std::move(head)]() mutable {
      Response res;
      bool go = true, abort = false, low = false;
      if (self->srv_->opts.admit) {
        try {
          go = self->srv_->opts.admit(head, res);
        } catch (const AbortConnection&) {
          go = false;
          abort = true;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "http: admitting %s %s failed: %s\n", head.method.c_str(), head.path.c_str(),
                       e.what());
          go = false;
          res = Response();
          res.status = 500;
        }
      }
      if (go && !abort && self->srv_->opts.reserve) {
        low = !self->srv_->SignedIn(head) && self->srv_->opts.reserve->Below(bytes);
      }
      std::string client = self->srv_->ClientOf(head, self->client_);
      asio::post(self->strand_,
                 [self, seq, bytes, go, abort, low, client = std::move(client), res = std::move(res)]() mutable {
                   self->OnAdmitted(seq, bytes, go, abort, low, client, std::move(res));
                 });
    });
  }

  void OnAdmitted(uint64_t seq, uint64_t bytes, bool go, bool abort, bool low, const std::string& client,
                  Response res) {
    if (seq != seq_ || closed_) return;
    if (abort) return Close();
    if (!go) {
      // Refused from the head: the body is never read.
      close_after_ = true;
      linger_ = true;
      return Write(std::move(res));
    }
    if (low) return RefuseBody(srv_->opts.disk_full_text, "refused an upload: the disk is under its reserve", bytes);
    large_ = srv_->Reserve(srv_->share->large, client, bytes, srv_->opts.large_body_bytes_per_client,
                           srv_->opts.large_body_bytes_total);
    if (!large_) return RefuseBody(kUploadsBusyText, "refused an upload: too many are arriving at once", bytes);
    StartBody(EdgeBody::Mode::kLarge, std::make_shared<MemoryHold>(srv_->share, srv_->opts.body_memory_total),
              0, large_);
  }

  // Reads the body, kept as mode says (see EdgeBody).
  void StartBody(EdgeBody::Mode mode, std::shared_ptr<MemoryHold> hold, uint64_t reserved,
                 std::shared_ptr<void> place = nullptr) {
    auto& body = parser_->get().body();
    body.cap = limit_;
    body.expected = expected_;
    body.mode = mode;
    body.hold = std::move(hold);
    body.reserved = static_cast<size_t>(reserved);
    body.writers = &srv_->writers;
    body.spill_dir = srv_->BodyDir();
    body.place = std::move(place);
    body.form = FormScanner::For(pending_->headers);
    if (mode == EdgeBody::Mode::kLarge) body.memory_max = srv_->opts.memory_body_limit;
    if (mode == EdgeBody::Mode::kFile) body.spill = std::make_shared<Spill>(srv_->writers, body.spill_dir, body.place);
    parser_->body_limit(limit_ > std::numeric_limits<uint64_t>::max() - drain_ ? limit_ : limit_ + drain_);
    if (expect_continue_) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = Self()](const boost::system::error_code& ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    body_start_ = Ctx::Clock::now();
    ReadMoreBody();
  }

  void ReadMoreBody() {
    auto& body = parser_->get().body();
    if (parser_->is_done()) {
      Lowest().expires_never();
      if (body.over()) return TooLarge();
      if (body.spill) {
        // Written and mapped on a writer; answered once it is.
        body.spill->Finish([self = Self(), seq = seq_](Error e) {
          asio::post(self->strand_, [self, seq, e = std::move(e)] { self->OnWritten(seq, e); });
        });
        return;
      }
      pending_->body = std::move(body.data);
      return Dispatch();
    }
    if (body.spill && body.spill->ShouldWait()) {
      // The writers are behind: nothing more is read until they catch up.
      Lowest().expires_never();
      body.spill->WhenWritten([self = Self(), seq = seq_] {
        asio::post(self->strand_, [self, seq] {
          if (seq == self->seq_ && !self->closed_) self->ReadMoreBody();
        });
      });
      return;
    }
    const auto rate = std::max<size_t>(1, srv_->opts.min_body_rate);
    Lowest().expires_at(
        std::min(body_start_ + srv_->opts.read_body_timeout + std::chrono::seconds(body.received / rate),
                 body_start_ + srv_->opts.max_body_time));
    bhttp::async_read_some(stream_, buf_, *parser_,
                           [self = Self()](const boost::system::error_code& ec, size_t) {
                             if (ec == bhttp::error::body_limit) return self->TooLarge();
                             if (ec && self->parser_->get().body().form_error) return self->FormUnreadable();
                             if (ec && self->parser_->get().body().failed) {
                               return self->KeepFailed(self->parser_->get().body().failed);
                             }
                             if (ec && Unreadable(ec) && !self->closed_) {
                               return self->Refuse(400, "Bad Request");
                             }
                             if (ec) return self->Close();
                             self->ReadMoreBody();
                           });
  }

  void OnWritten(uint64_t seq, const Error& e) {
    if (seq != seq_ || closed_) return;
    auto& body = parser_->get().body();
    if (e) return KeepFailed(e);
    pending_->body_file = body.spill->Take();
    body.spill.reset();
    Dispatch();
  }

  // A body's file could not be written or read back.
  void KeepFailed(const Error& e) {
    srv_->opts.log->Error("an upload could not be kept", {{"error", e}});
    busy_ = true;
    Lowest().expires_never();
    close_after_ = true;
    keep_alive_ = false;
    head_ = false;
    replied_ = true;
    Write(Refusal(e.Is(ErrDiskFull) ? srv_->opts.disk_full_text : kBusyText));
  }

  // A multipart form passed a limit as it arrived: the handler answers in
  // its own words, and the rest of the body is never kept.
  void FormUnreadable() {
    Lowest().expires_never();
    pending_->body.clear();
    pending_->form_unreadable = parser_->get().body().form_error.message();
    close_after_ = true;
    linger_ = true;
    Dispatch();
  }

  void TooLarge() {
    Lowest().expires_never();
    pending_->body.clear();
    pending_->body_too_large = true;
    close_after_ = true;
    Dispatch();
  }

  void Dispatch() {
    replied_ = false;
    const uint64_t seq = seq_;
    Request req = std::move(*pending_);
    pending_.reset();
    req.ctx = srv_->base;
    req.exchange = std::make_shared<ExchangeImpl>(std::weak_ptr<EdgeSession>(Self()), seq);
    srv_->pool.Post([self = Self(), seq, req = std::move(req)]() mutable {
      Response res;
      bool abort = false;
      try {
        self->srv_->opts.handler(req, res);
      } catch (const AbortConnection&) {
        abort = true;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: handler failed on %s %s: %s\n", req.method.c_str(), req.path.c_str(),
                     e.what());
        res = Response();
        res.status = 500;
      } catch (...) {
        std::fprintf(stderr, "http: handler failed on %s %s\n", req.method.c_str(), req.path.c_str());
        res = Response();
        res.status = 500;
      }
      req.exchange.reset();
      asio::post(self->strand_, [self, seq, abort, res = std::move(res)]() mutable {
        self->OnHandled(seq, std::move(res), abort);
      });
    });
  }

  void OnHandled(uint64_t seq, Response res, bool abort) {
    if (seq != seq_ || replied_ || closed_) return;
    replied_ = true;
    timer_.cancel();
    if (abort) return Close();
    if (deadline_ && Ctx::Clock::now() >= *deadline_) {
      // Answered after the deadline: the time-out's reply stands.
      res = std::move(*fallback_);
    }
    if (res.upgrade) {
      // The connection leaves HTTP: whoever accepted the upgrade owns it.
      closed_ = true;
      auto raw = std::make_unique<RawConnection>(
          std::move(stream_), std::move(buf_), bhttp::request<bhttp::string_body>(parser_->release().base()));
      // The socket goes on counting against its client's cap.
      raw->place = std::move(place_);
      res.upgrade(std::move(raw));
      return;
    }
    Write(std::move(res));
  }

  // Writes res; written, when given, is told whether all of it went out.
  void Write(Response res, std::function<void(bool)> written = nullptr) {
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
    msg->version(version_);
    try {
      msg->result(static_cast<unsigned>(res.status));
      for (const auto& [name, value] : res.headers) msg->insert(name, value);
    } catch (const std::exception& e) {
      // A header the wire form cannot carry (over 64 KiB, a bad status):
      // nothing sensible can be sent.
      srv_->opts.log->Error("a reply could not be written", {{"error", e.what()}, {"status", res.status}});
      if (written) written(false);
      return Close();
    }
    const bool close = close_after_ || !keep_alive_ || srv_->shutting_down;
    const size_t length = res.body.size();
    if (!head_) msg->body() = std::move(res.body);
    const bool bodiless = res.status / 100 == 1 || res.status == 204 || res.status == 304;
    if (!bodiless) msg->content_length(length);
    msg->keep_alive(!close);
    bhttp::async_write(stream_, *msg,
                       [self = Self(), msg, close, written = std::move(written)](
                           const boost::system::error_code& ec, size_t) {
                         if (written) written(!ec);
                         if (ec) return self->Close();
                         if (close) {
                           boost::system::error_code ignored;
                           self->Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
                           if (self->linger_) return self->Linger(0);
                           return self->Close();
                         }
                         self->busy_ = false;
                         self->ReadNext();
                       });
  }

  // After refusing a body that was never read: what the client still sends
  // is read and thrown away for a moment (up to kDrainLimit bytes), so that
  // closing does not reset the connection before the client has read the
  // refusal.
  void Linger(uint64_t thrown) {
    if (closed_) return;
    if (thrown == 0) Lowest().expires_after(std::chrono::seconds(2));
    if (thrown >= kDrainLimit) return Close();
    auto scratch = std::make_shared<std::array<char, 16384>>();
    Lowest().async_read_some(asio::buffer(*scratch),
                             [self = Self(), scratch, thrown](const boost::system::error_code& ec, size_t n) {
                               if (ec) return self->Close();
                               self->Linger(thrown + n);
                             });
  }

  // A request the edge cannot read: answered as plain text, then closed.
  void Refuse(int status, const char* reason) {
    busy_ = true;
    Lowest().expires_never();
    close_after_ = true;
    keep_alive_ = false;
    head_ = false;
    version_ = 11;
    replied_ = true;
    Response res;
    res.status = status;
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = std::to_string(status) + " " + reason;
    Write(std::move(res));
  }

  std::shared_ptr<EdgeSession> Self() { return std::static_pointer_cast<EdgeSession>(shared_from_this()); }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  Server::Impl* srv_;
  asio::strand<asio::io_context::executor_type> strand_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<EdgeBody>> parser_;
  std::optional<Request> pending_;
  std::optional<Ctx::Clock::time_point> deadline_;  // a time-out armed for this request
  std::optional<Response> fallback_;
  std::string remote_;
  std::string client_;  // the address counted against the per-client cap
  std::shared_ptr<ClientPlace> place_;
  Ctx::Clock::time_point body_start_;
  size_t limit_ = 0;    // the body limit of the request being read
  uint64_t expected_ = 0;  // its announced length, 0 when none
  uint64_t drain_ = 0;  // read past limit_ before answering 413
  bool expect_continue_ = false;
  std::shared_ptr<void> large_;  // the large body's place among those arriving
  uint64_t seq_ = 0;
  bool first_ = true;
  bool busy_ = false;
  bool closed_ = false;
  bool replied_ = true;
  bool close_after_ = false;
  bool linger_ = false;  // read a while before closing (see Linger)
  bool keep_alive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
};

void Server::Impl::Accept() {
  acceptor.async_accept(
      asio::make_strand(ioc),
      asio::bind_executor(accept_strand, [this](const boost::system::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || shutting_down) {
          boost::system::error_code ignored;
          socket.close(ignored);
          return FinishServe(Error());
        }
        if (ec) {
          if (IsTemporaryAcceptError(ec)) {
            auto t = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
            t->async_wait(asio::bind_executor(accept_strand,
                                              [this, t](const boost::system::error_code&) { Accept(); }));
            return;
          }
          return FinishServe(Error::Wrap(Error::New(ec.message()), "accepting connections"));
        }
        std::string client = ClientKey(socket);
        if (!Admit(client)) {
          boost::system::error_code ignored;
          socket.close(ignored);
          return Accept();
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::shared_ptr<SessionBase> s;
        if (opts.tls) {
          s = std::make_shared<EdgeSession<TlsStream>>(
              this, TlsStream(beast::tcp_stream(std::move(socket)), opts.tls->ctx), std::move(client));
        } else {
          s = std::make_shared<EdgeSession<beast::tcp_stream>>(this, beast::tcp_stream(std::move(socket)),
                                                               std::move(client));
        }
        {
          std::lock_guard<std::mutex> lock(mu);
          sessions.emplace(s.get(), s);
        }
        s->Start();
        Accept();
      }));
}

void Server::Impl::RunNetwork() {
  while (true) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      opts.log->Error("a connection failed on a network thread", {{"error", e.what()}});
    } catch (...) {
      opts.log->Error("a connection failed on a network thread", {{"error", "unknown exception"}});
    }
  }
}

bool Server::Impl::Admit(const std::string& client) {
  std::lock_guard<std::mutex> lock(share->mu);
  int& n = share->per_client[client];
  if (opts.max_conns_per_client > 0 && n >= opts.max_conns_per_client) {
    if (n == 0) share->per_client.erase(client);
    return false;
  }
  ++n;
  return true;
}

std::shared_ptr<void> Server::Impl::Reserve(BytePool& pool, const std::string& client, uint64_t bytes,
                                            uint64_t per_client, uint64_t total) {
  struct Reserved {
    std::shared_ptr<EdgeShare> share;
    BytePool* pool;
    std::string client;
    uint64_t bytes;
    ~Reserved() {
      std::lock_guard<std::mutex> lock(share->mu);
      pool->total -= bytes;
      auto it = pool->per_client.find(client);
      if (it != pool->per_client.end() && (it->second -= bytes) == 0) pool->per_client.erase(it);
    }
  };
  std::lock_guard<std::mutex> lock(share->mu);
  auto it = pool.per_client.find(client);
  const uint64_t mine = it == pool.per_client.end() ? 0 : it->second;
  if (per_client > 0 && mine + bytes > per_client) return nullptr;
  if (pool.total + bytes > total) return nullptr;
  pool.total += bytes;
  pool.per_client[client] = mine + bytes;
  auto r = std::make_shared<Reserved>();
  r->share = share;
  r->pool = &pool;
  r->client = client;
  r->bytes = bytes;
  return r;
}

std::string Server::Impl::BodyDir() const {
  if (!opts.body_dir.empty()) return opts.body_dir;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

void Server::Impl::EachSession(const std::function<void(const std::shared_ptr<SessionBase>&)>& fn) {
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [p, w] : sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) asio::post(s->strand(), [s, fn] { fn(s); });
}

void Server::Impl::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stopped) return;
    stopped = true;
  }
  shutting_down = true;
  cancel_base();
  asio::post(accept_strand, [this] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
  EachSession([](const std::shared_ptr<SessionBase>& s) { s->Close(); });
  FinishServe(Error());
  work.reset();
  ioc.stop();
  for (auto& t : net) {
    if (t.joinable()) t.join();
  }
  pool.Stop();
  writers.pool.Stop();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { impl_->Stop(); }

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions opts) {
  const std::string addr = opts.addr;
  auto fail = [&](const std::string& why) { return Error::Wrap(Error::New(why), "listening on " + addr); };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port_number = 0;
  auto parsed = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || !text::IsDigits(port) || parsed.ec != std::errc() || port_number > 65535) {
    return fail("invalid port");
  }

  auto impl = std::make_unique<Impl>(std::move(opts));
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port_number));
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, static_cast<unsigned short>(port_number));
    } else {
      tcp::resolver resolver(impl->ioc);
      auto results = resolver.resolve(host, port, ec);
      if (ec || results.empty()) return fail("lookup " + host + ": " + ec.message());
      ep = results.begin()->endpoint();
    }
  }
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (ec) return fail("bind: " + ec.message());
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  impl->local = impl->acceptor.local_endpoint(ec);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::Addr() const { return EndpointText(impl_->local); }

std::string Server::Host() const { return Unmapped(impl_->local.address()).to_string(); }

int Server::Port() const { return impl_->local.port(); }

uint64_t Server::BodyBytesInMemory() const { return corv::http::BodyBytesInMemory(*impl_->share); }

Error Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.serving) return Error::New("the server is already serving");
    if (s.stopped || s.shutting_down) return Error();
    s.serving = true;
    s.work.emplace(s.ioc.get_executor());
    for (int i = 0; i < std::max(1, s.opts.network_threads); ++i) {
      s.net.emplace_back([&s] { s.RunNetwork(); });
    }
  }
  asio::post(s.accept_strand, [&s] { s.Accept(); });
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&] { return s.serve_done; });
  return s.serve_err;
}

Error Server::Shutdown(Ctx::Clock::time_point deadline) {
  Impl& s = *impl_;
  s.shutting_down = true;
  asio::post(s.accept_strand, [&s] {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
  });
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.serving) {
      s.serve_done = true;
    }
  }
  s.cv.notify_all();
  s.EachSession([](const std::shared_ptr<SessionBase>& sess) { sess->CloseIfIdle(); });
  std::unique_lock<std::mutex> lock(s.mu);
  bool drained = s.cv.wait_until(lock, deadline, [&] { return s.sessions.empty(); });
  lock.unlock();
  if (drained) return Error();
  // Close first: the closes are queued on each session's strand before any
  // reply that a cancelled handler might still hand back, so a request cut
  // off at the deadline never gets a late answer.
  s.EachSession([](const std::shared_ptr<SessionBase>& sess) { sess->Close(); });
  s.cancel_base();
  return ErrDeadlineExceeded;
}

}  // namespace corv::http
