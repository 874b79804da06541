#include "analyser/listeners.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "analyser/message.h"
#include "analyser/testframes.h"

namespace corv::analyser {
namespace {

using namespace std::chrono_literals;
using testframes::Frame;
using testframes::HGBFrames;
using testframes::HGBRecords;

const std::string kENQ = "\x05", kEOT = "\x04", kACK = "\x06";
const std::string kVT = "\x0b", kFS = "\x1c";

// A client socket to 127.0.0.1, from 127.0.0.1 or from another loopback
// address (127.0.0.x) standing for another host on the clinic's network.
class Peer {
 public:
  explicit Peer(int port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Peer() { ::close(fd_); }
  bool connected() const { return connected_; }

  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(size_t(n));
    }
  }
  void EndSending() { ::shutdown(fd_, SHUT_WR); }

  // Up to n bytes, fewer when the server closes or nothing comes for
  // timeout.
  std::string Read(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(timeout.count())) <= 0) break;
      char buf[4096];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, size_t(got));
    }
    return out;
  }
  // True when the server closes the connection within timeout (bytes before
  // the close are skipped).
  bool ServerClosed(std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Collects delivered messages. The handler shares what it collects into,
// so a delivery still running when a test ends writes to live memory. It
// answers as the lab service would: nothing for a message without results,
// unmatched for results of sample NOMATCH, matched for any other.
class Inbox {
 public:
  Handler handler() {
    return [s = s_](const std::string& m, const std::string& from) {
      std::lock_guard lock(s->mu);
      s->got.push_back(m);
      s->from.push_back(from);
      s->cv.notify_all();
      if (!HoldsResults("astm", m)) return Filed::kNothing;  // "MSH|" reads as HL7
      return m.find("NOMATCH") != std::string::npos ? Filed::kUnmatched : Filed::kMatched;
    };
  }
  // The source addresses of the messages, in the same order.
  std::vector<std::string> From() {
    std::lock_guard lock(s_->mu);
    return s_->from;
  }
  // The messages once there are at least n (or what there is after 5 s).
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, 5s, [&] { return s_->got.size() >= n; });
    return s_->got;
  }
  std::vector<std::string> Now() {
    std::lock_guard lock(s_->mu);
    return s_->got;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
    std::vector<std::string> from;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

int PortOf(const Listeners& set, int64_t id) {
  auto st = set.Status(id);
  if (!st || !st->listening) return -1;
  return std::stoi(st->address.substr(st->address.rfind(':') + 1));
}

ListenerOptions Loopback() {
  ListenerOptions o;
  o.bind_host = "127.0.0.1";
  return o;
}

const Time kNow = timeutil::FromUnix(1760000000);

TEST(AnalyserListeners, ASTMMessagesAreDeliveredAtTheirTerminatorRecord) {
  FixedClock clock(kNow);
  Listeners set(Logger::Discard(), Loopback(), clock);
  Inbox inbox;
  ASSERT_FALSE(set.Start(1, ":0", "astm", inbox.handler()));
  auto st = set.Status(1);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->listening);
  EXPECT_EQ(st->address.rfind("127.0.0.1:", 0), 0u) << st->address;
  EXPECT_EQ(st->error, "");
  EXPECT_EQ(st->last_at, Time{});

  Peer peer(PortOf(set, 1));
  ASSERT_TRUE(peer.connected());
  // ENQ and every frame get one ACK each, as they come; the terminator
  // record's frame is answered once the message it ends is delivered.
  peer.Send(kENQ);
  EXPECT_EQ(peer.Read(1), kACK);
  std::string frames[] = {Frame(1, "H|\\^&|||"), Frame(2, "P|1"), Frame(3, "O|1|S-261008-0031^1"),
                          Frame(4, "R|1|^^^HGB|13.2|g/dL|12.0-16.0|N"), Frame(5, "L|1")};
  for (const std::string& f : frames) {
    if (f == frames[4]) EXPECT_TRUE(inbox.Now().empty()) << "nothing is delivered before the terminator";
    peer.Send(f);
    EXPECT_EQ(peer.Read(1), kACK);
  }
  EXPECT_EQ(inbox.Now().size(), 1u);
  peer.Send(kEOT);
  EXPECT_EQ(peer.Read(1, 100ms), "") << "EOT is not answered";
  std::vector<std::string> got = inbox.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], HGBRecords());  // the records read from the frames
  EXPECT_EQ(set.Status(1)->last_at, kNow);

  // ENQ then EOT delivers nothing; frames without ENQ are read too. Sent
  // in one piece, the ACKs still come one per ENQ and frame.
  peer.Send(kENQ + kEOT + Frame(1, "O|1|S2") + Frame(2, "R|1|^^^GLU|5") + Frame(3, "L|1") + kEOT);
  EXPECT_EQ(peer.Read(4), kACK + kACK + kACK + kACK);
  got = inbox.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "O|1|S2\rR|1|^^^GLU|5\rL|1\r");
  EXPECT_EQ(peer.Read(1, 100ms), "") << "EOT is not answered";

  // Two messages in one transmission, the second's terminator record in
  // two frames (ETB, then ETX), and records after the last terminator:
  // two deliveries; the records without a terminator are never delivered.
  const std::string second = Frame(1, "H|\\^&") + Frame(2, "O|1|S4") + Frame(3, "R|1|^^^HGB|9") +
                             Frame(4, "L|", true) + Frame(5, "1");
  peer.Send(kENQ + HGBFrames() + second + Frame(6, "O|1|S5") + Frame(7, "R|1|^^^HGB|8") + kEOT);
  EXPECT_EQ(peer.Read(13), std::string(13, kACK[0]));
  got = inbox.Wait(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], HGBRecords());
  EXPECT_EQ(got[3], "H|\\^&\rO|1|S4\rR|1|^^^HGB|9\rL|1\r");

  // Records packed into one frame: its last record ends the message.
  const std::string packed = Frame(1, "H|\\^&\rO|1|S6\rR|1|^^^HGB|7\rL|1");
  peer.Send(kENQ + packed);
  EXPECT_EQ(peer.Read(2), kACK + kACK);
  EXPECT_EQ(inbox.Wait(5).back(), "H|\\^&\rO|1|S6\rR|1|^^^HGB|7\rL|1\r");
  peer.Send(kEOT);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inbox.Now().size(), 5u);
}

// A handler's answers, one per delivery in order (taken once they run
// out); an empty function stands for a handler that throws. Collects the
// messages as Inbox does.
class Script {
 public:
  explicit Script(std::vector<std::function<Outcome()>> answers) : s_(std::make_shared<State>()) {
    s_->answers = std::move(answers);
  }
  Handler handler() {
    return [s = s_](const std::string& m, const std::string&) -> Outcome {
      std::function<Outcome()> answer = [] { return Filed::kMatched; };
      {
        std::lock_guard lock(s->mu);
        if (s->got.size() < s->answers.size()) answer = s->answers[s->got.size()];
        s->got.push_back(m);
      }
      if (!answer) throw std::runtime_error("the handler failed");
      return answer();
    };
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(s_->mu);
    return s_->got;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::function<Outcome()>> answers;
    std::vector<std::string> got;
  };
  std::shared_ptr<State> s_;
};

std::function<Outcome()> Refuse(const std::string& why, bool for_good = false) {
  return [=] { return Outcome::Refused(why, for_good); };
}
std::function<Outcome()> Take() {
  return [] { return Filed::kMatched; };
}

// An ASTM sender is told "not taken" by NAK: at its ENQ while the
// admission refuses it, and at the terminator frame of a message the
// handler did not take. A message refused for the moment waits for that
// frame to come again (E1381's retransmission) and is delivered whole
// again; one refused for good, or six times, is given up: its frames are
// NAKed and nothing of it delivered until the sender ends the
// transmission. A refused message the sender gives up on (EOT, leaving)
// is never delivered.
TEST(AnalyserListeners, ASTMRefusalsAreNAKedAndTheMessageWaitsForItsFrameAgain) {
  const std::string kNAK = "\x15";
  const std::string body = Frame(1, "H|\\^&|||") + Frame(2, "O|1|S1") + Frame(3, "R|1|^^^HGB|13.2");
  const std::string L = Frame(4, "L|1");
  std::vector<std::function<Outcome()>> answers = {Refuse("full"), Take(), Refuse("too big", true)};
  for (int i = 0; i < 6; ++i) answers.push_back(Refuse("full"));
  answers.push_back(Refuse("full"));  // then EOT
  answers.push_back(nullptr);         // the handler throws
  answers.push_back(Take());
  answers.push_back(Refuse("full"));  // then the peer leaves
  Script script(answers);
  std::atomic<bool> admit{false};
  Listeners set(Logger::Discard(), Loopback());
  ASSERT_FALSE(set.Start(1, ":0", "astm", script.handler(), {}, [&](const std::string& from) {
    EXPECT_EQ(from, "127.0.0.1");
    return admit.load();
  }));
  struct Step {
    bool admit;
    std::string send, reply;
    size_t delivered;  // messages delivered once the reply has come
  };
  const std::string acks3(3, kACK[0]);
  const Step steps[] = {
      {false, kENQ, kNAK, 0},
      {true, kENQ, kACK, 0},
      {true, body, acks3, 0},
      {true, L, kNAK, 1},  // refused for the moment
      {true, L, kACK, 2},  // sent again: delivered whole, taken
      {true, kEOT + kENQ + body, kACK + acks3, 2},
      {true, L, kNAK, 3},  // refused for good
      {true, L, kNAK, 3},  // given up: not delivered again
      {true, Frame(1, "O|1|S2"), kNAK, 3},
      {true, kEOT + kENQ + body, kACK + acks3, 3},
      {true, L, kNAK, 4},
      {true, L, kNAK, 5},
      {true, L, kNAK, 6},
      {true, L, kNAK, 7},
      {true, L, kNAK, 8},
      {true, L, kNAK, 9},   // the sixth refusal in a row
      {true, L, kNAK, 9},   // given up
      {true, kEOT + kENQ + body, kACK + acks3, 9},
      {true, L, kNAK, 10},  // and the sender ends the transmission
      {true, kEOT, "", 10},
      {false, kENQ, kNAK, 10},
      {true, kENQ + body, kACK + acks3, 10},
      {true, L, kNAK, 11},  // the handler throws
      {true, L, kACK, 12},
  };
  Peer peer(PortOf(set, 1));
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    admit = st.admit;
    peer.Send(st.send);
    EXPECT_EQ(peer.Read(st.reply.size()), st.reply) << "step " << i;
    if (st.reply.empty()) EXPECT_EQ(peer.Read(1, 100ms), "") << "step " << i;
    EXPECT_EQ(script.Got().size(), st.delivered) << "step " << i;
  }
  peer.Send(kEOT);
  {
    Peer leaves(PortOf(set, 1));
    leaves.Send(kENQ + body + L);
    EXPECT_EQ(leaves.Read(5), kACK + acks3 + kNAK);
  }
  std::this_thread::sleep_for(200ms);
  const std::vector<std::string> got = script.Got();
  ASSERT_EQ(got.size(), 13u);
  for (const std::string& m : got) EXPECT_EQ(m, "H|\\^&|||\rO|1|S1\rR|1|^^^HGB|13.2\rL|1\r");
}

// A frame received wrong (its checksum wrong or missing, no frame number,
// bytes where CR LF should be) is NAKed and not taken; sent again right, it
// is. A frame sent again after its ACK was lost is ACKed and not taken
// twice. Each message is delivered once, whole, and its terminator frame
// ACKed.
TEST(AnalyserListeners, AFrameReceivedWrongIsNAKedAndItsResendTaken) {
  const std::string kNAK = "\x15";
  auto wrong = [](std::string f) {  // the checksum off by one
    char& lo = f[f.size() - 3];
    lo = lo == '0' ? '1' : '0';
    return f;
  };
  auto bare = [](std::string f) { return f.erase(f.size() - 4, 2); };  // no checksum
  auto lf = [](std::string f) { return f.erase(f.size() - 2, 1); };    // LF without CR
  const std::string H = Frame(1, "H|\\^&|||"), O = Frame(2, "O|1|S1"), R = Frame(3, "R|1|^^^HGB|13.2"),
                    L = Frame(4, "L|1");
  const std::string records = "H|\\^&|||\rO|1|S1\rR|1|^^^HGB|13.2\rL|1\r";
  struct Case {
    std::vector<std::pair<std::string, std::string>> steps;  // what is sent, what it is answered
    std::string delivered;
  };
  const Case cases[] = {
      {{{H + O + R, "\x06\x06\x06"}, {wrong(L), kNAK}, {L, kACK}}, records},
      {{{H + O + R, "\x06\x06\x06"}, {bare(L), kNAK}, {L, kACK}}, records},
      {{{H + O, "\x06\x06"},
        {wrong(R), kNAK},
        {lf(R), kNAK},
        {"\x02" + R.substr(2), kNAK},
        {R + L, "\x06\x06"}},
       records},
      // Our ACK lost: the same frame again is not a second record.
      {{{H + O + R, "\x06\x06\x06"}, {R, kACK}, {L, kACK}}, records},
      // An ETB-split terminator record, its second frame wrong.
      {{{H + O + R + Frame(4, "L|", true), "\x06\x06\x06\x06"},
        {wrong(Frame(5, "1|N")), kNAK},
        {Frame(5, "1|N"), kACK}},
       "H|\\^&|||\rO|1|S1\rR|1|^^^HGB|13.2\rL|1|N\r"},
      // Records packed in one frame.
      {{{wrong(Frame(1, "H|\\^&\rO|1|S1\rR|1|^^^HGB|13.2\rL|1")), kNAK},
        {Frame(1, "H|\\^&\rO|1|S1\rR|1|^^^HGB|13.2\rL|1"), kACK}},
       "H|\\^&\rO|1|S1\rR|1|^^^HGB|13.2\rL|1\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.steps));
    Script script({});
    Listeners set(Logger::Discard(), Loopback());
    ASSERT_FALSE(set.Start(1, ":0", "astm", script.handler()));
    Peer peer(PortOf(set, 1));
    peer.Send(kENQ);
    EXPECT_EQ(peer.Read(1), kACK);
    for (const auto& [send, answer] : c.steps) {
      peer.Send(send);
      EXPECT_EQ(peer.Read(answer.size()), answer);
    }
    peer.Send(kEOT);
    EXPECT_EQ(peer.Read(1, 100ms), "");
    EXPECT_EQ(script.Got(), std::vector<std::string>{c.delivered});
  }
}

// An HL7 sender is answered AA when its message was taken, AR (with the
// reason) when refused for the moment or the handler failed, and AE when
// the message itself is refused.
TEST(AnalyserListeners, HL7RefusalsAreAnsweredWithTheReason) {
  Script script({Take(), Refuse("the disk is full"), Refuse("too many results", true), nullptr});
  Listeners set(Logger::Discard(), Loopback());
  ASSERT_FALSE(set.Start(1, ":0", "hl7", script.handler()));
  const std::string msg = "MSH|^~\\&|LIS|LAB|||||ORU^R01|M7|P|2.3.1\rOBR|1||S1\rOBX|1|NM|HGB||13\r";
  const std::string answers[] = {Ack(msg), Ack(msg, "AR", "the disk is full"), Ack(msg, "AE", "too many results"),
                                 Ack(msg, "AR", "the message could not be filed")};
  Peer peer(PortOf(set, 1));
  for (const std::string& want : answers) {
    peer.Send(kVT + msg + kFS + "\r");
    EXPECT_EQ(peer.Read(want.size()), want);
  }
  EXPECT_EQ(script.Got().size(), 4u);
}

// An ASTM message ends at its terminator record, found in the records the
// frames carry (frames ending in ETB joined to the next, the text split at
// CR), whatever the frames' lengths, the record's case or the separators
// the header declares; that frame is answered once the message was
// delivered, and nothing else delivers: not EOT, not the peer leaving or
// falling silent, not the server's own frame time-out. A message cut short
// is never delivered in part; the sender's whole resend is delivered once.
TEST(AnalyserListeners, AnASTMMessageEndsAtItsTerminatorRecordAndNowhereElse) {
  ListenerOptions opts = Loopback();
  opts.frame_gap = 300ms;
  opts.idle = 1s;
  struct Step {
    std::string send, reply;
    size_t delivered;                    // messages delivered once the reply has come
    bool closed = false;                 // the server closes the connection; the next step opens another
    std::chrono::milliseconds pause{0};  // before sending
  };
  const std::string H = Frame(1, "H|\\^&|||"), O = Frame(2, "O|1|S1"), R = Frame(3, "R|1|^^^HGB|13.2"),
                    L = Frame(4, "L|1");
  const std::string records = "H|\\^&|||\rO|1|S1\rR|1|^^^HGB|13.2\rL|1\r";
  const std::string acks3(3, kACK[0]);
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> delivered;
  };
  const Case cases[] = {
      {"a sender pausing past the frame time-out, then sending it all again",
       {{kENQ + H + O, kACK + kACK + kACK, 0},
        {R, "", 0, true, 500ms},
        {kENQ + H + O + R + L + kEOT, kACK + acks3 + kACK, 1}},
       {records}},
      {"the terminator record split by ETB right after its letter",
       {{kENQ + Frame(1, "H|\\^&\rO|1|S1\rR|1|^^^HGB|13.2\rL", true), kACK + kACK, 0},
        {Frame(2, "|1|N"), kACK, 1},
        {kEOT, "", 1}},
       {"H|\\^&\rO|1|S1\rR|1|^^^HGB|13.2\rL|1|N\r"}},
      {"records ended by CR LF inside one frame: one ACK for the frame",
       {{kENQ + Frame(1, "H|\\^&\r\nO|1|S1\r\nR|1|^^^HGB|13.2\r\nL|1\r\n"), kACK + kACK, 1}, {kEOT, "", 1}},
       {"H|\\^&\rO|1|S1\rR|1|^^^HGB|13.2\rL|1\r"}},
      {"a lower-case terminator",
       {{kENQ + H + O + R + Frame(4, "l|1"), kACK + acks3 + kACK, 1}},
       {"H|\\^&|||\rO|1|S1\rR|1|^^^HGB|13.2\rl|1\r"}},
      {"the separators the header declares",
       {{kENQ + Frame(1, "H!\\^&") + Frame(2, "O!1!S1") + Frame(3, "R!1!^^^HGB!13.2") + Frame(4, "L!1"),
         kACK + acks3 + kACK, 1}},
       {"H!\\^&\rO!1!S1\rR!1!^^^HGB!13.2\rL!1\r"}},
      {"a record whose fields hold \"L|\" ends nothing",
       {{kENQ + H + O + Frame(3, "C|1|I|L|1") + R + L, kACK + acks3 + kACK + kACK, 1}},
       {"H|\\^&|||\rO|1|S1\rC|1|I|L|1\rR|1|^^^HGB|13.2\rL|1\r"}},
      {"EOT before the terminator", {{kENQ + H + O + R, kACK + acks3, 0}, {kEOT, "", 0}}, {}},
      {"the peer leaving before the terminator",
       {{kENQ + H + O + R, kACK + acks3, 0}, {"", "", 0, true}},
       {}},
      {"the peer falling silent before the terminator",
       {{kENQ + H + O + R, kACK + acks3, 0}, {"", "", 0, true, 1500ms}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listeners set(Logger::Discard(), opts);
    Inbox inbox;
    ASSERT_FALSE(set.Start(1, ":0", "astm", inbox.handler()));
    auto peer = std::make_unique<Peer>(PortOf(set, 1));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      std::this_thread::sleep_for(st.pause);
      if (st.closed && st.send.empty() && st.pause == 0ms) peer->EndSending();
      peer->Send(st.send);
      EXPECT_EQ(peer->Read(st.reply.size()), st.reply) << "step " << i;
      EXPECT_EQ(inbox.Now().size(), st.delivered) << "step " << i;
      if (st.closed) {
        EXPECT_TRUE(peer->ServerClosed()) << "step " << i;
        peer = std::make_unique<Peer>(PortOf(set, 1));
      }
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(inbox.Now(), c.delivered);
  }
}

TEST(AnalyserListeners, HL7BlocksAreDeliveredAndAcknowledgedInOrder) {
  FixedClock clock(kNow);
  Listeners set(Logger::Discard(), Loopback(), clock);
  Inbox inbox;
  ASSERT_FALSE(set.Start(2, ":0", "hl7", inbox.handler()));
  const std::string m1 = "MSH|^~\\&|LIS|LAB|||||ORU^R01|MSG1|P|2.3.1\rOBR|1||S1\rOBX|1|NM|HGB||13\r";
  const std::string m2 = "MSH|^~\\&|LIS|LAB|||||ORU^R01|MSG2|P|2.3.1\rOBR|1||S2\r";

  Peer peer(PortOf(set, 2));
  // Bytes before the first VT are dropped; the CR after FS goes nowhere.
  peer.Send("noise" + kVT + m1 + kFS + "\r" + kVT + m2 + kFS + "\r");
  EXPECT_EQ(peer.Read(Ack(m1).size() + Ack(m2).size()), Ack(m1) + Ack(m2));
  EXPECT_EQ(inbox.Wait(2), (std::vector<std::string>{m1, m2}));

  // An empty block is delivered as empty text and acknowledged.
  clock.Advance(1h);
  peer.Send(kVT + kFS);
  EXPECT_EQ(peer.Read(Ack("").size()), Ack(""));
  EXPECT_EQ(inbox.Wait(3).back(), "");
  EXPECT_EQ(set.Status(2)->last_at, kNow + 1h);

  // Two messages in one block: each delivered and answered on its own, in
  // order. A VT inside the block is content, but one before a header is
  // where the sender began the block again.
  const std::string m3 = "\xEF\xBB\xBFMSH|^~\\&|LIS|LAB|||||ORU^R01|MSG3|P|2.3.1\rOBX|1|TX|NOTE||a\x0b b\r";
  peer.Send(kVT + m1 + m2 + kFS + "\r" + kVT + "MSH|^~\\&|LIS|LAB|||||ORU^R01|MSG0|P\rOBR|1||S\x0b" + m3 +
            kFS);
  EXPECT_EQ(peer.Read(Ack(m1).size() + Ack(m2).size() + Ack(m3).size()), Ack(m1) + Ack(m2) + Ack(m3));
  EXPECT_NE(Ack(m3).find("MSA|AA|MSG3\r"), std::string::npos);
  EXPECT_EQ(inbox.Wait(6), (std::vector<std::string>{m1, m2, "", m1, m2, m3}));

  // A block cut off by the peer delivers nothing.
  peer.Send(kVT + "MSH|^~\\&|LIS");
  peer.EndSending();
  EXPECT_TRUE(peer.ServerClosed());
  EXPECT_EQ(inbox.Now().size(), 6u);
}

TEST(AnalyserListeners, HandlerRunsOffTheNetworkAndTheAckWaitsForIt) {
  Listeners set(Logger::Discard(), Loopback());
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  ASSERT_FALSE(set.Start(1, ":0", "hl7", [&](const std::string&, const std::string&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Filed::kMatched;
  }));
  Inbox inbox;
  ASSERT_FALSE(set.Start(2, ":0", "astm", inbox.handler()));

  const std::string msg = "MSH|^~\\&|LIS|LAB|||||ORU^R01|MSG9|P|2.3.1\r";
  Peer hl7(PortOf(set, 1));
  hl7.Send(kVT + msg + kFS + "\r");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  // While that handler runs, other connections are served and delivered.
  Peer astm(PortOf(set, 2));
  astm.Send(kENQ + Frame(1, "O|1|S1") + Frame(2, "L|1") + kEOT);
  EXPECT_EQ(astm.Read(3), kACK + kACK + kACK);
  EXPECT_EQ(inbox.Wait(1).size(), 1u);
  EXPECT_EQ(hl7.Read(1, 200ms), "") << "no acknowledgement before the handler returns";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(hl7.Read(Ack(msg).size()), Ack(msg));
}

TEST(AnalyserListeners, PortInUseShowsInTheStatus) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string address = ":" + std::to_string(ntohs(a.sin_port));
  const std::string reason = std::system_category().message(EADDRINUSE);

  Listeners set(Logger::Discard(), Loopback());
  Error err =
      set.Start(3, address, "astm", [](const std::string&, const std::string&) { return Filed::kMatched; });
  EXPECT_EQ(err.message(), "listening for the analyser on " + address + ": " + reason);
  auto st = set.Status(3);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->listening);
  EXPECT_EQ(st->address, address);
  EXPECT_EQ(st->error, reason);

  // A bad address fails the same way, in our own words.
  err =
      set.Start(4, "nowhere", "astm", [](const std::string&, const std::string&) { return Filed::kMatched; });
  EXPECT_EQ(err.message(), "listening for the analyser on nowhere: the address is not host:port");
  ::close(holder);

  // Once the port is free, starting again listens and clears the failure.
  ASSERT_FALSE(
      set.Start(3, address, "astm", [](const std::string&, const std::string&) { return Filed::kMatched; }));
  st = set.Status(3);
  EXPECT_TRUE(st->listening);
  EXPECT_EQ(st->address, "127.0.0.1" + address);
  EXPECT_EQ(st->error, "");
}

TEST(AnalyserListeners, StopClosesThePortButOpenConnectionsGoOn) {
  FixedClock clock(kNow);
  Listeners set(Logger::Discard(), Loopback(), clock);
  set.Stop(9);  // no entry: nothing happens
  EXPECT_FALSE(set.Status(9));

  Inbox inbox;
  ASSERT_FALSE(set.Start(1, ":0", "astm", inbox.handler()));
  const int first_port = PortOf(set, 1);
  Peer before(first_port);
  before.Send(kENQ);
  ASSERT_EQ(before.Read(1), kACK);

  // Starting the analyser again replaces its listener.
  ASSERT_FALSE(set.Start(1, ":0", "astm", inbox.handler()));
  EXPECT_NE(PortOf(set, 1), first_port);
  EXPECT_FALSE(Peer(first_port).connected());
  // The old connection still delivers, but the time goes to the old entry.
  before.Send(Frame(1, "O|1|S1") + Frame(2, "L|1") + kEOT);
  EXPECT_EQ(inbox.Wait(1).size(), 1u);
  EXPECT_EQ(set.Status(1)->last_at, Time{});

  ASSERT_FALSE(set.Start(2, ":0", "hl7", inbox.handler()));
  const int port1 = PortOf(set, 1), port2 = PortOf(set, 2);
  Peer open(port1);
  open.Send(kENQ);
  ASSERT_EQ(open.Read(1), kACK);
  set.Stop(1);
  EXPECT_FALSE(set.Status(1));
  EXPECT_FALSE(Peer(port1).connected());
  EXPECT_TRUE(Peer(port2).connected());
  open.Send(Frame(1, "O|1|S2") + Frame(2, "L|1") + kEOT);
  EXPECT_EQ(inbox.Wait(2).size(), 2u);

  set.StopAll();
  EXPECT_FALSE(set.Status(2));
  EXPECT_FALSE(Peer(port2).connected());
}

TEST(AnalyserListeners, LongMessagesAreCutOff) {
  std::mutex mu;
  std::string log;
  auto logger = std::make_shared<Logger>([&](std::string_view line) {
    std::lock_guard lock(mu);
    log += line;
  });
  ListenerOptions opts = Loopback();
  opts.max_message = 1024;
  Listeners set(logger, opts);
  Inbox inbox;
  ASSERT_FALSE(set.Start(5, ":0", "astm", inbox.handler()));
  const int port = PortOf(set, 5);

  // Exactly the limit is fine.
  Peer fits(port);
  std::string text = "O|1|S1\rL|1|";
  text += std::string(1024 - 8 - text.size(), 'x');
  ASSERT_EQ(Frame(1, text).size(), 1024u);
  fits.Send(kENQ + Frame(1, text));
  EXPECT_EQ(fits.Read(2), kACK + kACK);
  EXPECT_EQ(inbox.Wait(1).size(), 1u);

  Peer flood(port);
  flood.Send(kENQ + Frame(1, "O|1|S1") + "\x02" + std::string(4096, 'x'));
  EXPECT_TRUE(flood.ServerClosed());
  fits.Send(kENQ);
  EXPECT_EQ(fits.Read(1), kACK);
  EXPECT_EQ(inbox.Now().size(), 1u) << "the cut-off message is dropped";
  std::lock_guard lock(mu);
  EXPECT_NE(log.find("msg=\"closing an analyser connection\" analyser=5 peer=127.0.0.1 error=\"the message passed "
                     "1024 bytes"),
            std::string::npos)
      << log;
}

// Sixteen idle sockets from eight other hosts (two each) fill the port; the
// analyser connecting after them is still served and its message handed on,
// and the idle ones go on making room for each other, never for the
// analyser that has delivered.
TEST(AnalyserListeners, IdleSocketsDoNotShutTheAnalyserOut) {
  Listeners set(Logger::Discard(), Loopback());
  Inbox inbox;
  ASSERT_FALSE(set.Start(1, ":0", "astm", inbox.handler()));
  const int port = PortOf(set, 1);
  std::vector<std::string> hosts;
  for (int i = 2; i <= 9; ++i) hosts.push_back("127.0.0." + std::to_string(i));
  std::vector<std::unique_ptr<Peer>> idle;
  for (const std::string& h : hosts) {
    for (int k = 0; k < 2; ++k) idle.push_back(std::make_unique<Peer>(port, h.c_str()));
  }
  for (auto& p : idle) ASSERT_TRUE(p->connected());
  std::this_thread::sleep_for(100ms);  // all sixteen accepted

  Peer analyser(port);
  analyser.Send(kENQ);
  ASSERT_EQ(analyser.Read(1), kACK) << "the analyser was shut out";
  analyser.Send(Frame(1, "O|1|S1") + Frame(2, "R|1|^^^HGB|13.2") + Frame(3, "L|1") + kEOT);
  EXPECT_EQ(analyser.Read(3), kACK + kACK + kACK);
  EXPECT_EQ(inbox.Wait(1).size(), 1u);
  EXPECT_TRUE(idle[0]->ServerClosed()) << "the longest idle made room";
  for (size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(idle[i]->ServerClosed(10ms)) << i;

  // Sixteen more from other hosts push idle ones out, not the analyser.
  std::vector<std::unique_ptr<Peer>> more;
  for (int i = 10; i < 26; ++i) more.push_back(std::make_unique<Peer>(port, ("127.0.0." + std::to_string(i)).c_str()));
  std::this_thread::sleep_for(100ms);
  analyser.Send(kENQ + Frame(1, "O|1|S2") + Frame(2, "L|1") + kEOT);
  EXPECT_EQ(analyser.Read(3), kACK + kACK + kACK);
  EXPECT_EQ(inbox.Wait(2).size(), 2u);
}

// One host holds at most two connections on a port: a third makes room by
// closing the host's connection longest without results, never one in the
// middle of a message, and is refused when both are. Other hosts are not
// counted against it.
TEST(AnalyserListeners, OneHostHoldsAtMostTwoConnections) {
  Listeners set(Logger::Discard(), Loopback());
  Inbox inbox;
  ASSERT_FALSE(set.Start(1, ":0", "hl7", inbox.handler()));
  const int port = PortOf(set, 1);
  const std::string head = "MSH|^~\\&|LIS|LAB|||||ORU^R01|M1|P|2.3.1\r";
  const std::string msg = head + "OBR|1||S1\rOBX|1|NM|HGB||13\r";

  Peer a(port, "127.0.0.2");
  a.Send(kVT + head);  // in the middle of a message
  std::this_thread::sleep_for(50ms);
  Peer b(port, "127.0.0.2");
  std::this_thread::sleep_for(50ms);
  Peer c(port, "127.0.0.2");
  EXPECT_TRUE(b.ServerClosed()) << "the host's connection without a message makes room";
  EXPECT_FALSE(a.ServerClosed(50ms));
  c.Send(kVT + head);
  std::this_thread::sleep_for(50ms);
  Peer d(port, "127.0.0.2");
  EXPECT_TRUE(d.ServerClosed()) << "both of the host's connections are in the middle of a message";
  Peer other(port, "127.0.0.3");
  other.Send(kVT + msg + kFS + "\r");
  EXPECT_EQ(other.Read(Ack(msg).size()), Ack(msg));

  // Both finish, a first: a is then the one longest without results.
  for (Peer* p : {&a, &c}) {
    p->Send(msg.substr(head.size()) + kFS + "\r");
    EXPECT_EQ(p->Read(Ack(msg).size()), Ack(msg));
  }
  Peer e(port, "127.0.0.2");
  EXPECT_TRUE(a.ServerClosed());
  c.Send(kVT + msg + kFS + "\r");
  EXPECT_EQ(c.Read(Ack(msg).size()), Ack(msg));
  EXPECT_EQ(inbox.Wait(4).size(), 4u);
}

// A connection that sends nothing starting a message within the first
// message time is closed; one that has started a message, or finished one,
// is left to the idle time.
TEST(AnalyserListeners, AConnectionThatStartsNoMessageIsClosed) {
  ListenerOptions opts = Loopback();
  opts.first_message = 300ms;
  Listeners set(Logger::Discard(), opts);
  Inbox inbox;
  ASSERT_FALSE(set.Start(1, ":0", "astm", inbox.handler()));
  ASSERT_FALSE(set.Start(2, ":0", "hl7", inbox.handler()));
  const int astm = PortOf(set, 1), hl7 = PortOf(set, 2);

  // Each from a host of its own, clear of the per-host limit.
  Peer silent(astm, "127.0.0.2"), noisy(astm, "127.0.0.3"), enq(astm, "127.0.0.4"), delivered(astm, "127.0.0.5"),
      hl7_noise(hl7, "127.0.0.6"), vt(hl7, "127.0.0.7");
  noisy.Send(kEOT);        // a stray EOT starts no transmission
  hl7_noise.Send("MSH|\r");  // no VT: not the start of a block
  enq.Send(kENQ);
  delivered.Send(Frame(1, "O|1|S1") + Frame(2, "L|1") + kEOT);
  vt.Send(kVT + "MSH|");
  EXPECT_EQ(enq.Read(1), kACK);
  std::this_thread::sleep_for(200ms);
  noisy.Send(kEOT);  // bytes that start nothing do not keep it
  for (Peer* p : {&silent, &noisy, &hl7_noise}) EXPECT_TRUE(p->ServerClosed(2s));
  std::this_thread::sleep_for(300ms);
  enq.Send(Frame(1, "O|1|S2"));
  EXPECT_EQ(enq.Read(1), kACK);
  delivered.Send(kENQ);
  EXPECT_EQ(delivered.Read(1), kACK);
  const std::string msg = "MSH|^~\\&|LIS|LAB|||||ORU^R01|M2|P|2.3.1\r";
  vt.Send(kVT + msg + kFS);
  EXPECT_EQ(vt.Read(Ack(msg).size()), Ack(msg));
}

// Sends byte every 50 ms until the server closes the connection; true when
// it does within timeout.
bool ClosedWhileTrickling(Peer& p, const std::string& byte, std::chrono::milliseconds timeout = 3s) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    p.Send(byte);
    if (p.ServerClosed(50ms)) return true;
  }
  return false;
}

// Bytes trickled in keep no connection: a message must end within its
// time (a VT or ENQ again does not give it more), and bytes outside an HL7
// block or an ASTM frame do not count against its idle time, nor do frames
// NAKed once the message is given up. A message cut off so delivers
// nothing.
TEST(AnalyserListeners, TrickledBytesDoNotHoldAConnection) {
  ListenerOptions opts = Loopback();
  opts.idle = 300ms;
  opts.frame_gap = 300ms;
  const std::string result = "MSH|^~\\&|LIS|LAB|||||ORU^R01|M1|P|2.3.1\rOBR|1||S1\rOBX|1|NM|HGB||13\r";
  struct Case {
    const char* protocol;
    std::string lead;     // sent once
    std::string trickle;  // then one byte every 50 ms
    size_t before;        // messages the lead delivers
    std::string delivered_from;  // how the message delivered at the end begins; empty: none
  };
  const Case cases[] = {
      {"hl7", kVT + result + kFS + "\r", "x", 1, ""},  // after a result, bytes outside a block
      {"hl7", "", "x", 0, ""},                         // bytes outside a block only
      {"hl7", kVT + "MSH|", "x", 0, ""},               // a block that never ends
      {"hl7", kVT, kVT, 0, ""},                        // a block begun again and again
      {"hl7", kVT + "MSH|^~\\&\x0b", "\x0b", 0, ""},   // a VT inside a block is content
      {"astm", kENQ + Frame(1, "O|1|S1"), "x", 0, ""},
      {"astm", "", "x", 0, ""},
      {"astm", kENQ, kENQ, 0, ""},
      {"astm", kENQ + Frame(1, "O|1|S1"), "\x02", 0, ""},  // frames begun and never ended
      // frames whose checksum is wrong: NAKed, then the message is given up
      {"astm", kENQ,
       "\x02"
       "1O|1|S1\r\x03"
       "00\r\n",
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + (" " + testing::PrintToString(c.lead + c.trickle)));
    Listeners set(Logger::Discard(), opts);
    Inbox inbox;
    ASSERT_FALSE(set.Start(1, ":0", c.protocol, inbox.handler()));
    Peer p(PortOf(set, 1));
    p.Send(c.lead);
    const size_t before = c.before;
    EXPECT_TRUE(ClosedWhileTrickling(p, c.trickle));
    std::vector<std::string> got = inbox.Wait(before + (c.delivered_from.empty() ? 0 : 1));
    if (c.delivered_from.empty()) {
      EXPECT_EQ(got.size(), before);
    } else {
      ASSERT_EQ(got.size(), before + 1);
      EXPECT_EQ(got.back().rfind(c.delivered_from, 0), 0u) << got.back();
    }
  }
}

// The two protocols' messages for the tests of who makes room.
struct Proto {
  const char* name;
  std::string junk;  // a whole message without results
  size_t junk_reply;
  std::string unmatched;  // a whole message with results that match no sample
  size_t unmatched_reply;
  std::string start;  // a message with results, begun
  size_t start_reply;
  std::string rest;  // and ended
  size_t rest_reply;
};

std::vector<Proto> Protos() {
  const std::string head = "MSH|^~\\&|LIS|LAB|||||ORU^R01|M1|P|2.3.1\r";
  const std::string body = "OBR|1||S1\rOBX|1|NM|HGB||13\r";
  const std::string nomatch = head + "OBR|1||NOMATCH\rOBX|1|NM|HGB||13\r";
  return {
      {"hl7", kVT + "junk" + kFS + "\r", Ack("junk").size(), kVT + nomatch + kFS + "\r", Ack(nomatch).size(),
       kVT + head, 0, body + kFS + "\r", Ack(head + body).size()},
      {"astm", kENQ + Frame(1, "junk") + kEOT, 2,
       kENQ + Frame(1, "O|1|NOMATCH") + Frame(2, "R|1|^^^HGB|13.2") + Frame(3, "L|1") + kEOT, 4,
       kENQ + Frame(1, "H|\\^&"), 2,
       Frame(2, "O|1|S1") + Frame(3, "R|1|^^^HGB|13.2") + Frame(4, "L|1") + kEOT, 3},
  };
}

enum class State { kIdle, kJunk, kResult, kMid, kJunkThenMid, kUnmatched, kUnmatchedThenMid, kLeftThenMid };

void Enter(Peer& p, const Proto& pr, State s, int port, const char* host) {
  if (s == State::kJunk || s == State::kJunkThenMid) {
    p.Send(pr.junk);
    EXPECT_EQ(p.Read(pr.junk_reply).size(), pr.junk_reply);
  }
  if (s == State::kUnmatched || s == State::kUnmatchedThenMid) {
    p.Send(pr.unmatched);
    EXPECT_EQ(p.Read(pr.unmatched_reply).size(), pr.unmatched_reply);
  }
  if (s == State::kLeftThenMid) {  // another connection of the host leaves in the middle of a message
    {
      Peer left(port, host);
      left.Send(pr.start);
      EXPECT_EQ(left.Read(pr.start_reply).size(), pr.start_reply);
    }
    std::this_thread::sleep_for(100ms);  // its leaving seen
  }
  if (s == State::kResult || s == State::kMid || s == State::kJunkThenMid || s == State::kUnmatchedThenMid ||
      s == State::kLeftThenMid) {
    p.Send(pr.start);
    EXPECT_EQ(p.Read(pr.start_reply).size(), pr.start_reply);
  }
  if (s == State::kResult) {
    p.Send(pr.rest);
    EXPECT_EQ(p.Read(pr.rest_reply).size(), pr.rest_reply);
  }
  std::this_thread::sleep_for(100ms);  // delivered and accounted for
}

// A full port of two connections, x the older and y the newer, meets a
// newcomer z: the connection closed is the one longest without delivered
// results matched to a sample, never one in the middle of a message unless
// its host has sent junk or left a message unfinished; when both are in the
// middle of a message, z is closed.
TEST(AnalyserListeners, WhoMakesRoomWhenThePortIsFull) {
  using S = State;
  struct Case {
    S x, y;
    char closed;  // 'x', 'y' or 'z'
  };
  const Case cases[] = {
      {S::kResult, S::kJunk, 'y'},           // junk earns no place
      {S::kResult, S::kIdle, 'y'},           // nor does being newer
      {S::kResult, S::kResult, 'x'},         // the older results
      {S::kJunk, S::kIdle, 'x'},             // neither has results: the earlier
      {S::kIdle, S::kMid, 'x'},              //
      {S::kMid, S::kResult, 'y'},            // a message under way is spared
      {S::kMid, S::kMid, 'z'},               //
      {S::kJunkThenMid, S::kResult, 'x'},    // unless its host sent junk
      {S::kResult, S::kUnmatched, 'y'},      // results matching no sample earn no place
      {S::kUnmatched, S::kIdle, 'x'},        //
      {S::kUnmatchedThenMid, S::kMid, 'z'},  // nor do they cost the host its sparing
      {S::kLeftThenMid, S::kResult, 'x'},    // a host that left a message unfinished is not spared
  };
  ListenerOptions opts = Loopback();
  opts.max_connections = 2;
  for (const Proto& pr : Protos()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(pr.name) + " x=" + std::to_string(int(c.x)) + " y=" + std::to_string(int(c.y)));
      Listeners set(Logger::Discard(), opts);
      Inbox inbox;
      ASSERT_FALSE(set.Start(1, ":0", pr.name, inbox.handler()));
      const int port = PortOf(set, 1);
      Peer x(port, "127.0.0.2");
      Enter(x, pr, c.x, port, "127.0.0.2");
      Peer y(port, "127.0.0.3");
      Enter(y, pr, c.y, port, "127.0.0.3");
      Peer z(port, "127.0.0.4");
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE((c.closed == 'x' ? x : c.closed == 'y' ? y : z).ServerClosed(2s)) << c.closed;
      for (auto [name, p] : {std::pair{'x', &x}, {'y', &y}, {'z', &z}}) {
        if (name != c.closed) {
          EXPECT_FALSE(p->ServerClosed(50ms)) << name;
        }
      }
    }
  }
}

// A port tied to its analyser's address closes every other address's
// connection before reading a byte, logs each such address once however
// often it comes back, and closes the others' open connections when the
// tie is made on a port that was open to any.
TEST(AnalyserListeners, APortTiedToAnAddressTakesThatAddressOnly) {
  std::mutex mu;
  std::string log;
  auto logger = std::make_shared<Logger>([&](std::string_view line) {
    std::lock_guard lock(mu);
    log += line;
    log += '\n';
  });
  Listeners set(logger, Loopback());
  Inbox inbox;
  ASSERT_FALSE(set.Start(1, ":0", "astm", inbox.handler()));
  const int port = PortOf(set, 1);
  Peer before(port, "127.0.0.3");  // open to any: in the middle of a message
  before.Send(kENQ);
  ASSERT_EQ(before.Read(1), kACK);
  Peer own(port, "127.0.0.2");
  own.Send(kENQ + Frame(1, "O|1|S1"));
  ASSERT_EQ(own.Read(2), kACK + kACK);

  // Tied while both are open, to the address as written with blanks and
  // mapped into IPv6.
  const auto source = SourceAddress(" ::ffff:127.0.0.2 ");
  ASSERT_EQ(source, "127.0.0.2");
  ASSERT_FALSE(set.Start(1, ":" + std::to_string(port), "astm", inbox.handler(), *source));
  EXPECT_TRUE(before.ServerClosed());
  own.Send(Frame(2, "R|1|^^^HGB|13.2") + Frame(3, "L|1") + kEOT);
  EXPECT_EQ(own.Read(2), kACK + kACK);
  EXPECT_EQ(inbox.Wait(1).size(), 1u);

  for (int i = 0; i < 30; ++i) {
    Peer other(port, i % 2 ? "127.0.0.3" : "127.0.0.1");
    other.Send(kENQ);
    EXPECT_EQ(other.Read(1, 1s), "") << "refused before a byte is read";
  }
  Peer fresh(port, "127.0.0.2");
  fresh.Send(HGBTransmission());
  EXPECT_EQ(fresh.Read(6), std::string(6, kACK[0]));
  EXPECT_EQ(inbox.Wait(2).size(), 2u);
  EXPECT_EQ(inbox.From(), (std::vector<std::string>{"127.0.0.2", "127.0.0.2"}));
  EXPECT_EQ(set.Status(1)->results_from, "127.0.0.2");

  std::lock_guard lock(mu);
  size_t refusals = 0;
  for (size_t at = 0;
       (at = log.find("the port takes connections from 127.0.0.2 only", at)) != std::string::npos; ++at)
    ++refusals;
  EXPECT_EQ(refusals, 2u) << log;  // 127.0.0.1 and 127.0.0.3, once each
}

TEST(AnalyserSourceAddress, Table) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"  192.168.1.20\t", "192.168.1.20"},
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"fe80::1%1", "fe80::1"},
      {"192.168.1", std::nullopt},
      {"192.168.1.256", std::nullopt},
      {"192.168.1.20:5100", std::nullopt},
      {"analyser.lan", std::nullopt},
      {"192.168.1.20 x", std::nullopt},
      {"", std::nullopt},
      // Trailing junk after a NUL, or any control byte.
      {std::string("10.1.2.3\0x", 10), std::nullopt},
      {std::string("10.1.2.3\0", 9), std::nullopt},
      {"10.1.2.3\n", std::nullopt},
      // Addresses no connection comes from.
      {"0.0.0.0", std::nullopt},
      {"0.1.2.3", std::nullopt},
      {"::", std::nullopt},
      {"::ffff:0.0.0.0", std::nullopt},
      {"255.255.255.255", std::nullopt},
      {"::ffff:255.255.255.255", std::nullopt},
      {"224.0.0.1", std::nullopt},
      {"239.255.255.250", std::nullopt},
      {"ff02::1", std::nullopt},
      {"FF05::1:3", std::nullopt},
      // A .255 or .0 may be a host of a network larger than a /24.
      {"10.20.0.255", "10.20.0.255"},
      {"10.20.1.0", "10.20.1.0"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(SourceAddress(text), want) << testing::PrintToString(text);
  // The broadcast address of each network this computer is on.
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr || i->ifa_broadaddr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr, text, sizeof text);
    EXPECT_EQ(SourceAddress(text), std::nullopt) << text;
  }
  ::freeifaddrs(list);
}

// A batch sent slowly, frame after frame, as through a serial bridge, is
// never cut: four times the gap allowed between frames from its start to
// its end, delivered whole.
TEST(AnalyserListeners, ASlowBatchThatKeepsSendingFramesIsDeliveredWhole) {
  ListenerOptions opts = Loopback();
  opts.frame_gap = 500ms;
  struct Case {
    const char* protocol;
    std::string start, end;
    std::vector<std::string> parts;
    std::string want;  // what is delivered; empty: the parts
  };
  Case astm{"astm", kENQ, kEOT, {}, {}};
  Case hl7{"hl7", kVT, kFS + "\r", {}, {}};
  hl7.parts.push_back("MSH|^~\\&|LIS|LAB|||||ORU^R01|B1|P|2.3.1\r");
  const std::string pad(200, ' ');  // frames near their longest
  for (int i = 0; astm.parts.size() < 660; ++i) {
    const std::string sample = "O|" + std::to_string(i) + "|S" + std::to_string(i) + "|" + pad;
    const std::string result = "R|1|^^^HGB|13." + std::to_string(i % 10) + "|g/dL|12.0-16.0|N" + pad;
    astm.parts.push_back(Frame(2 * i + 1, sample));
    astm.parts.push_back(Frame(2 * i + 2, result));
    astm.want += sample.substr(0, sample.size() - pad.size()) + "\r" +
                 result.substr(0, result.size() - pad.size()) + "\r";
    hl7.parts.push_back("OBR|" + std::to_string(i) + "||S" + std::to_string(i) + "|" + pad + "\r");
    hl7.parts.push_back("OBX|1|NM|HGB||13|g/dL|" + pad + pad.substr(0, 20) + "\r");
  }
  astm.parts.push_back(Frame(5, "L|1"));
  astm.want += "L|1\r";
  for (const Case& c : {astm, hl7}) {
    SCOPED_TRACE(c.protocol);
    std::string whole;
    for (const std::string& p : c.parts) whole += p;
    ASSERT_GT(whole.size(), 150000u);
    // A run in which this sender itself fell silent for half the gap or
    // more (a machine too busy to run it) shows nothing about the
    // listener: it is sent again, up to three times in all.
    for (int attempt = 1;; ++attempt) {
      Listeners set(Logger::Discard(), opts);
      Inbox inbox;
      ASSERT_FALSE(set.Start(1, ":0", c.protocol, inbox.handler()));
      Peer slow(PortOf(set, 1));
      slow.Send(c.start);
      const auto began = std::chrono::steady_clock::now();
      auto last = began;
      std::chrono::steady_clock::duration silent{};
      auto send = [&](std::string_view part) {
        const auto now = std::chrono::steady_clock::now();
        silent = std::max(silent, now - last);
        slow.Send(part);
        last = std::chrono::steady_clock::now();
      };
      // In halves, 4 ms apart: 660 parts over two and a half seconds.
      for (const std::string& p : c.parts) {
        send(std::string_view(p).substr(0, p.size() / 2));
        std::this_thread::sleep_for(1ms);
        send(std::string_view(p).substr(p.size() / 2));
        std::this_thread::sleep_for(3ms);
      }
      send(c.end);
      if (silent >= opts.frame_gap / 2 && attempt < 3) continue;
      EXPECT_GT(std::chrono::steady_clock::now() - began, 4 * opts.frame_gap);
      std::vector<std::string> got = inbox.Wait(1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], c.want.empty() ? whole : c.want);
      break;
    }
  }
}

TEST(AnalyserBindHost, LoopbackOnly) {
  struct Case {
    const char* addr;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1"},
      {"127.0.0.2:8080", "127.0.0.2"},
      {"[::1]:8080", "::1"},
      {"localhost:8080", "localhost"},
      {"0.0.0.0:8080", ""},
      {":8080", ""},
      {"192.168.1.5:8080", ""},
      {"[::]:8080", ""},
      {"8080", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BindHost(c.addr), c.want) << c.addr;
}

}  // namespace
}  // namespace corv::analyser
