// The only file of the analyser area that includes Boost.Asio.
#include "analyser/listeners.h"

#include <array>
#include <boost/asio.hpp>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>  // before Boost.Asio under C++20

#include "analyser/message.h"
#include "base/text.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

namespace corv::analyser {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr char kSTX = 0x02;
constexpr char kETX = 0x03;
constexpr char kEOT = 0x04;
constexpr char kENQ = 0x05;
constexpr char kACK = 0x06;
constexpr char kVT = 0x0B;
constexpr char kNAK = 0x15;
constexpr char kETB = 0x17;
constexpr char kFS = 0x1C;

std::string EndpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Splits "host:port", "[v6]:port" or ":port".
bool SplitHostPort(std::string_view addr, std::string& host, uint16_t& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  std::string_view p = addr.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;
  }
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 65535) return false;
  host = std::string(h);
  port = uint16_t(v);
  return true;
}

// One text per host: an IPv4 address mapped into IPv6 (as a dual-stack
// socket reports an IPv4 peer) is the IPv4 address; an IPv6 zone is
// dropped.
std::string AddressKey(asio::ip::address a) {
  if (a.is_v6()) {
    asio::ip::address_v6 v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    v6.scope_id(0);
    return v6.to_string();
  }
  return a.to_string();
}

// The peer's address as one key per host.
std::string PeerKey(const tcp::socket& sock) {
  boost::system::error_code ec;
  tcp::endpoint ep = sock.remote_endpoint(ec);
  if (ec) return "";
  return AddressKey(ep.address());
}

// True when a connection can come from a: not the unspecified address
// (0.0.0.0/8, ::), the limited broadcast, a multicast group (224.0.0.0/4,
// ff00::/8), or the broadcast address of a network this computer is on
// (192.168.1.255 on 192.168.1.0/24). An x.x.x.255 elsewhere may be a host
// of a larger network, and is left.
bool OneHost(const asio::ip::address& a) {
  if (a.is_unspecified() || a.is_multicast()) return false;
  if (a.is_v6()) return true;
  const uint32_t v4 = a.to_v4().to_uint();
  if ((v4 >> 24) == 0 || v4 == 0xFFFFFFFFu) return false;
#ifndef _WIN32
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;
  bool broadcast = false;
  for (ifaddrs* i = list; i && !broadcast; i = i->ifa_next) {
    if (!(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr || i->ifa_broadaddr->sa_family != AF_INET) continue;
    const auto* b = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr);
    broadcast = ntohl(b->sin_addr.s_addr) == v4;
  }
  ::freeifaddrs(list);
  if (broadcast) return false;
#endif
  return true;
}

// NAKs in a row of one ASTM message's frames (a frame received wrong, or
// its terminator frame refused and sent again) before the message is given
// up: E1381's sender gives up after six.
constexpr int kMaxRefusals = 6;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// True when the frame f, its ETX or ETB at end, carries the right checksum:
// two hex digits of the sum of the bytes from the frame number through ETX
// or ETB, modulo 256.
bool ChecksumRight(std::string_view f, size_t end) {
  if (f.size() != end + 5) return false;
  const int hi = HexDigit(f[end + 1]), lo = HexDigit(f[end + 2]);
  if (hi < 0 || lo < 0) return false;
  unsigned sum = 0;
  for (size_t i = 1; i <= end; ++i) sum += static_cast<unsigned char>(f[i]);
  return int(sum % 256) == hi * 16 + lo;
}

}  // namespace

std::string BindHost(std::string_view http_addr) {
  std::string host;
  uint16_t port = 0;
  if (!SplitHostPort(http_addr, host, port)) return "";
  if (host == "localhost") return host;
  boost::system::error_code ec;
  asio::ip::address a = asio::ip::make_address(host, ec);
  if (ec || !a.is_loopback()) return "";
  return host;
}

std::optional<std::string> SourceAddress(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // The parser reads a C string: a NUL would end the address early and
  // leave what follows it unread.
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  boost::system::error_code ec;
  asio::ip::address a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  const std::string key = AddressKey(a);
  a = asio::ip::make_address(key, ec);  // an IPv4 address mapped into IPv6 as IPv4
  if (ec || !OneHost(a)) return std::nullopt;
  return key;
}

using Steady = asio::steady_timer::clock_type;

struct Entry {
  std::shared_ptr<tcp::acceptor> ln;  // null when binding failed
  analyser::Status status;            // guarded by Impl::mu
  std::string source;                 // the only address accepted; empty: any
  Admit admit;                        // asked at each ASTM ENQ; null: every one is admitted

  // Network thread only: refused addresses, until when a refusal of each
  // is not logged again.
  std::unordered_map<std::string, Steady::time_point> refusals_logged;

  // True when a refusal of peer is to be logged now: once an hour per
  // address, and, past the bound on addresses remembered, not at all until
  // some are forgotten.
  bool LogRefusal(const std::string& peer) {
    constexpr size_t kMax = 4096;
    const auto now = Steady::now();
    auto it = refusals_logged.find(peer);
    if (it != refusals_logged.end() && it->second > now) return false;
    if (it == refusals_logged.end() && refusals_logged.size() >= kMax) {
      std::erase_if(refusals_logged, [&](const auto& kv) { return kv.second <= now; });
      if (refusals_logged.size() >= kMax) return false;
    }
    refusals_logged[peer] = now + std::chrono::hours(1);
    return true;
  }

  // Network thread only: source addresses whose messages in progress are
  // not spared, until when.
  std::unordered_map<std::string, Steady::time_point> distrusted;

  bool Distrusted(const std::string& peer) const {
    auto it = distrusted.find(peer);
    return it != distrusted.end() && it->second > Steady::now();
  }
  void Distrust(const std::string& peer, std::chrono::milliseconds for_how_long) {
    constexpr size_t kMax = 4096;
    if (distrusted.size() >= kMax) {
      const auto now = Steady::now();
      std::erase_if(distrusted, [&](const auto& kv) { return kv.second <= now; });
      // Past the bound still (addresses without end): forgetting one only
      // spares its messages again.
      while (distrusted.size() >= kMax) distrusted.erase(distrusted.begin());
    }
    distrusted[peer] = Steady::now() + for_how_long;
  }
};

class Conn;

struct Listeners::Impl {
  Impl(std::shared_ptr<Logger> l, ListenerOptions o, const Clock& c)
      : log(l ? std::move(l) : Logger::Discard()),
        opts(std::move(o)),
        clock(c),
        work(asio::make_work_guard(io)),
        pool(size_t(std::max(1, opts.delivery_threads))) {
    io_thread = std::thread([this] { io.run(); });
  }

  // Runs fn on the network thread and waits for it.
  template <class Fn>
  void OnNetwork(Fn fn) {
    if (io.get_executor().running_in_this_thread()) {
      fn();
      return;
    }
    std::promise<void> done;
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  void Accept(int64_t id, std::shared_ptr<Entry> entry, bool hl7, Handler handler);
  bool MakeRoom(int64_t id, const std::shared_ptr<Entry>& entry, const std::string& peer);
  void CloseAcceptor(const std::shared_ptr<Entry>& e) {
    if (!e || !e->ln) return;
    OnNetwork([&] {
      boost::system::error_code ignored;
      e->ln->close(ignored);
    });
  }

  std::shared_ptr<Logger> log;
  ListenerOptions opts;
  const Clock& clock;

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::thread_pool pool;  // deliveries
  std::thread io_thread;

  std::mutex op_mu;  // serialises Start and Stop
  mutable std::mutex mu;
  std::map<int64_t, std::shared_ptr<Entry>> by_id;
  std::unordered_set<Conn*> conns;  // network thread only
};

// One accepted connection. Everything but the handler runs on the network
// thread; the connection goes step by step: write what is owed, deliver a
// finished message, scan the bytes read, read more.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Listeners::Impl& set, int64_t id, std::shared_ptr<Entry> entry, tcp::socket sock, std::string peer,
       bool hl7, Handler handler)
      : set_(set),
        id_(id),
        entry_(std::move(entry)),
        sock_(std::move(sock)),
        timer_(set.io),
        first_timer_(set.io),
        frame_timer_(set.io),
        peer_(std::move(peer)),
        hl7_(hl7),
        handler_(std::move(handler)),
        accepted_(Steady::now()),
        last_advance_(accepted_) {}

  void Begin() {
    set_.conns.insert(this);
    if (set_.opts.first_message.count() > 0) {
      first_timer_.expires_after(set_.opts.first_message);
      first_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->closed_ || self->started_) return;
        self->Warn("nothing that starts a message came within " + Seconds(self->set_.opts.first_message));
        self->Close();
      });
    }
    Step();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    first_timer_.cancel();
    frame_timer_.cancel();
    sock_.close(ignored);
    set_.conns.erase(this);
  }

  const std::shared_ptr<Entry>& entry() const { return entry_; }
  int64_t id() const { return id_; }
  const std::string& peer() const { return peer_; }
  // Not to be closed for a newcomer: its message is being handled, or is in
  // progress from an address not distrusted.
  bool spared() const { return delivering_ || (in_message_ && !entry_->Distrusted(peer_)); }
  // Orders connections by how long they have been without delivered
  // matched results, longest first: those that have delivered none (the earliest
  // accepted first), then those whose last results are the oldest.
  bool LongerWithoutResultThan(const Conn& o) const {
    if (last_result_.has_value() != o.last_result_.has_value()) return !last_result_;
    if (last_result_ && *last_result_ != *o.last_result_) return *last_result_ < *o.last_result_;
    return accepted_ < o.accepted_;
  }

 private:
  static std::string Seconds(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
  }

  void Warn(const std::string& why) {
    set_.log->Warn("closing an analyser connection", {{"analyser", id_}, {"peer", peer_}, {"error", why}});
  }

  void Step() {
    while (!closed_) {
      if (!out_.empty()) return Write();
      if (!deliveries_.empty()) return Deliver();
      if (rpos_ == rlen_) return Read();
      Scan();
    }
  }

  // Reads bytes until the buffer is used up or a message is finished. Only
  // bytes that start, carry or end a message keep the connection from its
  // idle time.
  void Scan() {
    bool advanced = false;
    std::optional<bool> admitted;  // asked once for the bytes at hand
    while (rpos_ < rlen_ && deliveries_.empty() && !closed_) {
      const char b = rbuf_[rpos_++];
      if (hl7_ ? HL7Byte(b) : ASTMByte(b, admitted)) advanced = true;
    }
    if (advanced) last_advance_ = Steady::now();
  }

  // One byte of an HL7 connection; true when it advances a message.
  bool HL7Byte(char b) {
    if (!in_message_) {
      // Outside a block only its start counts.
      if (b != kVT) return false;
      StartMessage();
      msg_.clear();
      segment_bytes_ = 0;
      return true;
    }
    if (b == kFS) {
      // Each message of the block is delivered and answered on its own.
      for (std::string_view m : HL7Messages(msg_)) deliveries_.emplace_back(m);
      Finished();
      return true;
    }
    // Any other byte, a VT among them, is the block's content.
    Append(b);
    // A segment ends, or a long one has brought another 4 KiB.
    if (b == '\r' || ++segment_bytes_ >= 4096) {
      segment_bytes_ = 0;
      FrameCame();
    }
    return true;
  }

  // One byte of an ASTM connection; true when it advances a message.
  bool ASTMByte(char b, std::optional<bool>& admitted) {
    if (phase_ != Phase::kOutside) {
      if (b != kSTX && b != kENQ && b != kEOT) {
        AppendFrame(b);
        if (closed_) return false;
        if (phase_ == Phase::kText && (b == kETX || b == kETB)) {
          phase_ = Phase::kTrailer;
          frame_end_ = frame_.size() - 1;
        } else if (phase_ == Phase::kTrailer && b == '\n') {
          phase_ = Phase::kOutside;
          FrameEnded();
          frame_.clear();
        }
        return in_message_;
      }
      // A frame cut short by the start of another, or by the sender's
      // ENQ or EOT: left unanswered, and the byte read for itself.
      phase_ = Phase::kOutside;
      frame_.clear();
    }
    switch (b) {
      case kSTX:
        // A frame; frames without ENQ are read too.
        if (!given_up_) StartMessage();
        phase_ = Phase::kText;
        frame_.assign(1, kSTX);
        return in_message_;
      case kENQ:
        started_ = true;
        // The sender starts afresh: what it sent before, a message held
        // for its terminator to come again or given up, is its own to send
        // again.
        Forget();
        if (!admitted) admitted = !entry_->admit || entry_->admit(peer_);
        if (!*admitted) {
          // Not now: the sender waits and asks again.
          if (in_message_) EndMessage();
          out_ += kNAK;
          return true;
        }
        StartMessage();
        out_ += kACK;
        return true;
      case kEOT:
        if (given_up_) Forget();
        if (!in_message_) return false;  // a stray EOT starts nothing
        if (!held_ && (!records_.empty() || !partial_.empty())) {
          NotFiled("the transmission ended before the message's terminator record");
        }
        // A refused message the sender gives up is its own to send again;
        // an unfinished one is never filed in part; an empty transmission
        // brought nothing.
        if (!held_) Distrust();
        EndMessage();
        Forget();
        return true;
      default: return false;  // outside a frame bytes carry nothing
    }
  }

  // A frame has ended at its LF (frame_ holds it from its STX): a whole one
  // with the right checksum is taken and ACKed, or, when it completes a
  // terminator record, ends the message, which is delivered and the frame
  // answered once the handler has returned. Anything else is NAKed for the
  // sender to send again, and is not taken.
  void FrameEnded() {
    if (given_up_) {
      out_ += kNAK;
      return;
    }
    const size_t n = frame_.size();
    // STX, frame number, text, ETX or ETB, two checksum characters, CR LF.
    const bool whole = n == frame_end_ + 5 && frame_[1] >= '0' && frame_[1] <= '7' && frame_end_ >= 2 &&
                       frame_[n - 2] == '\r' && ChecksumRight(frame_, frame_end_);
    FrameCame();
    if (!whole) return Nak();
    if (frame_ == last_frame_) {
      // The frame again, our ACK of it lost: it is not taken twice.
      naks_ = 0;
      out_ += kACK;
      return;
    }
    // Frames ending in ETB run on into the next; records are the joined
    // text split at CR, and a frame ending in ETX ends its record.
    const std::string_view text = std::string_view(frame_).substr(2, frame_end_ - 2);
    if (frame_[frame_end_] == kETX || text.find('\r') != std::string_view::npos) {
      // The frame ends a record, and so may end the message: what to go
      // back to if the message is refused. (The record under way is copied
      // only as it ends, so a long message costs no more than its length.)
      before_ = {records_.size(), partial_, tracker_, last_frame_};
    }
    last_frame_ = frame_;
    // The record under way holds no CR: only this frame's text is searched.
    size_t search = partial_.size();
    partial_.append(text);
    size_t ends = std::string::npos;  // the end in records_ of the last terminator taken
    size_t from = 0;
    for (size_t cr; (cr = partial_.find('\r', search)) != std::string::npos; from = search = cr + 1) {
      if (TakeRecord(std::string_view(partial_).substr(from, cr - from))) ends = records_.size();
    }
    partial_.erase(0, from);
    if (frame_[frame_end_] == kETX) {
      if (TakeRecord(partial_)) ends = records_.size();
      partial_.clear();
    }
    if (ends == std::string::npos) {
      naks_ = 0;
      out_ += kACK;
      return;
    }
    // The message ends here (with any before it in this frame); the records
    // after its terminator begin the next one.
    deliveries_.push_back(records_.substr(0, ends));
    delivered_ = ends;
    answer_frame_ = true;
    Finished();
  }

  // Keeps a record of the message; true when it is the terminator record.
  bool TakeRecord(std::string_view record) {
    record = text::TrimSpaceView(record);
    if (record.empty()) return false;
    records_.append(record);
    records_ += '\r';
    return tracker_.Next(record) == ASTMRecords::Kind::kTerminator;
  }

  // Answers a frame NAK; the sixth in a row gives the message up, as the
  // sender gives up after six.
  void Nak() {
    out_ += kNAK;
    if (++naks_ >= kMaxRefusals)
      GiveUp("six frames in a row were received wrong (a wrong checksum, or not a frame)");
  }

  // Drops the message in progress: its frames are NAKed until the sender
  // ends the transmission or starts afresh.
  void GiveUp(const std::string& why) {
    NotFiled(why);
    EndMessage();
    Forget();
    given_up_ = true;
  }

  void NotFiled(const std::string& why) {
    set_.log->Warn("an analyser message was not filed",
                   {{"analyser", id_}, {"peer", peer_}, {"error", why + "; nothing of it was filed"}});
  }

  // Drops the message in progress, held or given up: the sender sends it
  // again.
  void Forget() {
    records_.clear();
    partial_.clear();
    tracker_ = {};
    last_frame_.clear();
    held_ = false;
    given_up_ = false;
    naks_ = 0;
  }

  // A message starts: it has frame_gap for its first frame. A start inside
  // a message (ENQ again) gives it no time.
  void StartMessage() {
    started_ = true;
    if (in_message_) return;
    in_message_ = true;
    if (set_.opts.frame_gap.count() <= 0) return;
    frame_deadline_ = Steady::now() + set_.opts.frame_gap;
    WatchFrames(++message_no_);
  }

  // A frame of the message in progress came: it has frame_gap for the next.
  void FrameCame() {
    if (in_message_) frame_deadline_ = Steady::now() + set_.opts.frame_gap;
  }

  // Closes the connection once message n goes past its frame deadline; the
  // message is dropped whole. The timer is set once per message and follows
  // the deadline as frames move it on, rather than being set again for
  // every frame.
  void WatchFrames(uint64_t n) {
    frame_timer_.expires_at(frame_deadline_);
    frame_timer_.async_wait([self = shared_from_this(), n](const boost::system::error_code& ec) {
      if (ec || self->closed_ || !self->in_message_ || self->message_no_ != n) return;
      if (self->frame_deadline_ > Steady::now()) return self->WatchFrames(n);
      self->Warn("no frame of the message came within " + Seconds(self->set_.opts.frame_gap) +
                 "; nothing of it was filed");
      self->Distrust();
      self->Forget();
      // The read under way fails, and the connection ends as when its peer
      // leaves.
      boost::system::error_code ignored;
      self->sock_.cancel(ignored);
      self->sock_.shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  void EndMessage() {
    in_message_ = false;
    ++message_no_;
    frame_timer_.cancel();
  }

  void Distrust() { entry_->Distrust(peer_, set_.opts.distrust); }

  // The messages in deliveries_ are complete: hand them on.
  void Finished() {
    EndMessage();
    started_ = true;
    delivering_ = true;
    msg_.clear();
    segment_bytes_ = 0;
  }

  void Append(char b) {
    if (msg_.size() >= set_.opts.max_message) return TooLong();
    msg_ += b;
  }

  void AppendFrame(char b) {
    if (records_.size() + partial_.size() + frame_.size() >= set_.opts.max_message) return TooLong();
    frame_ += b;
  }

  void TooLong() {
    Warn("the message passed " + std::to_string(set_.opts.max_message) + " bytes without ending");
    msg_.clear();
    Forget();
    Close();
  }

  // Waits for the peer until the deadline; the read or write under way then
  // fails and the connection ends.
  void ArmTimer(Steady::time_point deadline) {
    waiting_ = true;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->closed_ || !self->waiting_) return;
      if (self->timer_.expiry() > Steady::now()) return;  // armed again
      boost::system::error_code ignored;
      self->sock_.cancel(ignored);
      self->sock_.shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  void Done() {
    waiting_ = false;
    timer_.cancel();
  }

  void Read() {
    ArmTimer(last_advance_ + set_.opts.idle);
    sock_.async_read_some(asio::buffer(rbuf_),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                            self->Done();
                            if (self->closed_) return;
                            if (ec || n == 0) return self->EndOfInput();
                            self->rpos_ = 0;
                            self->rlen_ = n;
                            self->Step();
                          });
  }

  void Write() {
    ArmTimer(Steady::now() + set_.opts.idle);
    asio::async_write(sock_, asio::buffer(out_),
                      [self = shared_from_this()](const boost::system::error_code&, size_t) {
                        // A failed write is ignored: the next read ends the connection.
                        self->Done();
                        self->out_.clear();
                        self->Step();
                      });
  }

  // The peer is gone or silent: an unfinished message is dropped whole,
  // never delivered in part.
  void EndOfInput() {
    if (in_message_ && !held_) {
      // Left in the middle of a message, with nothing to show for it.
      if (!records_.empty() || !partial_.empty())
        NotFiled("the connection ended before the message's terminator record");
      Distrust();
    }
    Forget();
    Close();
  }

  void Deliver() {
    std::string text = std::move(deliveries_.front());
    deliveries_.pop_front();
    asio::post(set_.pool, [self = shared_from_this(), text = std::move(text)]() mutable {
      {
        std::lock_guard lock(self->set_.mu);
        self->entry_->status.last_at = self->set_.clock.Now();
      }
      Outcome out;
      try {
        out = self->handler_(text, self->peer_);
      } catch (const std::exception& e) {
        self->set_.log->Error("analyser message handler failed",
                              {{"analyser", self->id_}, {"error", e.what()}});
        out = Outcome::Refused("the message could not be filed");
      }
      const Filed filed = out.filed;
      if (out.taken && filed == Filed::kMatched) {
        std::lock_guard lock(self->set_.mu);
        self->entry_->status.results_from = self->peer_;
      }
      // The acknowledgement of the very text delivered.
      std::string ack;
      if (self->hl7_) ack = out.taken ? Ack(text) : Ack(text, out.for_good ? "AE" : "AR", out.reason);
      asio::post(self->set_.io, [self, out = std::move(out), filed, ack = std::move(ack)]() mutable {
        if (self->deliveries_.empty()) self->delivering_ = false;
        self->last_advance_ = Steady::now();
        if (self->answer_frame_) {
          self->answer_frame_ = false;
          self->AnswerFrame(out);
        }
        if (filed == Filed::kMatched) {
          self->last_result_ = self->last_advance_;
          self->entry_->distrusted.erase(self->peer_);
        } else if (filed == Filed::kNothing) {
          self->Distrust();
        }
        self->out_ += ack;
        self->Step();
      });
    });
  }

  // Answers the terminator frame of a delivered ASTM message: ACK when it
  // was taken; NAK when not, the message then held without that frame for
  // it to come again, or given up when refused for good or too often.
  void AnswerFrame(const Outcome& out) {
    if (out.taken) {
      naks_ = 0;
      held_ = false;
      out_ += kACK;
      records_.erase(0, delivered_);
      // Records after the terminator in its frame begin the next message.
      if (!records_.empty() || !partial_.empty()) StartMessage();
      return;
    }
    out_ += kNAK;
    if (out.for_good || ++naks_ >= kMaxRefusals) {
      Forget();
      given_up_ = true;
      return;
    }
    records_.resize(before_.records);
    partial_ = std::move(before_.partial);
    tracker_ = before_.tracker;
    last_frame_ = std::move(before_.last_frame);
    held_ = true;
    StartMessage();
  }

  enum class Phase {
    kOutside,  // between frames
    kText,     // after a frame's STX
    kTrailer,  // after its ETX or ETB, before its LF
  };

  Listeners::Impl& set_;
  int64_t id_;
  std::shared_ptr<Entry> entry_;
  tcp::socket sock_;
  asio::steady_timer timer_;        // the idle time of a read or write
  asio::steady_timer first_timer_;  // closes a connection that starts no message
  asio::steady_timer frame_timer_;  // closes one whose message brings no frame in time
  std::string peer_;                // the source address
  bool hl7_;
  Handler handler_;
  Steady::time_point accepted_;
  Steady::time_point last_advance_;                // when a message last advanced
  std::optional<Steady::time_point> last_result_;  // when matched results were last delivered
  Steady::time_point frame_deadline_;              // when the message in progress needs its next frame
  bool started_ = false;                           // something that starts a message has come
  bool in_message_ = false;                        // a message has started and not ended
  uint64_t message_no_ = 0;                        // tells the frame timer's waits apart
  size_t segment_bytes_ = 0;                       // HL7: bytes since the last segment or 4 KiB
  bool delivering_ = false;                        // finished messages are with the handler
  // ASTM frames, records and refusals.
  Phase phase_ = Phase::kOutside;
  std::string frame_;       // the frame under way, from its STX
  size_t frame_end_ = 0;    // where in frame_ its ETX or ETB stands
  std::string records_;     // the message's records so far, each ended by CR
  std::string partial_;     // the record under way, its frame ended in ETB
  ASTMRecords tracker_;     // the message's separators; where it ends
  std::string last_frame_;  // the last frame taken, to know it when it comes again
  // The four above before the last frame that ended a record, for its NAK.
  struct {
    size_t records = 0;  // records_ is only added to until a delivery
    std::string partial;
    ASTMRecords tracker;
    std::string last_frame;
  } before_;
  size_t delivered_ = 0;       // records_ up to here are with the handler
  bool answer_frame_ = false;  // the delivery owes its terminator frame an answer
  bool held_ = false;          // a refused message waits for its terminator frame again
  bool given_up_ = false;      // a message is given up: frames NAKed until ENQ or EOT
  int naks_ = 0;               // NAKs in a row

  std::array<char, 4096> rbuf_;
  size_t rpos_ = 0, rlen_ = 0;
  std::string msg_;                     // HL7: the block under way
  std::string out_;                     // bytes owed to the peer
  std::deque<std::string> deliveries_;  // finished messages waiting for the handler
  bool waiting_ = false;                // a read or write is under way
  bool closed_ = false;
};

// Keeps the port within its limits for one more connection from peer: when
// the peer's share or the whole port is taken, the connection there longest
// without a delivered result that is not spared is closed. False (with a
// warning) when every one is spared, and the newcomer is to be refused.
bool Listeners::Impl::MakeRoom(int64_t id, const std::shared_ptr<Entry>& entry, const std::string& peer) {
  for (bool per_address : {true, false}) {
    int open = 0;
    Conn* victim = nullptr;
    for (Conn* c : conns) {
      if (c->entry() != entry || (per_address && c->peer() != peer)) continue;
      open++;
      if (c->spared()) continue;
      if (!victim || c->LongerWithoutResultThan(*victim)) victim = c;
    }
    const int limit = per_address ? opts.max_per_address : opts.max_connections;
    if (open < limit) continue;
    const std::string what = per_address ? "connections from " + peer : "connections";
    if (!victim) {
      log->Warn("analyser connection",
                {{"analyser", id},
                 {"peer", peer},
                 {"error", "more than " + std::to_string(limit) + " " + what +
                               " at once, each in the middle of a message; the new one was closed"}});
      return false;
    }
    log->Warn("closing an analyser connection",
              {{"analyser", id},
               {"peer", victim->peer()},
               {"error", "more than " + std::to_string(limit) + " " + what +
                             " at once; the one longest without delivering results made room"}});
    victim->Close();
  }
  return true;
}

void Listeners::Impl::Accept(int64_t id, std::shared_ptr<Entry> entry, bool hl7, Handler handler) {
  auto ln = entry->ln;
  ln->async_accept([this, id, entry = std::move(entry), hl7, handler = std::move(handler)](
                       const boost::system::error_code& ec, tcp::socket sock) mutable {
    if (ec == asio::error::operation_aborted || !entry->ln->is_open()) return;  // closed by Stop
    if (ec) {
      log->Warn("analyser connection", {{"analyser", id}, {"error", ec.message()}});
      return;
    }
    std::string peer = PeerKey(sock);
    if (!entry->source.empty() && peer != entry->source) {
      if (entry->LogRefusal(peer)) {
        log->Warn("analyser connection",
                  {{"analyser", id},
                   {"peer", peer},
                   {"error", "the port takes connections from " + entry->source +
                                 " only; this address is refused (logged once an hour)"}});
      }
      boost::system::error_code ignored;
      sock.close(ignored);
    } else if (MakeRoom(id, entry, peer)) {
      std::make_shared<Conn>(*this, id, entry, std::move(sock), std::move(peer), hl7, handler)->Begin();
    } else {
      boost::system::error_code ignored;
      sock.close(ignored);
    }
    Accept(id, std::move(entry), hl7, std::move(handler));
  });
}

Listeners::Listeners(std::shared_ptr<Logger> log, ListenerOptions options, const Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(log), std::move(options), clock)) {}

Listeners::~Listeners() {
  StopAll();
  impl_->OnNetwork([&] {
    std::vector<Conn*> open(impl_->conns.begin(), impl_->conns.end());
    for (Conn* c : open) c->Close();
  });
  impl_->pool.join();  // deliveries under way finish
  impl_->work.reset();
  impl_->io.stop();
  impl_->io_thread.join();
}

Error Listeners::Start(int64_t id, std::string_view address, std::string_view protocol, Handler handler,
                       std::string_view source, Admit admit) {
  std::lock_guard op_lock(impl_->op_mu);
  std::string results_from;
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->by_id.find(id); it != impl_->by_id.end())
      results_from = it->second->status.results_from;
  }
  StopEntry(id);
  if (!source.empty()) {
    // Connections from elsewhere, accepted while the port was open to any
    // address, go now.
    impl_->OnNetwork([&] {
      std::vector<Conn*> others;
      for (Conn* c : impl_->conns) {
        if (c->id() == id && c->peer() != source) others.push_back(c);
      }
      for (Conn* c : others) c->Close();
    });
  }

  // Bind before taking the lock.
  auto ln = std::make_shared<tcp::acceptor>(impl_->io);
  std::string failure;
  std::string host;
  uint16_t port = 0;
  if (!SplitHostPort(address, host, port)) {
    failure = "the address is not host:port";
  } else {
    if (host.empty()) host = impl_->opts.bind_host;
    boost::system::error_code ec;
    tcp::endpoint ep;
    if (host.empty()) {
      // Every interface, IPv6 and IPv4 together where the system has IPv6.
      ep = tcp::endpoint(tcp::v6(), port);
      ln->open(ep.protocol(), ec);
      if (ec) {
        ec.clear();
        ep = tcp::endpoint(tcp::v4(), port);
        ln->open(ep.protocol(), ec);
      } else {
        ln->set_option(asio::ip::v6_only(false), ec);
      }
    } else {
      asio::ip::address a = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
      if (ec) {
        failure = "unknown host " + host;
      } else {
        ep = tcp::endpoint(a, port);
        ln->open(ep.protocol(), ec);
      }
    }
#ifndef _WIN32
    // Lets a restarted server bind while old connections linger in
    // TIME_WAIT. (On Windows the same option would let another program take
    // a port that is in use, so it is not set there.)
    if (!ec && failure.empty()) ln->set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec && failure.empty()) ln->bind(ep, ec);
    if (!ec && failure.empty()) ln->listen(asio::socket_base::max_listen_connections, ec);
    if (ec && failure.empty()) failure = ec.message();
  }

  std::lock_guard lock(impl_->mu);
  auto entry = std::make_shared<Entry>();
  entry->source = std::string(source);
  entry->admit = std::move(admit);
  entry->status.results_from = std::move(results_from);
  if (!failure.empty()) {
    boost::system::error_code ignored;
    ln->close(ignored);
    entry->status.address = std::string(address);
    entry->status.error = failure;
    impl_->by_id[id] = std::move(entry);
    return Error::Wrap(Error::New(failure), "listening for the analyser on " + std::string(address));
  }
  boost::system::error_code ec;
  entry->ln = ln;
  entry->status.listening = true;
  entry->status.address = EndpointText(ln->local_endpoint(ec));
  impl_->by_id[id] = entry;
  asio::post(impl_->io,
             [impl = impl_.get(), id, entry, hl7 = protocol == "hl7", h = std::move(handler)]() mutable {
               impl->Accept(id, std::move(entry), hl7, std::move(h));
             });
  return {};
}

void Listeners::Stop(int64_t id) {
  std::lock_guard op_lock(impl_->op_mu);
  StopEntry(id);
}

void Listeners::StopEntry(int64_t id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->by_id.find(id);
    if (it == impl_->by_id.end()) return;
    entry = std::move(it->second);
    impl_->by_id.erase(it);
  }
  impl_->CloseAcceptor(entry);
}

void Listeners::StopAll() {
  std::vector<int64_t> ids;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [id, e] : impl_->by_id) ids.push_back(id);
  }
  for (int64_t id : ids) Stop(id);
}

std::optional<analyser::Status> Listeners::Status(int64_t id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->by_id.find(id);
  if (it == impl_->by_id.end()) return std::nullopt;
  return it->second->status;
}

}  // namespace corv::analyser
