/*
 * Runs one WebSocket per object as a set of callbacks that each hold a shared pointer to it, so
 * the object lives as long as an operation is pending. Start performs the handshake, and
 * OnAccepted then registers with the hub and sets off the read loop, the ping ticker and Pump.
 * Pump is the single place where pings and events are written, with writing_ keeping them one at a
 * time. After a successful handshake, failures and timeouts lead to Finish, which closes the
 * socket so that the pending callbacks return and let go of the object.
 */
#include "http/live_socket.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <string>
#include <utility>  // before Boost.Asio under C++20

#include "http/edge_conn.h"
#include "http/origin.h"

namespace corv::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using error_code = boost::system::error_code;

// What a browser may send us in one message; it is read and thrown away.
constexpr size_t kReadLimit = 32 * 1024;

// Next is the connection under the WebSocket: plain TCP or TLS over it.
template <class Next>
class LiveSocket : public std::enable_shared_from_this<LiveSocket<Next>> {
 public:
  LiveSocket(Next stream, std::shared_ptr<void> conn_place, LiveSocketOptions opts)
      : conn_place_(std::move(conn_place)),
        opts_(std::move(opts)),
        ws_(std::move(stream)),
        ticker_(ws_.get_executor()),
        write_deadline_(ws_.get_executor()),
        pong_deadline_(ws_.get_executor()) {}

  // Covers an object that goes without passing through Finish; Forget does nothing when the hub
  // was never joined or has already been left.
  ~LiveSocket() { Forget(); }

  // On the connection's strand.
  void Start(beast::http::request<beast::http::string_body> request) {
    // The TCP layer's own timer is switched off because the WebSocket layer keeps its own. Below,
    // only the handshake limit stays on there: idle checks are done by Tick and the pong deadline.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = opts_.write_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(kReadLimit);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(beast::http::field::server); }));
    // The callback shares ownership of the request, so it stays alive until the handshake is over.
    auto req = std::make_shared<beast::http::request<beast::http::string_body>>(std::move(request));
    ws_.async_accept(*req,
                     [self = this->shared_from_this(), req](const error_code& ec) { self->OnAccepted(ec); });
  }

 private:
  void OnAccepted(const error_code& ec) {
    // Nothing is registered or timed yet, so closing is enough. The held places are released with
    // the object when the last callback goes.
    if (ec) {
      opts_.log->Warn("could not open a live connection", {{"error", ec.message()}});
      return Close();
    }
    auto [client, unregister] = opts_.hub->Register(opts_.clinic_id, opts_.staff_id, opts_.role);
    client_ = client;
    unregister_ = unregister;
    // The queue holds only a weak pointer, so a waiting hook does not keep a finished socket
    // alive. The post moves the wake-up onto the connection's executor, where Pump may touch the
    // flags.
    std::weak_ptr<LiveSocket> weak = this->weak_from_this();
    auto ex = ws_.get_executor();
    client_->Messages().OnReady([weak, ex] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->Pump();
      });
    });
    // A plain this is enough, as the callback is stored inside ws_, a member of this object; a
    // shared pointer here would make the object own itself.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && awaiting_pong_) {
        awaiting_pong_ = false;
        pong_deadline_.cancel();
      }
    });
    Read();
    Tick();
    // Picks up events queued between Register and the OnReady hook, for which no wake-up was
    // posted.
    Pump();
  }

  void Read() {
    ws_.async_read(in_, [self = this->shared_from_this()](const error_code& ec, size_t) {
      if (ec) return self->Finish();
      self->in_.consume(self->in_.size());
      self->Read();
    });
  }

  // ctx is looked at only when the ticker fires, so with the default 30 seconds a socket can
  // outlive its ctx by about that long.
  void Tick() {
    ticker_.expires_after(opts_.ping_every);
    ticker_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      if (ec || self->done_) return;
      if (self->opts_.ctx.Done()) return self->Finish();
      self->ping_due_ = true;
      self->Pump();
      self->Tick();
    });
  }

  // Starts the next write when none is running: a due ping first, then the
  // oldest queued event.
  void Pump() {
    if (done_ || writing_ || !client_) return;
    // A ping that falls due while a pong is still awaited stays due. With the defaults the pong
    // deadline (10 s) passes before the next tick (30 s).
    if (ping_due_ && !awaiting_pong_) {
      ping_due_ = false;
      writing_ = true;
      awaiting_pong_ = true;
      pong_deadline_.expires_after(opts_.write_timeout);
      pong_deadline_.async_wait([self = this->shared_from_this()](const error_code& ec) {
        // Cancelling the timer gives an error here. The flag covers a pong that arrived when the
        // timer had already expired but this callback had not yet run.
        if (!ec && self->awaiting_pong_) self->Finish();
      });
      ws_.async_ping({}, [self = this->shared_from_this()](const error_code& ec) {
        self->writing_ = false;
        if (ec) return self->Finish();
        self->Pump();
      });
      return;
    }
    realtime::Encoded event;
    if (client_->Messages().TryPop(&event)) {
      writing_ = true;
      ws_.text(true);
      write_deadline_.expires_after(opts_.write_timeout);
      write_deadline_.async_wait([self = this->shared_from_this()](const error_code& ec) {
        if (!ec && self->writing_) self->Finish();
      });
      // The buffer only points at the event's bytes, so the callback captures event to keep them
      // until the write completes.
      ws_.async_write(asio::buffer(*event),
                      [self = this->shared_from_this(), event](const error_code& ec, size_t) {
                        self->writing_ = false;
                        self->write_deadline_.cancel();
                        if (ec) return self->Finish();
                        self->Pump();
                      });
      return;
    }
    // Reached only when nothing could be popped, so events queued before the hub closed the queue
    // are still sent.
    if (client_->Messages().closed()) Finish();
  }

  // The one way out: stop the timers, leave the hub, drop the connection.
  void Finish() {
    // Cancelled and failed operations may call this again; done_ is set before anything else so
    // that the teardown runs once.
    if (done_) return;
    done_ = true;
    ticker_.cancel();
    write_deadline_.cancel();
    pong_deadline_.cancel();
    Forget();
    Close();
    // The closed socket no longer counts, however long the object lingers.
    conn_place_.reset();
    opts_.place.reset();
  }

  // The hook is removed before leaving the hub. unregister_ is emptied before it is called, so it
  // runs at most once even when both Finish and the destructor come here.
  void Forget() {
    if (client_) client_->Messages().OnReady(nullptr);
    if (unregister_) {
      auto u = std::move(unregister_);
      unregister_ = nullptr;
      u();
    }
  }

  void Close() {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  std::shared_ptr<void> conn_place_;
  LiveSocketOptions opts_;
  // Must stay declared before the timers, which are constructed from its executor.
  websocket::stream<Next> ws_;
  asio::steady_timer ticker_;
  asio::steady_timer write_deadline_;
  asio::steady_timer pong_deadline_;
  beast::flat_buffer in_;
  std::shared_ptr<realtime::Client> client_;
  std::function<void()> unregister_;
  // These flags have no lock; they are read and changed only on the connection's strand.
  bool done_ = false;
  bool writing_ = false;
  bool ping_due_ = false;
  bool awaiting_pong_ = false;
};

}  // namespace

UpgradeFn AcceptLiveSocket(LiveSocketOptions opts) {
  if (!opts.log) opts.log = Logger::Discard();
  // The options are moved out into the socket, so this function can serve one connection only.
  return [opts = std::move(opts)](std::unique_ptr<RawConnection> raw) mutable {
    std::visit(
        [&](auto& stream) {
          using Next = std::decay_t<decltype(stream)>;
          // Start calls shared_from_this, so the object must already be owned by a shared pointer.
          // The pending handshake keeps it alive after this local goes.
          auto socket =
              std::make_shared<LiveSocket<Next>>(std::move(stream), std::move(raw->place), std::move(opts));
          socket->Start(std::move(raw->request));
        },
        raw->stream);
  };
}

bool LiveOriginAllowed(const Request& req, bool hosted, bool dev_mode, std::string* why) {
  return dev_mode || SameOrigin(req, hosted, why);
}

}  // namespace corv::http
