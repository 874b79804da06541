// The TCP listeners the clinic's analysers connect to.
//
// Listeners holds one listening port per analyser (by analyser id). Each
// accepted connection is read byte by byte; the low-level handshake of its
// protocol is answered on the spot and every complete message text is handed
// to the handler given at Start:
//
//   "hl7"    MLLP blocks: a VT outside a block starts one, FS ends it;
//            bytes outside a block are dropped, and a VT inside one is
//            content. The block's text (CR after FS not included) is split
//            into its messages (HL7Messages: one per MSH segment; where a
//            VT is followed by an MSH the sender began the block again,
//            and what came before it is dropped); each is delivered in
//            turn and, once the handler has returned, answered with the
//            acknowledgement of that very text: Ack(text) when taken,
//            otherwise Ack(text, "AR" or "AE", the reason) (see Outcome).
//   other    ASTM E1381, read by its frames: a frame is STX, a frame number
//            0-7, the text, ETX or ETB, two checksum characters (hex, the
//            sum of the bytes from the frame number through ETX or ETB)
//            and CR LF. Bytes outside a frame carry nothing but ENQ and EOT;
//            CR, LF and VT inside a frame's text end nothing. ENQ is
//            answered ACK, or NAK while the listener's admission (Start's
//            admit) says the sender's messages would not be taken now; a
//            frame with ENQ or without is read. A whole frame is answered
//            ACK; one received wrong (checksum, frame number, its end) is
//            answered NAK and not taken, for the sender to send it again
//            (E1381's retransmission); a frame that comes again right after
//            it was taken (our ACK lost) is ACKed and not taken twice.
//            Frames ending in ETB run on into the next; the records are the
//            joined text split at CR (blanks and LF around each dropped). A
//            message ends with its terminator record ("L" or "l" as the
//            type field, split at the field separator its header declares,
//            ASTMRecords): its records are delivered, each ended by CR, and
//            the frame that completed the terminator is answered once the
//            handler has returned: ACK when the message was taken, NAK when
//            not. Records after the terminator in that frame begin the next
//            message. A NAKed terminator frame is dropped from the message,
//            which is kept for that frame to come again; six NAKs in a row
//            (frames received wrong, refusals), or a refusal for good, give
//            the message up: its frames are NAKed and nothing of it is
//            delivered until the sender ends the transmission (EOT) or
//            starts afresh (ENQ). Nothing but a terminator delivers: a
//            message that the sender ends with EOT, leaves, or lets go past
//            frame_gap or max_message is dropped whole (logged), never
//            delivered in part; its sender gets no ACK for a terminator and
//            sends it again whole.
//
// Threads: the sockets are served by one network thread of the set; the
// handler runs on a small pool of delivery threads, never on the network
// thread and never under the set's lock. A connection reads nothing more
// until its handler has returned, so one connection's messages are handled
// one at a time and in order; other connections go on in parallel. The
// member functions may be called from any thread, handlers included; the
// destructor must not run inside a handler of its own set. Connections accepted before a Stop go on
// delivering until they end by themselves (the analyser hangs up, a read
// fails, or it is idle past the idle time).
//
// Limits: a message longer than max_message bytes closes its connection
// (the unfinished message is dropped, with a warning). A message is bounded
// by its progress, not by a clock over the whole: once started (VT, or for
// ASTM an ENQ answered ACK or a frame's STX) it must bring a frame, or end,
// within frame_gap of its start or of its last frame, or the connection is
// closed and the message dropped whole. A message held after its terminator
// frame was NAKed has frame_gap for that frame to come again. While a
// message is with the handler no time runs against it. A frame is, for
// ASTM, a frame answered (ACK or NAK; six NAKs in a row end the message);
// for HL7, a segment (its CR) or each further 4 KiB of a long one. So a slow
// sender that keeps sending frames is never cut short of max_message. Only
// bytes that advance a message (a start, an end, the bytes inside) keep a
// connection from its idle time; bytes outside an HL7 block or an ASTM
// frame, and frames of a message given up, do not. A connection that starts
// no message within first_message is closed.
//
// An analyser's own address: a listener started with a source address
// accepts connections from that address only. Every other is closed as it
// is accepted, before a byte is read, and logged at most once an hour per
// address; starting it so also closes the analyser's open connections from
// other addresses.
//
// A port open to any address holds at most max_connections connections at
// once, and at most max_per_address from one source address. A connection
// earns its place only by results matched to a sample: a message its
// handler answers with Filed::kMatched. When a new connection finds its
// address's share or the port full, the connection there longest without
// such results is closed to make room (one that has delivered none before
// any that has, the earliest accepted first), except one whose message is
// being handled or is in progress; only when every one is so spared is the
// new one closed instead. A message in progress is not spared when its
// source address has, within distrust, ended a message that held nothing
// (Filed::kNothing: junk, an empty block, an empty ASTM transmission), left
// in the middle of a message without delivering it (for ASTM, EOT before its
// terminator too), or let a message go past frame_gap without a frame;
// matched results from the address lift that. Results that match nothing
// neither earn a place nor lift a distrust.
//
// The destructor stops every listener, closes every connection, and waits
// for the deliveries already under way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/timeutil.h"

namespace corv::analyser {

// What the analyser list shows of one analyser's listener.
struct Status {
  bool listening = false;  // the port is bound
  // The bound address as the socket gives it ("[::]:5000",
  // "127.0.0.1:5000"), or after a failed bind the address asked for.
  std::string address;
  Time last_at{};     // the last message delivered; zero until the first
  std::string error;  // why binding failed; empty while listening
  // The source address that last delivered results matched to a sample;
  // kept when the analyser's listener is started again.
  std::string results_from;
};

struct ListenerOptions {
  // The host an address without one (":5000") binds to; empty binds every
  // interface. See BindHost.
  std::string bind_host;
  // A connection that sends nothing advancing a message (or takes nothing
  // we write) for this long is closed.
  std::chrono::milliseconds idle = std::chrono::seconds(600);
  // A connection that has sent nothing starting a message for this long
  // after it was accepted is closed.
  std::chrono::milliseconds first_message = std::chrono::seconds(60);
  // A message in progress must bring its next frame, or end, within this
  // long of its start or of its last frame, or it is dropped whole and the
  // connection closed: the receiver's timeout of ASTM E1381.
  std::chrono::milliseconds frame_gap = std::chrono::seconds(30);
  // How long an address that ended a message holding nothing, left one
  // unfinished, or let one stall has its messages in progress left
  // unspared when the port is full. Long, so that a device cannot go on shutting the port with fresh
  // addresses of the clinic's network; a real analyser loses little by it
  // and regains it with its next results.
  std::chrono::milliseconds distrust = std::chrono::hours(1);
  size_t max_message = 2 << 20;
  int max_connections = 16;  // per analyser
  int max_per_address = 2;   // per analyser and source address
  int delivery_threads = 4;
};

// What the handler made of a message, which decides the standing of the
// connection that sent it.
enum class Filed {
  kNothing,    // nothing readable in it: its address is distrusted
  kUnmatched,  // results, none of them matched to a sample the clinic awaits
  kMatched,    // results matched to a sample: the connection earns its place
};

// The handler's answer: what the message came to, and whether it was taken
// (its results stored for good), which is what the sender is told. A
// handler that throws has its message answered as not taken.
struct Outcome {
  Outcome(Filed f = Filed::kUnmatched) : filed(f) {}  // taken
  // Not taken, for reason (plain ASCII words, told to an HL7 sender). A
  // refusal of the moment (the disk, a bound of the hour, a failure) is
  // answered "AR": sent again later, it may be taken. for_good: the message
  // itself is refused (it holds more than one message may), answered "AE":
  // sent again unchanged, it will not be.
  static Outcome Refused(std::string reason, bool for_good = false) {
    Outcome o;
    o.taken = false;
    o.reason = std::move(reason);
    o.for_good = for_good;
    return o;
  }

  Filed filed;
  bool taken = true;
  std::string reason;
  bool for_good = false;
};

// Takes one complete message text and the source address it came from (as
// SourceAddress gives it).
using Handler = std::function<Outcome(const std::string& message, const std::string& from)>;

// Asked on the network thread as an ASTM sender asks to send (ENQ), with
// its source address: false when its messages would not be taken now, and
// the ENQ is answered NAK. Must answer at once: no database, nothing that
// waits.
using Admit = std::function<bool(const std::string& from)>;

class Listeners {
 public:
  explicit Listeners(std::shared_ptr<Logger> log, ListenerOptions options = {},
                     const Clock& clock = Clock::System());
  ~Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Stops any earlier listener of the analyser, then listens on address
  // ("host:port" or ":port") for protocol "astm" or "hl7", accepting
  // connections from source only when that is not empty (an address as
  // SourceAddress gives it; the analyser's open connections from any other
  // are closed). admit, when set, is asked at each ASTM ENQ. A port that
  // cannot be bound leaves a failed entry (not listening, the address asked
  // for, the system's reason) and returns
  // "listening for the analyser on <address>: <reason>". Calls for the same
  // set are serialised, so the set ends with one listener per id.
  Error Start(int64_t id, std::string_view address, std::string_view protocol, Handler handler,
              std::string_view source = {}, Admit admit = {});
  // Closes the analyser's port and forgets its entry; nothing when there is
  // none. Open connections go on.
  void Stop(int64_t id);
  void StopAll();
  // A copy of the analyser's status; nullopt when it has no entry.
  std::optional<analyser::Status> Status(int64_t id) const;

 private:
  void StopEntry(int64_t id);  // Stop with op_mu held

  friend class Conn;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The host analyser ports bind to, from the server's HTTP listen address:
// its host when that is a loopback address ("127.0.0.1:8080" gives
// "127.0.0.1", "[::1]:8080" gives "::1", "localhost:8080" gives
// "localhost"), otherwise empty: every interface, where the clinic's
// analysers can reach them.
std::string BindHost(std::string_view http_addr);

// An IP address typed for an analyser, in the one form the listeners
// compare peers in: blanks around it trimmed, an IPv4 address mapped into
// IPv6 (::ffff:192.168.1.5) given as the IPv4 address, IPv6 in its short
// form without a zone. Absent when text is not an IPv4 or IPv6 literal
// (nothing else in it, a NUL or any other control byte included), or is
// one that no connection comes from: unspecified (0.0.0.0/8, ::), the
// limited broadcast, multicast (224.0.0.0/4, ff00::/8), or the broadcast
// address of a network this computer is on.
std::optional<std::string> SourceAddress(std::string_view text);

}  // namespace corv::analyser
