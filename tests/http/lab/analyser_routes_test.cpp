// Analysers through the real router on 127.0.0.1, on a SQLite file and on
// PostgreSQL (hosted edition): analysers set up over the API receive ASTM
// and HL7 messages over real TCP on 127.0.0.1 and acknowledge them, the
// runs match received samples and are corrected and verified into lab
// results; imported files, matching by hand, setting aside, panic values
// and the routes' refusals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "analyser/message.h"
#include "analyser/testframes.h"
#include "base/disk_space.h"
#include "base/text.h"
#include "http/lab/analyser_handlers.h"
#include "lab_route_fixture.h"
#include "service/clinical/clinical.h"
#include "service/lab/analysers.h"
#include "testkit/testkit.h"

namespace corv::labtest {
namespace {

using analyser::testframes::Frame;
using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::Q;
using routetest::TextAt;
using servicetest::Engine;
using namespace std::chrono_literals;

// A connection to an analyser port on 127.0.0.1, from 127.0.0.1 or from
// another loopback address standing for another host on the network.
class Peer {
 public:
  explicit Peer(int port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Peer() { ::close(fd_); }
  void Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Exactly n bytes, or fewer when nothing more comes within 5 s.
  std::string Read(size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[512];
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

class AnalyserRoutesTest : public LabRoutes {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LabRoutes::SetUp());
    if (IsSkipped()) return;
    cbc = LabItem("CBC", "edta");
    a1c = LabItem("A1C", "edta");
    glu = LabItem("GLU", "fluoride");
  }
  static std::string Code(const std::string& code, int64_t item, const std::string& extra = "") {
    return "{\"code\":" + Q(code) + ",\"rateItemId\":" + N(item) + extra + "}";
  }
  // extra: more fields, each with its leading comma.
  testhttp::Reply Save(const std::string& name, const std::string& protocol, int port,
                       const std::string& codes, int64_t id = 0, const std::string& extra = "") {
    return Post(owner, "/api/analysers",
                "{\"id\":" + N(id) + ",\"name\":" + Q(name) + ",\"protocol\":" + Q(protocol) + ",\"port\":" +
                    std::to_string(port) + ",\"active\":true" + extra + ",\"codes\":[" + codes + "]}");
  }
  int64_t SaveID(const std::string& name, const std::string& protocol, int port, const std::string& codes) {
    auto r = Save(name, protocol, port, codes);
    EXPECT_EQ(r.status, 200) << r.body;
    return IntAt(Parse(r.body), "id");
  }
  // Drawn and received at the counter: the numbers of the visit's samples.
  std::vector<std::string> Drawn(const std::vector<int64_t>& items) {
    auto r = Post(lab, "/api/lab/samples/collect", "{\"visitId\":" + N(PaidVisit(items)) + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    const json::Value drawn = Parse(r.body);
    for (const auto& s : drawn.Find("samples")->items()) out.push_back(TextAt(s, "number"));
    return out;
  }
  json::Value Verify() { return Parse(Get(lab, "/api/lab/verify").body); }
  // The verification list once it holds n runs to verify (within 5 s).
  json::Value VerifyOnce(size_t n) {
    for (int i = 0; i < 100; ++i) {
      json::Value v = Verify();
      if (v.Find("toVerify")->items().size() >= n) return v;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the runs did not arrive";
    return Verify();
  }
  testhttp::Reply Import(int64_t analyser, const std::string& body, const std::string& type = "text/plain") {
    return testhttp::Fetch(port(), "POST", "/api/lab/analysers/" + N(analyser) + "/import",
                           {{"Cookie", lab}, {"Content-Type", type}}, body);
  }

  // A real analyser's message for the sample, step by step: what it sends
  // and what each step is answered with.
  using Steps = std::vector<std::pair<std::string, std::string>>;
  static Steps RealMessage(const std::string& protocol, const std::string& sample) {
    if (protocol == "hl7") {
      const std::string msg = "MSH|^~\\&|LIS|LAB|||||ORU^R01|" + sample + "|P|2.3.1\rOBR|1||" + sample +
                              "\rOBX|1|NM|HGB^Haemoglobin||12.9|g/dL\r";
      return {{"\x0b", ""}, {msg + "\x1c\r", analyser::Ack(msg)}};
    }
    return {{"\x05", "\x06"},
            {Frame(1, "H|\\^&|||"), "\x06"},
            {Frame(2, "O|1|" + sample), "\x06"},
            {Frame(3, "R|1|^^^HGB|12.9|g/dL"), "\x06"},
            {Frame(4, "L|1"), "\x06"},
            {"\x04", ""}};
  }
  // A message without results, framed, and what it is answered with.
  static std::pair<std::string, std::string> Junk(const std::string& protocol) {
    if (protocol == "hl7") return {"\x0bjunk\x1c\r", analyser::Ack("junk")};
    return {"\x05" + Frame(1, "junk") + "\x04", "\x06\x06"};
  }
  static void Send(Peer& p, const Steps& steps, size_t from, size_t to) {
    for (size_t i = from; i < to && i < steps.size(); ++i) {
      p.Send(steps[i].first);
      EXPECT_EQ(p.Read(steps[i].second.size()), steps[i].second) << "step " << i;
    }
  }
  // True once the verification list holds a run for the sample (within 5 s).
  bool Filed(const std::string& sample) {
    for (int i = 0; i < 100; ++i) {
      const json::Value list = Verify();
      for (const auto& r : list.Find("toVerify")->items()) {
        if (TextAt(r, "sample") == sample) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // One HL7 message of haemoglobin results, one per sample, from the
  // address (null: 127.0.0.1), its acknowledgement read.
  static void SendHL7(int port, const char* from, const std::vector<std::string>& numbers,
                      const std::string& hb) {
    std::string msg = "MSH|^~\\&|LIS|LAB|||||ORU^R01|M" + hb + "|P|2.3.1\r";
    for (const std::string& n : numbers)
      msg += "OBR|1||" + n + "\rOBX|1|NM|HGB^Haemoglobin||" + hb + "|g/dL\r";
    Peer p(port, from);
    p.Send("\x0b" + msg + "\x1c\r");
    p.Read(analyser::Ack(msg).size());
  }
  // Each run to verify as "{sample} {address}[ new]", sorted, once n are
  // listed (within 5 s).
  std::vector<std::string> Sources(size_t n) {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
      out.clear();
      const json::Value list = Verify();
      for (const auto& r : list.Find("toVerify")->items()) {
        out.push_back(TextAt(r, "sample") + " " + TextAt(r, "from") +
                      (r.Find("newAddress")->boolean() ? " new" : ""));
      }
      if (out.size() >= n) break;
      std::this_thread::sleep_for(50ms);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  int64_t cbc = 0, a1c = 0, glu = 0;
};

TEST_P(AnalyserRoutesTest, ResultsArriveOverTCPAndAreVerified) {
  const json::Value empty = Verify();
  EXPECT_TRUE(empty.Find("toVerify")->items().empty());
  EXPECT_TRUE(empty.Find("unmatched")->items().empty());
  EXPECT_FALSE(empty.Find("signOff")->boolean());

  const auto cbc_samples = Drawn({cbc});
  const auto glu_samples = Drawn({glu});
  const int astm_port = testkit::FreePort(), hl7_port = testkit::FreePort();
  auto saved = Save("Cell counter", "astm", astm_port,
                    Code("hgb", cbc, ",\"analyte\":\"Haemoglobin\",\"unit\":\"g/dL\",\"panicLow\":7"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const json::Value astm = Parse(saved.body);
  EXPECT_TRUE(astm.Find("listening")->boolean());
  EXPECT_EQ(TextAt(astm, "address"), "127.0.0.1:" + std::to_string(astm_port));
  EXPECT_EQ(TextAt(astm.Find("codes")->items()[0], "item"), "Test CBC");
  SaveID("Chemistry", "hl7", hl7_port, Code("GLU", glu));

  // ASTM: each ENQ and each frame is acknowledged; the sample number comes
  // in lower case.
  std::string lower = cbc_samples[0];
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string frames[] = {Frame(1, "H|\\^&|||"), Frame(2, "P|1"), Frame(3, "O|1|" + lower + "^1"),
                                Frame(4, "R|1|^^^HGB|13.2|g/dL|12.0-16.0|N"), Frame(5, "L|1")};
  Peer astm_peer(astm_port);
  astm_peer.Send("\x05");
  EXPECT_EQ(astm_peer.Read(1), "\x06");
  for (const auto& f : frames) {
    astm_peer.Send(f);
    EXPECT_EQ(astm_peer.Read(1), "\x06");
  }
  astm_peer.Send("\x04");

  // HL7 over MLLP: the acknowledgement echoes the control id.
  Peer hl7_peer(hl7_port);
  hl7_peer.Send("\x0bMSH|^~\\&|LIS|LAB|||||ORU^R01|MSG42|P|2.3.1\rOBR|1||" + glu_samples[0] +
                "\rOBX|1|NM|GLU^Glucose||5.4|mmol/L|3.9-5.5|N\r\x1c\r");
  const std::string ack = "\x0bMSH|^~\\&|CORVANTILE|LAB|||||ACK|MSG42|P|2.3.1\rMSA|AA|MSG42\r\x1c\r";
  EXPECT_EQ(hl7_peer.Read(ack.size()), ack);

  const json::Value list = VerifyOnce(2);
  const auto& runs = list.Find("toVerify")->items();
  ASSERT_EQ(runs.size(), 2u);
  const json::Value* hgb_run = nullptr;
  for (const auto& r : runs) {
    if (TextAt(r, "analyser") == "Cell counter") hgb_run = &r;
  }
  ASSERT_NE(hgb_run, nullptr);
  EXPECT_EQ(TextAt(*hgb_run, "sample"), cbc_samples[0]);
  EXPECT_EQ(TextAt(*hgb_run, "patient"), "Patient");
  EXPECT_GT(IntAt(*hgb_run, "sampleId"), 0);
  const std::regex instant(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  EXPECT_TRUE(std::regex_match(TextAt(*hgb_run, "receivedAt"), instant)) << TextAt(*hgb_run, "receivedAt");
  const json::Value& hgb = hgb_run->Find("values")->items()[0];
  EXPECT_EQ(TextAt(hgb, "analyte"), "Haemoglobin");
  EXPECT_EQ(TextAt(hgb, "flag"), "normal");
  EXPECT_EQ(hgb.Find("refHigh")->text(), "16");
  EXPECT_TRUE(hgb.Find("panicHigh") == nullptr);
  const std::string run = N(IntAt(*hgb_run, "id"));
  EXPECT_NE(t->Text("SELECT m.text FROM analyser_runs r JOIN analyser_messages m ON m.id = r.message_id "
                    "WHERE r.id = ?",
                    {IntAt(*hgb_run, "id")})
                .find("R|1|^^^HGB|13.2"),
            std::string::npos);

  // A correction keeps the analyser's reading beside it until set back.
  const std::string value = "/api/lab/runs/" + run + "/values/" + N(IntAt(hgb, "id"));
  const json::Value edited = Parse(Post(lab, value, "{\"value\":\"1,5\"}").body);
  EXPECT_EQ(edited.Find("values")->items()[0].Find("value")->text(), "15");
  EXPECT_EQ(TextAt(edited.Find("values")->items()[0], "original"), "13.2");
  // The corrected number takes one sign and an exponent; a text that is
  // not a number keeps no number at all.
  const std::pair<std::string, std::string> typed[] = {{"+4", "4"}, {"-2.5e1", "-25"}, {"+-5", ""}, {"inf", ""}};
  for (const auto& [text, number] : typed) {
    const json::Value got =
        Parse(Post(lab, value, "{\"value\":" + Q(text) + "}").body).Find("values")->items()[0];
    EXPECT_EQ(TextAt(got, "text"), text);
    EXPECT_EQ(got.Find("value")->is_null() ? "" : got.Find("value")->text(), number) << text;
  }
  const json::Value back = Parse(Post(lab, value, "{\"value\":\"13.2\"}").body);
  EXPECT_EQ(back.Find("values")->items()[0].Find("original"), nullptr);

  auto ok = Post(lab, "/api/lab/runs/" + run + "/verify", "{\"remarks\":\" fine \"}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(t->Text("SELECT status FROM orders WHERE rate_item_id = ?", {cbc}), "completed");
  EXPECT_EQ(
      t->Text("SELECT v.value_text FROM lab_result_values v JOIN lab_results r ON r.id = v.lab_result_id "
              "JOIN orders o ON o.id = r.order_id WHERE o.rate_item_id = ?",
              {cbc}),
      "13.2");
  EXPECT_EQ(ErrorOf(Post(lab, "/api/lab/runs/" + run + "/verify", "{}")),
            "that run has moved on — refresh the list");
  EXPECT_EQ(Verify().Find("toVerify")->items().size(), 1u);

  const json::Value analysers = Parse(Get(lab, "/api/lab/analysers").body);
  for (const auto& a : analysers.Find("analysers")->items()) {
    EXPECT_TRUE(std::regex_match(TextAt(a, "lastAt"), instant)) << TextAt(a, "name") << " " << TextAt(a, "lastAt");
  }
  // Port 0 stops the listener.
  auto off = Save("Cell counter", "astm", 0, Code("HGB", cbc), IntAt(astm, "id"));
  EXPECT_FALSE(Parse(off.body).Find("listening")->boolean());
  EXPECT_EQ(Parse(off.body).Find("address"), nullptr);
}

// Sixteen idle sockets held open from other hosts on the network do not
// keep the analyser out: its transmission is acknowledged and its run filed.
TEST_P(AnalyserRoutesTest, IdleSocketsDoNotStopTheAnalyserDelivering) {
  const auto samples = Drawn({cbc});
  const int port = testkit::FreePort();
  SaveID("Cell counter", "astm", port, Code("HGB", cbc));
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<Peer>(port, ("127.0.0." + std::to_string(2 + i / 2)).c_str()));
  }
  std::this_thread::sleep_for(100ms);

  Peer astm(port);
  astm.Send("\x05");
  ASSERT_EQ(astm.Read(1), "\x06");
  for (const auto& f : {Frame(1, "H|\\^&|||"), Frame(2, "O|1|" + samples[0]), Frame(3, "R|1|^^^HGB|12.9"),
                        Frame(4, "L|1")}) {
    astm.Send(f);
    EXPECT_EQ(astm.Read(1), "\x06");
  }
  astm.Send("\x04");
  const json::Value list = VerifyOnce(1);
  const auto& runs = list.Find("toVerify")->items();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(TextAt(runs[0], "sample"), samples[0]);
}

// Eight hosts open two sockets each, send one junk message, are answered,
// and then send a byte now and then: junk earns no place, so the analyser
// still gets in, has every step answered and its runs filed, and keeps its
// place while the squatters come back.
TEST_P(AnalyserRoutesTest, JunkSquattersDoNotShutTheAnalyserOut) {
  for (const std::string protocol : {"astm", "hl7"}) {
    SCOPED_TRACE(protocol);
    const std::string first = Drawn({cbc})[0], second = Drawn({cbc})[0];
    const int port = testkit::FreePort();
    SaveID("Counter " + protocol, protocol, port, Code("HGB", cbc));
    const auto [junk, answer] = Junk(protocol);
    std::vector<std::unique_ptr<Peer>> squatters;
    for (int i = 0; i < 16; ++i) {
      squatters.push_back(std::make_unique<Peer>(port, ("127.0.0." + std::to_string(2 + i / 2)).c_str()));
      squatters.back()->Send(junk);
      ASSERT_EQ(squatters.back()->Read(answer.size()), answer) << i;
    }
    for (auto& p : squatters) p->Send("x");
    std::this_thread::sleep_for(100ms);

    Peer analyser(port);
    const Steps steps = RealMessage(protocol, first);
    Send(analyser, steps, 0, steps.size());
    EXPECT_TRUE(Filed(first));

    Peer back(port, "127.0.0.10");
    back.Send(junk);
    EXPECT_EQ(back.Read(answer.size()), answer);
    const Steps again = RealMessage(protocol, second);
    Send(analyser, again, 0, again.size());
    EXPECT_TRUE(Filed(second));
  }
}

// Fifteen sockets from other hosts are fed a byte every 50 ms while the
// analyser pauses for a second in the middle of its message and a
// seventeenth connection arrives: the message under way is not the one
// closed.
TEST_P(AnalyserRoutesTest, FreshSocketsDoNotPushOutAMessageUnderWay) {
  struct Case {
    std::string protocol;
    size_t pause_at;  // the step the analyser pauses before: after VT, or after ENQ and two frames
  };
  for (const Case& c : {Case{"astm", 3}, Case{"hl7", 1}}) {
    SCOPED_TRACE(c.protocol);
    const std::string sample = Drawn({cbc})[0];
    const int port = testkit::FreePort();
    SaveID("Counter " + c.protocol, c.protocol, port, Code("HGB", cbc));
    std::vector<std::unique_ptr<Peer>> fresh;
    for (int i = 0; i < 15; ++i) {
      fresh.push_back(std::make_unique<Peer>(port, ("127.0.0." + std::to_string(2 + i / 2)).c_str()));
    }
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
      while (!stop) {
        for (auto& p : fresh) p->Send("x");
        std::this_thread::sleep_for(50ms);
      }
    });
    std::this_thread::sleep_for(100ms);

    Peer analyser(port);
    const Steps steps = RealMessage(c.protocol, sample);
    Send(analyser, steps, 0, c.pause_at);
    std::this_thread::sleep_for(1s);
    Peer late(port, "127.0.0.10");
    std::this_thread::sleep_for(100ms);
    Send(analyser, steps, c.pause_at, steps.size());
    EXPECT_TRUE(Filed(sample));
    stop = true;
    feeder.join();
  }
}

// Results that match no sample do not make an address the analyser's; the
// address of matched results is offered, and once the analyser is tied to
// it, sixteen sockets from eight other hosts squatting in three ways (a
// message start held and dropped just before its time, then again; the
// same with a made-up result now and then; junk, then a byte now and then)
// do not stop the analyser: every step of every message is answered and
// every message filed, and nothing of theirs is.
TEST_P(AnalyserRoutesTest, AnAnalyserTiedToItsAddressIsServedWhileOthersSquat) {
  for (const std::string protocol : {"astm", "hl7"}) {
    SCOPED_TRACE(protocol);
    t->Exec("DELETE FROM analyser_values");
    t->Exec("DELETE FROM analyser_runs");
    const int port = testkit::FreePort();
    const int64_t id = SaveID("Counter " + protocol, protocol, port, Code("HGB", cbc));
    auto listed = [&] {
      const json::Value all = Parse(Get(lab, "/api/lab/analysers").body);
      for (const auto& a : all.Find("analysers")->items()) {
        if (IntAt(a, "id") == id) return a;
      }
      return json::Value();
    };
    const Steps made_up = RealMessage(protocol, "S-000000-0001");
    {
      Peer stranger(port, "127.0.0.5");
      Send(stranger, made_up, 0, made_up.size());
      for (int i = 0; i < 100 && Verify().Find("unmatched")->items().empty(); ++i)
        std::this_thread::sleep_for(50ms);
      ASSERT_EQ(Verify().Find("unmatched")->items().size(), 1u);
    }
    EXPECT_EQ(listed().Find("resultsFrom"), nullptr);
    EXPECT_EQ(TextAt(listed(), "sourceAddress"), "");
    {
      Peer own(port);
      const std::string sample = Drawn({cbc})[0];
      Send(own, RealMessage(protocol, sample), 0, RealMessage(protocol, sample).size());
      ASSERT_TRUE(Filed(sample));
    }
    EXPECT_EQ(TextAt(listed(), "resultsFrom"), "127.0.0.1");

    // Tied to it, as written with blanks and mapped into IPv6.
    auto tied = Save("Counter " + protocol, protocol, port, Code("HGB", cbc), id,
                     ",\"sourceAddress\":\" ::ffff:127.0.0.1 \"");
    ASSERT_EQ(tied.status, 200) << tied.body;
    EXPECT_EQ(TextAt(Parse(tied.body), "sourceAddress"), "127.0.0.1");
    const int64_t runs_before = t->Int("SELECT COUNT(*) FROM analyser_runs");

    const auto [junk, answer] = Junk(protocol);
    const std::string start = protocol == "hl7" ? "\x0b" : "\x05";
    std::atomic<bool> stop{false};
    std::vector<std::thread> squatters;
    for (int slot = 0; slot < 16; ++slot) {
      squatters.emplace_back([&, slot] {
        const std::string host = "127.0.0." + std::to_string(2 + slot / 2);
        const auto until = std::chrono::steady_clock::now() + 30s;  // bounded whatever happens
        while (!stop && std::chrono::steady_clock::now() < until) {
          Peer p(port, host.c_str());
          if (slot % 3 == 2) {
            p.Send(junk);
            for (int i = 0; i < 6 && !stop; ++i) {
              std::this_thread::sleep_for(50ms);
              p.Send("x");
            }
            continue;
          }
          p.Send(start);
          for (int i = 0; i < 6 && !stop; ++i) {
            std::this_thread::sleep_for(50ms);
            if (slot % 3 == 1 && i == 3) {
              for (const auto& step : made_up) p.Send(step.first);
            }
          }
        }
      });
    }
    std::this_thread::sleep_for(200ms);
    std::vector<std::string> samples;
    Peer own(port);
    for (int i = 0; i < 6; ++i) {
      samples.push_back(Drawn({cbc})[0]);
      const Steps steps = RealMessage(protocol, samples.back());
      Send(own, steps, 0, steps.size());
      std::this_thread::sleep_for(100ms);
    }
    for (const std::string& sample : samples) EXPECT_TRUE(Filed(sample)) << sample;
    stop = true;
    for (auto& th : squatters) th.join();
    EXPECT_EQ(t->Int("SELECT COUNT(*) FROM analyser_runs") - runs_before, 6);
  }
}

// On a port open to any address a device elsewhere on the network sends
// guessed sample numbers: every run shows the address it came from, the
// stranger's are marked as from a new address however often they come
// (the analyser's own are not, and an imported file has no address), and
// the analyser lists each address that sent it matched results in the last
// 7 days, so the owner ties it to the right one; tied, every other
// address's runs stay marked.
TEST_P(AnalyserRoutesTest, RunsShowTheirAddressAndAStrangerOnAnOpenPortIsMarked) {
  const int port = testkit::FreePort();
  const int64_t id = SaveID("Counter", "hl7", port, Code("HGB", cbc));
  const std::vector<std::string> samples = {Drawn({cbc})[0], Drawn({cbc})[0], Drawn({cbc})[0]};
  auto send = [&](const char* from, const std::vector<std::string>& numbers, const std::string& hb) {
    SendHL7(port, from, numbers, hb);
  };
  auto runs = [&](size_t want) {
    std::map<std::string, std::vector<std::string>> by_value;  // "13.2 S-..." -> from, marked
    for (int i = 0; i < 100; ++i) {
      by_value.clear();
      size_t n = 0;
      const json::Value list = Verify();
      for (const char* which : {"toVerify", "unmatched"}) {
        for (const auto& r : list.Find(which)->items()) {
          ++n;
          const json::Value* v = r.Find("values")->items().empty() ? nullptr : &r.Find("values")->items()[0];
          by_value[(v ? v->Find("value")->text() : std::string("?")) + " " + TextAt(r, "sample")].push_back(
              TextAt(r, "from", "-") + (r.Find("newAddress")->boolean() ? " new" : ""));
        }
      }
      if (n >= want) break;
      std::this_thread::sleep_for(50ms);
    }
    return by_value;
  };
  send(nullptr, {samples[0]}, "13.2");
  ASSERT_TRUE(Filed(samples[0]));
  send("127.0.0.5", samples, "4.1");
  send("127.0.0.5", {samples[1]}, "4.2");
  send("127.0.0.7", {"S-000000-0001"}, "4.3");
  ASSERT_EQ(Import(id, "MSH|^~\\&|X|Y|||||ORU^R01|1|P|2.3.1\rOBR|1||" + samples[2] + "\rOBX|1|NM|HGB||12.5\r")
                .status,
            200);
  using Marks = std::map<std::string, std::vector<std::string>>;
  const Marks open = {
      {"13.2 " + samples[0], {"127.0.0.1"}},
      {"4.1 " + samples[0], {"127.0.0.5 new"}},
      {"4.1 " + samples[1], {"127.0.0.5 new"}},
      {"4.1 " + samples[2], {"127.0.0.5 new"}},
      {"4.2 " + samples[1], {"127.0.0.5 new"}},
      {"? S-000000-0001", {"127.0.0.7 new"}},  // matches nothing: its value is for no test
      {"12.5 " + samples[2], {"-"}},
  };
  EXPECT_EQ(runs(7), open);

  // Verifying the analyser's own run changes nothing for the stranger.
  const json::Value list = Verify();
  for (const auto& r : list.Find("toVerify")->items()) {
    if (TextAt(r, "from") == "127.0.0.1") {
      ASSERT_EQ(Post(lab, "/api/lab/runs/" + N(IntAt(r, "id")) + "/verify", "{}").status, 200);
    }
  }
  Marks verified = open;
  verified.erase("13.2 " + samples[0]);
  verified.erase("4.1 " + samples[0]);  // its sample's test is done: the run no longer has a value to verify
  Marks now = runs(0);
  now.erase("4.1 " + samples[0]);
  now.erase("? " + samples[0]);
  EXPECT_EQ(now, verified);

  // The owner sees who sent matched results lately, the latest first; a
  // run older than 7 days no longer counts.
  auto senders = [&] {
    std::vector<std::string> out;
    const json::Value all = Parse(Get(owner, "/api/lab/analysers").body);
    for (const auto& a : all.Find("analysers")->items()) {
      if (IntAt(a, "id") != id) continue;
      for (const auto& s : a.Find("senders")->items()) {
        EXPECT_TRUE(std::regex_match(TextAt(s, "lastAt"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
            << s.Dump();
        out.push_back(TextAt(s, "address") + " " + std::to_string(IntAt(s, "runs")) +
                      (s.Find("newAddress")->boolean() ? " new" : ""));
      }
    }
    return out;
  };
  t->Exec(
      "UPDATE analyser_runs SET received_at = '2020-01-01 00:00:00' WHERE id = (SELECT MIN(r.id) FROM "
      "analyser_runs r JOIN analyser_messages m ON m.id = r.message_id WHERE m.from_address = '127.0.0.1')");
  EXPECT_EQ(senders(), (std::vector<std::string>{"127.0.0.5 4 new"}));
  t->Exec("UPDATE analyser_runs SET received_at = ? WHERE received_at = '2020-01-01 00:00:00'",
          {Clock::System().Now() - std::chrono::hours(24 * 7 - 1)});
  EXPECT_EQ(senders(), (std::vector<std::string>{"127.0.0.5 4 new", "127.0.0.1 1"}));

  // The analyser comes back on another address (a new lease): marked until
  // a run from it is verified, then known.
  const std::string later = Drawn({cbc})[0], again = Drawn({cbc})[0];
  send("127.0.0.9", {later}, "13.4");
  now = runs(verified.size() + 2);
  now.erase("4.1 " + samples[0]);
  now.erase("? " + samples[0]);
  EXPECT_EQ(now["13.4 " + later], std::vector<std::string>{"127.0.0.9 new"});
  const json::Value relisted = Verify();
  for (const auto& r : relisted.Find("toVerify")->items()) {
    if (TextAt(r, "sample") == later) {
      ASSERT_EQ(Post(lab, "/api/lab/runs/" + N(IntAt(r, "id")) + "/verify", "{}").status, 200);
    }
  }
  send("127.0.0.9", {again}, "13.5");
  verified["13.5 " + again] = {"127.0.0.9"};
  now = runs(verified.size() + 1);
  now.erase("4.1 " + samples[0]);
  now.erase("? " + samples[0]);
  EXPECT_EQ(now, verified);
  // (Within one second the order is by address.)
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(senders()), (std::vector<std::string>{"127.0.0.1 1", "127.0.0.5 4 new", "127.0.0.9 2"}));

  // Tied to one address, every other's runs are marked.
  ASSERT_EQ(Save("Counter", "hl7", port, Code("HGB", cbc), id, ",\"sourceAddress\":\"127.0.0.1\"").status,
            200);
  verified["13.5 " + again] = {"127.0.0.9 new"};
  now = runs(0);
  now.erase("4.1 " + samples[0]);
  now.erase("? " + samples[0]);
  EXPECT_EQ(now, verified);
  EXPECT_EQ(sorted(senders()),
            (std::vector<std::string>{"127.0.0.1 1", "127.0.0.5 4 new", "127.0.0.9 2 new"}));
}

// A device that sent matched results before the analyser itself did is
// not marked at first, and the analyser is; once the analyser's own results
// are verified, it is the one known and the device is marked.
TEST_P(AnalyserRoutesTest, OnceResultsAreVerifiedTheirAddressIsTheOneKnown) {
  const int port = testkit::FreePort();
  SaveID("Counter", "hl7", port, Code("HGB", cbc));
  const std::string a = Drawn({cbc})[0], b = Drawn({cbc})[0], c = Drawn({cbc})[0];
  SendHL7(port, "127.0.0.5", {a}, "4.1");
  ASSERT_TRUE(Filed(a));
  SendHL7(port, nullptr, {b}, "13.2");
  EXPECT_EQ(Sources(2), (std::vector<std::string>{a + " 127.0.0.5", b + " 127.0.0.1 new"}));
  const json::Value list = Verify();
  for (const auto& r : list.Find("toVerify")->items()) {
    if (TextAt(r, "sample") == b) {
      ASSERT_EQ(Post(lab, "/api/lab/runs/" + N(IntAt(r, "id")) + "/verify", "{}").status, 200);
    }
  }
  SendHL7(port, nullptr, {c}, "13.1");
  EXPECT_EQ(Sources(2), (std::vector<std::string>{a + " 127.0.0.5 new", c + " 127.0.0.1"}));
}

// A message's text is kept once however many runs it files. A message
// past the bound on runs is refused whole; one sending address may file at
// most so many runs and bytes an hour to an analyser open to any address,
// a message past either refused whole; nothing comes in to an open
// analyser while the data disk is under its reserve, while a tied one goes
// on; and a tied analyser takes nothing from another address. Each refusal
// is logged once, however often met.
TEST_P(AnalyserRoutesTest, WhatMessagesMayFileIsBounded) {
  std::mutex mu;
  std::string log;
  auto logger = std::make_shared<Logger>([&](std::string_view line) {
    std::lock_guard lock(mu);
    log += line;
    log += '\n';
  });
  auto logged = [&](const std::string& text) {
    std::lock_guard lock(mu);
    int n = 0;
    for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  std::atomic<uint64_t> free{uint64_t{8} << 30};
  service::IngestLimits limits;
  limits.runs_per_message = 5;
  limits.open_runs_per_hour = 8;
  limits.open_bytes_per_hour = 2000;
  limits.disk = std::make_shared<DiskReserve>(reports_dir, uint64_t{1} << 30, [&](const std::string&) {
    return Result<DiskUsage>(DiskUsage{free.load(), uint64_t{100} << 30});
  });
  FixedClock clock(timeutil::FromUnix(1760000000));
  service::Analysers analysers(t->db, nullptr, nullptr, nullptr, logger, clock, limits);
  const int64_t open = SaveID("Open", "astm", 0, Code("HGB", cbc));
  auto tied_reply = Save("Tied", "astm", 0, Code("HGB", cbc), 0, ",\"sourceAddress\":\"127.0.0.9\"");
  ASSERT_EQ(tied_reply.status, 200) << tied_reply.body;
  const int64_t tied = IntAt(Parse(tied_reply.body), "id");
  auto batch = [](int n, const std::string& tag, size_t pad = 0) {
    std::string text = "H|\\^&|" + std::string(pad, ' ') + "\r";
    for (int i = 0; i < n; ++i) text += "O|1|S-" + tag + "-" + std::to_string(i) + "\rR|1|^^^HGB|13\r";
    return text + "L|1\r";
  };
  auto runs = [&](const std::string& text, int64_t id = 0, const std::string& from = "127.0.0.5") {
    auto filed = analysers.IngestFrom(t->ctx, id ? id : open, text, from);
    return filed.ok() ? std::to_string(filed->runs) : filed.error().message();
  };
  auto imported = [&](const std::string& text) {
    auto filed = analysers.Ingest(t->ctx, open, text);
    return filed.ok() ? std::to_string(*filed) : filed.error().message();
  };
  const std::string too_many =
      "the message holds more results than one message may file; send them in smaller messages";
  const std::string hour_full = "this address has sent the analyser as much as it may this hour; send it again later";
  const std::string disk_full =
      "the data disk is nearly full: analyser messages are refused until space is freed";

  // Seven results are refused whole, from the network or imported; five
  // are filed, all from the one text kept.
  EXPECT_EQ(runs(batch(7, "A")), too_many);
  EXPECT_EQ(imported(batch(6, "A")), too_many);
  EXPECT_EQ(runs(batch(6, "A"), tied, "127.0.0.9"), too_many);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM analyser_runs"), 0);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM analyser_messages"), 0);
  EXPECT_EQ(runs(batch(5, "A")), "5");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM analyser_messages"), 1);
  EXPECT_EQ(t->Text("SELECT text FROM analyser_messages"), batch(5, "A"));
  EXPECT_EQ(t->Int("SELECT COUNT(DISTINCT message_id) FROM analyser_runs"), 1);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM analyser_runs WHERE raw <> '' OR message_id IS NULL"), 0);
  // The sender's eight: three more, then a message of one is refused
  // whole as a message of four was; another address has its own hour.
  EXPECT_EQ(runs(batch(4, "B")), hour_full);
  EXPECT_EQ(runs(batch(3, "B")), "3");
  EXPECT_EQ(runs(batch(1, "C")), hour_full);
  EXPECT_EQ(runs(batch(1, "C")), hour_full);
  EXPECT_EQ(runs(batch(2, "C"), 0, "127.0.0.6"), "2");
  // Bytes count as well as runs: 2,000 of them an hour.
  EXPECT_EQ(runs(batch(1, "P", 2000), 0, "127.0.0.7"), hour_full);
  EXPECT_EQ(runs(batch(1, "P", 1200), 0, "127.0.0.7"), "1");
  EXPECT_EQ(runs(batch(1, "Q", 1200), 0, "127.0.0.7"), hour_full);
  EXPECT_EQ(runs(batch(1, "Q"), 0, "127.0.0.7"), "1");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM analyser_runs"), 12);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM analyser_messages"), 5);
  // A tied analyser from its own address, and an imported file, are not
  // held to the hour.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(runs(batch(5, "T" + std::to_string(i)), tied, "127.0.0.9"), "5");
  EXPECT_EQ(imported(batch(5, "D")), "5");
  // An hour on, the sender files again.
  clock.Advance(std::chrono::hours(1));
  EXPECT_EQ(runs(batch(2, "E")), "2");
  EXPECT_EQ(logged("results, more than 5"), 2);  // once for each analyser
  EXPECT_EQ(logged("MiB this hour"), 1);

  // Under the disk's reserve nothing to the open analyser is filed or
  // kept; the tied one goes on, as does a signed-in user's import.
  free = uint64_t{900} << 20;
  const int64_t runs_before = t->Int("SELECT COUNT(*) FROM analyser_runs");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(runs(batch(1, "F"), 0, "127.0.0.8"), disk_full);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM analyser_runs"), runs_before);
  EXPECT_EQ(runs(batch(1, "F"), tied, "127.0.0.9"), "1");
  EXPECT_EQ(imported(batch(1, "G")), "1");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM analyser_runs"), runs_before + 2);
  EXPECT_EQ(logged(disk_full), 1);

  free = uint64_t{8} << 30;
  EXPECT_EQ(runs(batch(1, "H"), tied, "127.0.0.5"),
            "the message did not come from the analyser's own address");
  EXPECT_EQ(runs(batch(1, "H"), tied, "127.0.0.9"), "1");
}

// Through the real listeners, on both protocols: an analyser is told a
// message was taken (ASTM: its terminator frame ACKed; HL7: AA) only once
// its runs are committed. Each refusal (the disk's reserve, the sender's
// hour, a message past the bound, a failure while filing) tells it "not
// taken" (ASTM: ENQ or the terminator frame NAKed; HL7: AR, or AE for the
// message that will never fit) and files nothing of the message; sent
// again once the cause is gone, it is filed once.
TEST_P(AnalyserRoutesTest, AnAnalyserIsToldAMessageWasTakenOnlyOnceItIsFiled) {
  std::atomic<uint64_t> free{uint64_t{8} << 30};
  service::IngestLimits limits;
  limits.runs_per_message = 3;
  limits.open_runs_per_hour = 4;
  limits.open_bytes_per_hour = 32 << 10;
  limits.disk = std::make_shared<DiskReserve>(reports_dir, uint64_t{1} << 30, [&](const std::string&) {
    return Result<DiskUsage>(DiskUsage{free.load(), uint64_t{100} << 30});
  });
  analyser::ListenerOptions listen;
  listen.bind_host = "127.0.0.1";
  FixedClock clock(timeutil::FromUnix(1760000000));
  auto analysers = std::make_shared<service::Analysers>(
      t->db, nullptr, nullptr, std::make_shared<analyser::Listeners>(Logger::Discard(), listen),
      Logger::Discard(), clock, limits);
  auto schema = t->schema_owner() ? t->schema_owner() : t->db;
  const bool sqlite = GetParam() == Engine::kSQLite;
  auto failing = [&](bool on) {
    const std::string sql =
        on ? (sqlite ? "CREATE TRIGGER refuse_bad BEFORE INSERT ON analyser_values WHEN NEW.code = 'BAD' "
                       "BEGIN SELECT RAISE(ABORT, 'values refused'); END;"
                     : "CREATE OR REPLACE FUNCTION refuse_bad() RETURNS trigger AS $$ BEGIN IF NEW.code = 'BAD' THEN "
                       "RAISE EXCEPTION 'values refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql; "
                       "CREATE TRIGGER refuse_bad BEFORE INSERT ON analyser_values FOR EACH ROW "
                       "EXECUTE FUNCTION refuse_bad();")
           : (sqlite ? "DROP TRIGGER refuse_bad;" : "DROP TRIGGER refuse_bad ON analyser_values;");
    Error err = schema->InTx(Ctx::Background(), [&](store::Tx& tx) { return tx.ExecScript(sql); });
    ASSERT_FALSE(err) << err.message();
  };

  // A message of one result per sample (the last sample's result coded
  // code), as the sender's steps: HL7 one block; ASTM ENQ, the frames, the
  // terminator frame, EOT.
  struct Msg {
    std::vector<std::string> steps;
    std::string resend;  // ASTM: the terminator frame sent again right after a NAK of a wrong one
  };
  int control = 0;
  // An ASTM message of the records after its header, one record a frame,
  // the terminator frame's checksum wrong when asked.
  auto astm = [&](const std::vector<std::string>& records, size_t pad = 0, bool wrong_checksum = false) {
    Msg m;
    int n = 1;
    std::string frames = Frame(n++, "H|\\^&|||" + std::string(pad, 'p'));
    for (const std::string& r : records) frames += Frame(n++, r);
    std::string terminator = Frame(n, "L|1|N");
    if (wrong_checksum) {
      m.resend = terminator;
      terminator[terminator.size() - 3] = terminator[terminator.size() - 3] == '0' ? '1' : '0';
    }
    m.steps = {"\x05", frames, terminator, "\x04"};
    return m;
  };
  auto message = [&](const std::string& protocol, const std::vector<std::string>& samples,
                     const std::string& code = "HGB", size_t pad = 0, bool wrong_checksum = false) {
    Msg m;
    if (protocol == "hl7") {
      std::string text = "MSH|^~\\&|LIS|LAB|||||ORU^R01|C" + std::to_string(++control) + "|P|2.3.1|" +
                         std::string(pad, 'p') + "\r";
      for (size_t i = 0; i < samples.size(); ++i) {
        text += "OBR|" + std::to_string(i + 1) + "||" + samples[i] + "\rOBX|1|NM|" +
                (i + 1 == samples.size() ? code : "HGB") + "^Hb||12.9|g/dL\r";
      }
      m.steps = {"\x0b" + text + "\x1c\r"};
      return m;
    }
    std::vector<std::string> records;
    for (size_t i = 0; i < samples.size(); ++i) {
      records.push_back("O|1|" + samples[i]);
      records.push_back("R|1|^^^" + (i + 1 == samples.size() ? code : std::string("HGB")) + "|12.9|g/dL");
    }
    return astm(records, pad, wrong_checksum);
  };
  // Sends the message and says how it was answered: "taken", "ENQ NAK",
  // "NAK" (the terminator frame), or the HL7 MSA's code and text.
  auto send = [&](Peer& p, const std::string& protocol, const Msg& m) -> std::string {
    if (protocol == "hl7") {
      p.Send(m.steps[0]);
      std::string reply;
      while (reply.empty() || reply.back() != '\r' || reply.find('\x1c') == std::string::npos) {
        std::string more = p.Read(1);
        if (more.empty()) return "no answer: " + reply;
        reply += more;
      }
      const size_t msa = reply.find("MSA|");
      if (msa == std::string::npos) return "no MSA: " + reply;
      std::vector<std::string> f = text::Split(reply.substr(msa, reply.find('\r', msa) - msa), "|");
      if (f.size() > 1 && f[1] == "AA") return "taken";
      return f.size() > 3 ? f[1] + " " + f[3] : f[1];
    }
    p.Send(m.steps[0]);
    if (p.Read(1) != "\x06") return "ENQ NAK";
    const size_t frames = std::count(m.steps[1].begin(), m.steps[1].end(), '\n');
    p.Send(m.steps[1]);
    EXPECT_EQ(p.Read(frames), std::string(frames, '\x06'));
    p.Send(m.steps[2]);
    std::string answer = p.Read(1);
    if (answer == "\x15" && !m.resend.empty()) {
      // Received wrong: sent again, as E1381's sender does.
      p.Send(m.resend);
      answer = p.Read(1);
    }
    if (answer != "\x06") return answer == "\x15" ? "NAK" : "no answer";
    p.Send(m.steps[3]);
    return "taken";
  };
  auto filed = [&](const std::string& sample) {
    return t->Int("SELECT COUNT(*) FROM analyser_runs WHERE sample_number = ?", {sample});
  };

  for (const std::string protocol : {"astm", "hl7"}) {
    SCOPED_TRACE(protocol);
    const bool hl7 = protocol == "hl7";
    auto save = [&](const std::string& name, const std::string& source) {
      service::Analyser a;
      a.name = name + " " + protocol;
      a.protocol = protocol;
      a.port = testkit::FreePort();
      a.source_address = source;
      for (const char* code : {"HGB", "BAD"}) {
        service::AnalyserCode c;
        c.code = code;
        c.rate_item_id = cbc;
        a.codes.push_back(c);
      }
      auto saved = analysers->Save(t->ctx, a);
      EXPECT_TRUE(saved.ok()) << saved.error().message();
      return a.port;
    };
    const int open = save("Open", ""), tied = save("Tied", "127.0.0.1");
    const std::string p = hl7 ? "H" : "A";
    auto s = [&](const std::string& tag) { return "S-" + p + "-" + tag; };
    auto reason = [&](const std::string& words) { return hl7 ? "AR " + words : std::string("NAK"); };

    // Past the bound on one message's runs: refused whole, for good.
    {
      Peer a(open);
      EXPECT_EQ(send(a, protocol, message(protocol, {s("M1"), s("M2"), s("M3"), s("M4")})),
                hl7 ? "AE the message holds more results than one message may file; send them in smaller messages"
                    : "NAK");
      EXPECT_EQ(filed(s("M1")), 0);
    }
    // Under the disk's reserve an open port's sender is refused (ASTM: at
    // its ENQ); the tied analyser goes on.
    free = uint64_t{900} << 20;
    {
      Peer a(open);
      EXPECT_EQ(send(a, protocol, message(protocol, {s("R1")})),
                hl7 ? "AR the data disk is nearly full: analyser messages are refused until space is freed"
                    : "ENQ NAK");
      Peer own(tied);
      EXPECT_EQ(send(own, protocol, message(protocol, {s("R2")})), "taken");
    }
    free = uint64_t{8} << 30;
    {
      Peer a(open);
      EXPECT_EQ(send(a, protocol, message(protocol, {s("R1")})), "taken");
    }
    EXPECT_EQ(filed(s("R1")), 1);
    EXPECT_EQ(filed(s("R2")), 1);

    // A stranger's hour (four runs, 32 KiB) is its own: past it the
    // stranger is refused, the genuine sender is not.
    {
      Peer stranger(open, "127.0.0.5");
      EXPECT_EQ(send(stranger, protocol, message(protocol, {s("X1"), s("X2"), s("X3")})), "taken");
      EXPECT_EQ(send(stranger, protocol, message(protocol, {s("X4"), s("X5")})),
                reason("this address has sent the analyser as much as it may this hour; send it again later"));
      EXPECT_EQ(send(stranger, protocol, message(protocol, {s("X4")})), "taken");
      EXPECT_EQ(send(stranger, protocol, message(protocol, {s("X5")})),
                hl7 ? "AR this address has sent the analyser as much as it may this hour; send it again later"
                    : "ENQ NAK");
      if (!hl7) {
        // Its frames sent all the same, the terminator's checksum wrong:
        // NAKed, and nothing of it filed.
        const Msg m = message(protocol, {s("X6")}, "HGB", 0, true);
        stranger.Send(m.steps[1]);
        EXPECT_EQ(stranger.Read(3), "\x06\x06\x06");
        stranger.Send(m.steps[2]);
        EXPECT_EQ(stranger.Read(1), "\x15");
        stranger.Send(m.steps[3]);
      }
      Peer big(open, "127.0.0.6");
      EXPECT_EQ(send(big, protocol, message(protocol, {s("B1")}, "HGB", 40 << 10)),
                reason("this address has sent the analyser as much as it may this hour; send it again later"));
      Peer own(open);
      EXPECT_EQ(send(own, protocol, message(protocol, {s("G1")})), "taken");
      EXPECT_EQ(filed(s("X4")), 1);
      EXPECT_EQ(filed(s("X5")) + filed(s("X6")) + filed(s("B1")), 0);
      EXPECT_EQ(filed(s("G1")), 1);
      // An hour on, the stranger's message sent again is filed once.
      clock.Advance(std::chrono::hours(1));
      EXPECT_EQ(send(stranger, protocol, message(protocol, {s("X5")})), "taken");
    }
    EXPECT_EQ(filed(s("X5")), 1);

    // A failure while filing the second run's value leaves nothing of the
    // message; sent again once filing works (ASTM: its terminator frame
    // again, as E1381 resends a NAKed frame), it is filed once. So too
    // when that frame first came with a wrong checksum (NAKed, then sent
    // again right).
    for (const bool wrong : {false, true}) {
      if (hl7 && wrong) continue;
      const std::string tag = wrong ? "W" : "F";
      const int64_t messages = t->Int("SELECT COUNT(*) FROM analyser_messages");
      failing(true);
      {
        Peer own(tied);
        const Msg m = message(protocol, {s(tag + "1"), s(tag + "2")}, "BAD", 0, wrong);
        EXPECT_EQ(send(own, protocol, m), reason("the message could not be filed; send it again"));
        EXPECT_EQ(filed(s(tag + "1")), 0);
        EXPECT_EQ(t->Int("SELECT COUNT(*) FROM analyser_messages"), messages);
        failing(false);
        if (hl7) {
          EXPECT_EQ(send(own, protocol, m), "taken");
        } else {
          own.Send(wrong ? m.resend : m.steps[2]);
          EXPECT_EQ(own.Read(1), "\x06");
          own.Send(m.steps[3]);
        }
        // A message taken is not delivered again at the end of its
        // transmission.
        EXPECT_EQ(send(own, protocol, message(protocol, {s(tag + "3")}, "HGB", 0, wrong)), "taken");
      }
      EXPECT_EQ(filed(s(tag + "1")), 1);
      EXPECT_EQ(filed(s(tag + "2")), 1);
      EXPECT_EQ(filed(s(tag + "3")), 1);
      EXPECT_EQ(t->Int("SELECT COUNT(*) FROM analyser_messages"), messages + 2);
    }

    // "MSH|" inside an ASTM record leaves the message ASTM; a message
    // whose result records give no value (HL7 held among its records, no
    // test code, no order before them) is refused for good, never taken.
    struct Unusual {
      Msg msg;
      std::string answer;
      int values;  // filed under its sample
    };
    const std::string unreadable =
        "the message holds results, none of which could be read: each needs a test code, and in ASTM an "
        "order record before it";
    const std::string hgb = "R|1|^^^HGB|13.2|g/dL";
    const std::vector<Unusual> unusual =
        hl7 ? std::vector<Unusual>{{{{"\x0bMSH|^~\\&|LIS|LAB|||||ORU^R01|U1|P|2.3.1\rOBR|1||" + s("U1") +
                                      "\rOBX|1|NM|^Hb||12.9|g/dL\r\x1c\r"}},
                                    "AE " + unreadable,
                                    0}}
            : std::vector<Unusual>{
                  {astm({"P|1", "O|1|" + s("U1"), hgb, "R|2|^^^MSH|12|pg/mL"}), "taken", 2},
                  {astm({"P|1", "O|1|" + s("U2"), hgb, "C|1|L|see MSH|x"}), "taken", 1},
                  {astm({"P|1||||MSH|X", "O|1|" + s("U3"), hgb}), "taken", 1},
                  {astm({"P|1", "O|1|" + s("U4"), hgb + "\rMSH|^~\\&|x"}), "NAK", 0},
                  {astm({"P|1", "O|1|" + s("U5"), "R|1|^^^|13.2|g/dL"}), "NAK", 0},
                  {astm({"P|1", hgb, "O|1|" + s("U6")}), "NAK", 0},
              };
    for (size_t i = 0; i < unusual.size(); ++i) {
      SCOPED_TRACE(i);
      Peer own(tied);
      EXPECT_EQ(send(own, protocol, unusual[i].msg), unusual[i].answer);
      EXPECT_EQ(t->Int("SELECT COUNT(*) FROM analyser_values v JOIN analyser_runs r ON r.id = v.run_id "
                       "WHERE r.sample_number = ?",
                       {s("U" + std::to_string(i + 1))}),
                unusual[i].values);
    }
  }
  // Every run kept came with its message; no message is kept without runs.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM analyser_messages m WHERE NOT EXISTS "
                   "(SELECT 1 FROM analyser_runs r WHERE r.message_id = m.id)"),
            0);
}

// Through the real listeners: every shape of message an analyser sends is
// filed once, whole, on its own sample, or refused and filed not at all. An
// ASTM message ends at its terminator record however the frames cut it
// (and its frame is answered only then); one the server cuts off at its
// frame time-out is filed not at all, and the sender's resend once; a
// result record is never read under another message's order. Each HL7
// message is answered with its own control ID. A message is read with the
// separators it declares, or refused (NAK, AE) when they cannot be told
// apart.
TEST_P(AnalyserRoutesTest, EveryShapeOfMessageIsFiledOnceWholeOnItsOwnSample) {
  analyser::ListenerOptions listen;
  listen.bind_host = "127.0.0.1";
  listen.frame_gap = 300ms;
  FixedClock clock(timeutil::FromUnix(1760000000));
  auto analysers = std::make_shared<service::Analysers>(
      t->db, nullptr, nullptr, std::make_shared<analyser::Listeners>(Logger::Discard(), listen),
      Logger::Discard(), clock, service::IngestLimits{});
  const std::string ACK = "\x06", NAK = "\x15", ENQ = "\x05", EOT = "\x04";
  auto save = [&](const std::string& protocol) {
    service::Analyser a;
    a.name = "Shapes " + protocol;
    a.protocol = protocol;
    a.port = testkit::FreePort();
    service::AnalyserCode c;
    c.code = "HGB";
    c.rate_item_id = cbc;
    a.codes.push_back(c);
    auto saved = analysers->Save(t->ctx, a);
    EXPECT_TRUE(saved.ok()) << saved.error().message();
    return a.port;
  };
  const int astm = save("astm"), hl7 = save("hl7");
  // The values filed under a sample, as "raw" each, run by run.
  auto filed = [&](const std::string& sample) {
    std::string out;
    const int64_t n = t->Int(
        "SELECT COUNT(*) FROM analyser_values v JOIN analyser_runs r ON r.id = v.run_id WHERE "
        "r.sample_number = ?",
        {sample});
    for (int64_t i = 0; i < n; ++i) {
      out += (i ? " " : "") + t->Text(
                                  "SELECT v.value_text FROM analyser_values v JOIN analyser_runs r ON "
                                  "r.id = v.run_id WHERE r.sample_number = ? ORDER BY r.id, v.sort_order "
                                  "LIMIT 1 OFFSET " +
                                      std::to_string(i),
                                  {sample});
    }
    return out;
  };
  auto aa = [](const std::string& id, const std::string& code = "AA") {
    return "\x0bMSH|^~\\&|CORVANTILE|LAB|||||ACK|" + id + "|P|2.3.1\rMSA|" + code + "|" + id;
  };
  struct Step {
    std::string send, reply;  // reply: the bytes answered (HL7: each MSA's start, in order)
    bool closed = false;      // the server has closed the connection by then: the next step opens another
    std::chrono::milliseconds pause{0};
  };
  struct Case {
    const char* name;
    bool hl7;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, std::string>> want;  // sample, filed
  };
  const std::string H = Frame(1, "H|\\^&|||");
  auto orders = [](int from, const std::vector<std::pair<std::string, std::string>>& samples) {
    std::string out;
    for (const auto& [sample, value] : samples) {
      out += Frame(from++, "O|1|" + sample);
      out += Frame(from++, "R|1|^^^HGB|" + value + "|g/dL");
    }
    return out;
  };
  const std::string hl7_head = "MSH|^~\\&|LIS|LAB|||||ORU^R01|";
  const Case cases[] = {
      {"a sender pausing past the frame time-out, then sending it all again",
       false,
       {{ENQ + H + orders(2, {{"T-1", "11"}, {"T-2", "12"}}), std::string(6, ACK[0])},
        {orders(6, {{"T-3", "13"}}), "", true, 600ms},
        {ENQ + H + orders(2, {{"T-1", "11"}, {"T-2", "12"}, {"T-3", "13"}}) + Frame(0, "L|1") + EOT,
         std::string(9, ACK[0])}},
       {{"T-1", "11"}, {"T-2", "12"}, {"T-3", "13"}}},
      {"the terminator record split by ETB right after its letter",
       false,
       {{ENQ + Frame(1, "H|\\^&\rO|1|T-4\rR|1|^^^HGB|14|g/dL\rL", true), ACK + ACK}, {Frame(2, "|1|N"), ACK}},
       {{"T-4", "14"}}},
      {"records ended by CR LF in one frame",
       false,
       {{ENQ + Frame(1, "H|\\^&\r\nO|1|T-5\r\nR|1|^^^HGB|15|g/dL\r\nL|1\r\n"), ACK + ACK}},
       {{"T-5", "15"}}},
      {"a lower-case terminator",
       false,
       {{ENQ + H + orders(2, {{"T-6", "16"}}) + Frame(4, "l|1"), std::string(5, ACK[0])}},
       {{"T-6", "16"}}},
      {"two messages, the second without an order record",
       false,
       {{ENQ + H + orders(2, {{"T-7", "13.2"}}) + Frame(4, "L|1"), std::string(5, ACK[0])},
        {Frame(5, "H|\\^&") + Frame(6, "R|1|^^^HGB|4.4|g/dL"), ACK + ACK},
        {Frame(7, "L|1"), NAK}},
       {{"T-7", "13.2"}}},
      {"two messages in one frame, the second without an order record",
       false,
       {{ENQ + Frame(1, "H|\\^&\rO|1|T-8\rR|1|^^^HGB|13.2\rL|1\rH|\\^&\rR|1|^^^HGB|4.4\rL|1"), ACK + NAK}},
       {{"T-8", ""}}},
      {"ASTM with its own separators",
       false,
       {{ENQ + Frame(1, "H!\\^&") + Frame(2, "O!1!T-9") + Frame(3, "R!1!^^^HGB!19!g/dL") + Frame(4, "L!1"),
         std::string(5, ACK[0])}},
       {{"T-9", "19"}}},
      {"ASTM separators that cannot be told apart",
       false,
       {{ENQ + Frame(1, "H|\\^^") + orders(2, {{"T-10", "20"}}) + Frame(4, "L|1"),
         std::string(4, ACK[0]) + NAK}},
       {{"T-10", ""}}},
      {"HL7 after a byte-order mark",
       true,
       {{"\x0b\xEF\xBB\xBF" + hl7_head + "B1|P|2.3.1\rOBR|1||T-11\rOBX|1|NM|HGB||21|g/dL\r\x1c\r", aa("B1")}},
       {{"T-11", "21"}}},
      {"two HL7 messages in one block",
       true,
       {{"\x0b" + hl7_head + "B2|P|2.3.1\rOBR|1||T-12\rOBX|1|NM|HGB||22|g/dL\r" + hl7_head +
             "B3|P|2.3.1\rOBR|1||T-13\rOBX|1|NM|HGB||23|g/dL\r\x1c\r",
         aa("B2") + aa("B3")}},
       {{"T-12", "22"}, {"T-13", "23"}}},
      {"a VT inside an OBX's text",
       true,
       {{"\x0b" + hl7_head +
             "B4|P|2.3.1\rOBR|1||T-14\rOBX|1|TX|HGB||see\x0bnote|g/dL\rOBX|2|NM|HGB||24\r\x1c\r",
         aa("B4")}},
       {{"T-14", "seenote 24"}}},
      {"HL7 with '#' as its field separator",
       true,
       {{"\x0bMSH#^~\\&#LIS#LAB#####ORU^R01#B5#P#2.3.1\rOBR#1##T-15\rOBX#1#NM#HGB^Hb##25#g/dL\r\x1c\r",
         aa("B5")}},
       {{"T-15", "25"}}},
      {"HL7 separators that cannot be told apart",
       true,
       {{"\x0bMSH|^^\\&|LIS|LAB|||||ORU^R01|B6|P|2.3.1\rOBR|1||T-16\rOBX|1|NM|HGB||26\r\x1c\r",
         aa("B6", "AE")}},
       {{"T-16", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = c.hl7 ? hl7 : astm;
    auto peer = std::make_unique<Peer>(port);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      std::this_thread::sleep_for(st.pause);
      peer->Send(st.send);
      if (!c.hl7) {
        EXPECT_EQ(peer->Read(st.reply.size()), st.reply) << "step " << i;
      } else {
        // Each acknowledgement up to its MSA's control ID, the rest of it skipped.
        std::string got;
        for (size_t at = 0; at < st.reply.size();) {
          const size_t next = st.reply.find('\x0b', at + 1);
          const size_t len = (next == std::string::npos ? st.reply.size() : next) - at;
          got += peer->Read(len);
          std::string rest;
          while (rest.empty() || rest.back() != '\r' || rest.find('\x1c') == std::string::npos) {
            std::string more = peer->Read(1);
            if (more.empty()) break;
            rest += more;
          }
          at += len;
        }
        EXPECT_EQ(got, st.reply) << "step " << i;
      }
      if (st.closed) peer = std::make_unique<Peer>(port);
    }
    peer->Send(c.hl7 ? "" : EOT);
    for (const auto& [sample, want] : c.want) EXPECT_EQ(filed(sample), want) << sample;
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM analyser_values WHERE value_text = '4.4'"), 0);
}

// A device that fills the table of sending addresses shuts newcomers to
// an open port into one shared hour, but never an address whose results
// were verified: not while the server runs, nor after it restarts.
TEST_P(AnalyserRoutesTest, AFloodOfAddressesLeavesAVerifiedOneItsOwnHour) {
  service::IngestLimits limits;
  limits.open_runs_per_hour = 2;
  limits.open_senders = 3;
  FixedClock clock(timeutil::FromUnix(1760000000));
  analyser::ListenerOptions listen;
  listen.bind_host = "127.0.0.1";
  auto start = [&] {
    auto a = std::make_shared<service::Analysers>(
        t->db, nullptr, std::make_shared<service::Clinical>(t->db, nullptr, nullptr),
        std::make_shared<analyser::Listeners>(Logger::Discard(), listen), Logger::Discard(), clock, limits);
    a->Listen(t->ctx);
    return a;
  };
  const int64_t id = SaveID("Open", "astm", 0, Code("HGB", cbc));
  auto send = [&](service::Analysers& a, const std::string& from, const std::string& sample = "S-X") {
    if (!a.OpenAdmits(id, from)) return std::string("ENQ NAK");
    auto filed = a.IngestFrom(t->ctx, id, "H|\\^&\rO|1|" + sample + "\rR|1|^^^HGB|13.2|g/dL\rL|1\r", from);
    return filed.ok() ? std::string("filed") : filed.error().message();
  };
  const std::string genuine = "fd00::1";
  auto flood = [&](service::Analysers& a, int first) {
    auto stranger = [&](int n) { return "fd00::" + std::to_string(1000 + first + n); };
    for (int n = 0; n < 3; ++n) EXPECT_EQ(send(a, stranger(n)), "filed") << n;  // the table fills
    EXPECT_EQ(send(a, stranger(3)), "filed");  // the shared hour's two runs
    EXPECT_EQ(send(a, stranger(4)), "filed");
    EXPECT_EQ(send(a, stranger(5)), "ENQ NAK");
    EXPECT_EQ(send(a, genuine), "filed");
    EXPECT_EQ(send(a, genuine), "filed");
    EXPECT_EQ(send(a, genuine), "ENQ NAK");  // its own hour, bounded as any
  };

  auto running = start();
  const std::string sample = Drawn({cbc})[0];
  ASSERT_EQ(send(*running, genuine, sample), "filed");
  domain::Staff by;
  by.id = lab_id;
  ASSERT_FALSE(running->Verify(
      t->ctx, t->Int("SELECT id FROM analyser_runs WHERE sample_number = ?", {sample}), "", "", by));
  // An hour on, its entry is old and goes first when the table is full.
  clock.Advance(std::chrono::hours(1));
  flood(*running, 0);

  running.reset();
  clock.Advance(std::chrono::hours(1));
  auto restarted = start();
  flood(*restarted, 100);
}

TEST_P(AnalyserRoutesTest, ImportedRunsAreMatchedSetAsideAndVerifiedByTest) {
  const auto samples = Drawn({cbc, a1c});  // one EDTA tube for both tests
  const int64_t id =
      SaveID("Bench", "astm", 0,
             Code("HGB", cbc, ",\"refLow\":12,\"refHigh\":16,\"panicLow\":7,\"panicHigh\":20") + "," +
                 Code("A1C", a1c));
  const std::string text = "H|\\^&\rO|1|S-000000-0001\rR|1|^^^HGB|6.5|g/dL\rR|2|^^^A1C|5.9|%|4-6\rL|1\r";
  auto filed = Import(id, text);
  ASSERT_EQ(filed.status, 200) << filed.body;
  EXPECT_EQ(IntAt(Parse(filed.body), "runs"), 1);
  json::Value list = Verify();
  ASSERT_EQ(list.Find("unmatched")->items().size(), 1u);
  const json::Value& unmatched = list.Find("unmatched")->items()[0];
  EXPECT_EQ(unmatched.Find("unmapped")->items().size(), 2u);
  const std::string run = N(IntAt(unmatched, "id"));

  EXPECT_EQ(ErrorOf(Post(lab, "/api/lab/runs/" + run + "/match", "{\"sample\":\"S-999999-0001\"}")),
            "that sample has moved on — refresh the list");
  std::string lower = samples[0];
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto matched = Post(lab, "/api/lab/runs/" + run + "/match", "{\"sample\":" + Q(" " + lower) + "}");
  ASSERT_EQ(matched.status, 200) << matched.body;
  const json::Value m = Parse(matched.body);
  EXPECT_EQ(TextAt(m, "status"), "to_verify");
  EXPECT_EQ(TextAt(m, "sample"), samples[0]);
  EXPECT_TRUE(m.Find("critical")->boolean());
  const auto& values = m.Find("values")->items();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(TextAt(values[0], "flag"), "low");  // the map's range, the analyser sent none
  EXPECT_TRUE(values[0].Find("critical")->boolean());
  EXPECT_FALSE(values[1].Find("critical")->boolean());
  EXPECT_EQ(ErrorOf(Post(lab, "/api/lab/runs/" + run + "/match", "{\"sample\":" + Q(samples[0]) + "}")),
            "that run has moved on — refresh the list");

  // Past a panic limit: released only once someone was told, one result
  // per test, the call recorded for the critical value alone.
  EXPECT_EQ(ErrorOf(Post(lab, "/api/lab/runs/" + run + "/verify", "{\"told\":\"  \"}")),
            "a value is past its panic limit — record who was told before releasing it");
  auto ok = Post(lab, "/api/lab/runs/" + run + "/verify", "{\"told\":\"Dr Dev\"}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM lab_results"), 2);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders WHERE status = 'completed'"), 2);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM critical_calls"), 1);

  // A second import, set aside once and no more.
  ASSERT_EQ(Import(id, text).status, 200);
  const std::string other = N(IntAt(Verify().Find("unmatched")->items()[0], "id"));
  EXPECT_EQ(Post(lab, "/api/lab/runs/" + other + "/rerun").status, 200);
  EXPECT_EQ(ErrorOf(Post(lab, "/api/lab/runs/" + other + "/rerun")),
            "that run has moved on — refresh the list");
  EXPECT_TRUE(Verify().Find("unmatched")->items().empty());

  // The same text as a form's file; HL7 inside an ASTM analyser's file.
  const std::string form_type = std::string("multipart/form-data; boundary=") + routetest::kBoundary;
  auto form = Import(id, routetest::MultipartBody({{"file", text, "export.txt"}}), form_type);
  EXPECT_EQ(IntAt(Parse(form.body), "runs"), 1) << form.body;
  auto hl7 = Import(id, "MSH|^~\\&|X|Y|||||ORU^R01|1|P|2.3.1\rOBR|1||S1\rOBX|1|NM|HGB||13\r");
  EXPECT_EQ(IntAt(Parse(hl7.body), "runs"), 1) << hl7.body;
}

// A panic limit is a bound to compare with: a value past one is flagged on
// the verification list and, once released, wherever the doctor reads it,
// though the test has no reference range. A range the analyser sends the
// wrong way round is read in order.
TEST_P(AnalyserRoutesTest, APanicLimitFlagsAValueWithoutARange) {
  const int64_t k = LabItem("K", "fluoride");
  const int64_t id = SaveID(
      "Chemistry", "astm", 0,
      Code("K", k, ",\"analyte\":\"Potassium\",\"unit\":\"mmol/L\",\"panicLow\":2.5,\"panicHigh\":6.5") +
          "," + Code("NA", k, ",\"analyte\":\"Sodium\""));
  struct Case {
    std::string what, potassium, sodium_range;
    std::string flag;          // potassium's flag, on the run and once released; "-" for none
    std::string sodium = "-";  // sodium's (140)
  } cases[] = {
      {"past the high limit", "7.4", "", "high"},
      {"past the low limit", "2.1", "", "low"},
      {"inside the limits", "5.9", "", "-"},
      {"on a limit", "6.5", "", "-"},
      {"past the limit, sodium's range sent the wrong way round", "7.4", "150-130", "high", "normal"},
      {"sodium's range sent the wrong way round, potassium inside its limits", "5", "150-130", "-", "normal"},
  };
  std::string message = "H|\\^&\r";
  std::vector<std::string> samples;
  for (const Case& c : cases) {
    samples.push_back(Drawn({k})[0]);
    message += "O|1|" + samples.back() + "\rR|1|^^^K|" + c.potassium + "|mmol/L||H\rR|2|^^^NA|140|mmol/L|" +
               c.sodium_range + "\r";
  }
  t->Exec("UPDATE orders SET ordered_by = ?", {doctor_id});
  ASSERT_EQ(Import(id, message + "L|1\r").status, 200);
  const json::Value list = VerifyOnce(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const json::Value* run = nullptr;
    for (const auto& r : list.Find("toVerify")->items()) {
      if (TextAt(r, "sample") == samples[i]) run = &r;
    }
    ASSERT_NE(run, nullptr);
    const auto& values = run->Find("values")->items();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(TextAt(values[0], "flag", "-"), cases[i].flag);
    EXPECT_EQ(TextAt(values[1], "flag", "-"), cases[i].sodium);
    if (!cases[i].sodium_range.empty()) {
      EXPECT_EQ(IntAt(values[1], "refLow"), 130) << run->Dump();
      EXPECT_EQ(IntAt(values[1], "refHigh"), 150) << run->Dump();
    }
    auto ok = Post(lab, "/api/lab/runs/" + N(IntAt(*run, "id")) + "/verify", "{\"told\":\"Dr Dev\"}");
    ASSERT_EQ(ok.status, 200) << ok.body;
  }

  // Released: the doctor's results, the desk's results just in, the report
  // view and the bench's own view of the test each carry the flag.
  std::map<std::string, std::string> results, desk;
  const json::Value listed = Parse(Get(doctor, "/api/doctor/results").body),
                    on_desk = Parse(Get(doctor, "/api/doctor/desk").body);
  for (const auto& r : listed.Find("results")->items())
    results[TextAt(r, "summary")] += TextAt(r, "flag", "-") + " ";
  for (const auto& r : on_desk.Find("results")->items())
    desk[TextAt(r, "summary")] += TextAt(r, "flag", "-") + " ";
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const int64_t order = t->Int(
        "SELECT o.id FROM orders o JOIN lab_samples s ON s.id = o.sample_id "
        "WHERE s.number = ?",
        {samples[i]});
    const std::string summary = "Potassium " + cases[i].potassium + ", Sodium 140";
    EXPECT_NE(results[summary].find(cases[i].flag + " "), std::string::npos)
        << summary << ": " << results[summary];
    EXPECT_NE(desk[summary].find(cases[i].flag + " "), std::string::npos) << summary << ": " << desk[summary];
    auto view = Get(doctor, "/api/reports/lab/" + N(order));
    ASSERT_EQ(view.status, 200) << view.body;
    const json::Value report = Parse(view.body);
    const auto& values = report.Find("values")->items();
    ASSERT_EQ(values.size(), 2u) << view.body;
    EXPECT_EQ(TextAt(values[0], "flag", "-"), cases[i].flag);
    EXPECT_EQ(TextAt(values[1], "flag", "-"), cases[i].sodium);
    if (!cases[i].sodium_range.empty()) {
      EXPECT_EQ(IntAt(values[1], "refLow"), 130) << view.body;
      EXPECT_EQ(IntAt(values[1], "refHigh"), 150) << view.body;
    }
    const json::Value bench = Parse(Get(lab, "/api/lab/orders/" + N(order)).body);
    const auto& analytes = bench.Find("analytes")->items();
    ASSERT_EQ(analytes.size(), 2u) << bench.Dump();
    EXPECT_EQ(TextAt(analytes[0], "flag", "-"), cases[i].flag);
    EXPECT_EQ(TextAt(analytes[1], "flag", "-"), cases[i].sodium);
  }
}

TEST_P(AnalyserRoutesTest, AVerificationUnderWayShutsOutASecondAndLateCorrections) {
  ASSERT_EQ(Post(owner, "/api/settings/lab", "{\"pathologistSignOff\":true}").status, 200);
  const auto samples = Drawn({cbc});
  const int64_t id = SaveID("Bench", "astm", 0, Code("HGB", cbc, ",\"panicLow\":7"));
  ASSERT_EQ(Import(id, "H|\\^&\rO|1|" + samples[0] + "\rR|1|^^^HGB|6.5|g/dL\rL|1\r").status, 200);
  const json::Value listed = VerifyOnce(1).Find("toVerify")->items()[0];
  const std::string run = N(IntAt(listed, "id"));
  const std::string value = N(IntAt(listed.Find("values")->items()[0], "id"));
  const int64_t order = IntAt(listed.Find("values")->items()[0], "orderId");

  // Something else holds the order, so the first verification stops
  // partway while the second and a correction come in.
  HeldTx holder(*t, [&](store::Tx& tx) {
    return tx.QueryRow(tx.dialect().LockRows("SELECT id FROM orders WHERE id = ?"), {order}).error();
  });
  const std::string told = "{\"told\":\"Dr Dev\"}";
  testhttp::Reply first, second, edit;
  std::thread a([&] { first = Post(lab, "/api/lab/runs/" + run + "/verify", told); });
  std::this_thread::sleep_for(300ms);
  std::thread b([&] { second = Post(owner, "/api/lab/runs/" + run + "/verify", told); });
  std::thread c(
      [&] { edit = Post(lab, "/api/lab/runs/" + run + "/values/" + value, "{\"value\":\"7.5\"}"); });
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(holder.Release());
  a.join();
  b.join();
  c.join();

  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(ErrorOf(second), "that run has moved on — refresh the list") << second.body;
  EXPECT_EQ(ErrorOf(edit), "that run has moved on — refresh the list") << edit.body;
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM critical_calls WHERE order_id = ?", {order}), 1);
  // Without a range, the panic limit is the bound: the run's value and the
  // filed one are both low.
  EXPECT_EQ(TextAt(listed.Find("values")->items()[0], "flag"), "low");
  EXPECT_EQ(t->Text("SELECT lv.value_text || '|' || lv.flag FROM lab_result_values lv JOIN lab_results lr "
                    "ON lr.id = lv.lab_result_id WHERE lr.order_id = ?",
                    {order}),
            "6.5|low");
  EXPECT_EQ(t->Text("SELECT value_text FROM analyser_values WHERE id = ?",
                    {IntAt(listed.Find("values")->items()[0], "id")}),
            "6.5");
  EXPECT_EQ(t->Text("SELECT status FROM analyser_runs WHERE id = ?", {IntAt(listed, "id")}), "verified");
}

TEST_P(AnalyserRoutesTest, AVerificationThatFailsLeavesTheRunToVerify) {
  // Only the rate item has panic limits: the run is not flagged critical,
  // and the result entry stops it.
  t->Exec("UPDATE rate_items SET panic_low = 7 WHERE id = ?", {cbc});
  const auto samples = Drawn({cbc});
  const int64_t id = SaveID("Bench", "astm", 0, Code("HGB", cbc));
  ASSERT_EQ(Import(id, "H|\\^&\rO|1|" + samples[0] + "\rR|1|^^^HGB|6.5|g/dL\rL|1\r").status, 200);
  const json::Value listed = VerifyOnce(1).Find("toVerify")->items()[0];
  EXPECT_FALSE(listed.Find("critical")->boolean());
  const std::string verify = "/api/lab/runs/" + N(IntAt(listed, "id")) + "/verify";

  EXPECT_EQ(ErrorOf(Post(lab, verify, "{}")),
            "a value is past its panic limit — record who was told before releasing it");
  const json::Value still = Verify();
  ASSERT_EQ(still.Find("toVerify")->items().size(), 1u);
  EXPECT_EQ(TextAt(still.Find("toVerify")->items()[0], "status"), "to_verify");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM analyser_runs WHERE verified_by IS NOT NULL"), 0);

  auto ok = Post(lab, verify, "{\"told\":\"Dr Dev\"}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM critical_calls"), 1);
  EXPECT_TRUE(Verify().Find("toVerify")->items().empty());
}

// Its result entry reads the time once the run is claimed: this one ends
// the caller's context there, as a request past its deadline is ended.
class CancelOnNow : public Clock {
 public:
  Time Now() const override {
    if (cancel) cancel();
    return Clock::System().Now();
  }
  std::function<void()> cancel;
};

TEST_P(AnalyserRoutesTest, AVerificationCutShortByItsRequestHandsTheRunBack) {
  const auto samples = Drawn({cbc});
  const int64_t id = SaveID("Bench", "astm", 0, Code("HGB", cbc));
  ASSERT_EQ(Import(id, "H|\\^&\rO|1|" + samples[0] + "\rR|1|^^^HGB|13.2|g/dL\rL|1\r").status, 200);
  const int64_t run = IntAt(VerifyOnce(1).Find("toVerify")->items()[0], "id");

  CancelOnNow clock;
  service::Analysers analysers(t->db, nullptr, std::make_shared<service::Clinical>(t->db, nullptr, nullptr, clock),
                               nullptr, nullptr);
  auto [ctx, cancel] = t->ctx.WithCancel();
  clock.cancel = cancel;
  domain::Staff by;
  by.id = lab_id;
  EXPECT_TRUE(analysers.Verify(ctx, run, "", "", by).Is(ErrCanceled));

  EXPECT_EQ(t->Text("SELECT status FROM analyser_runs WHERE id = ?", {run}), "to_verify");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM analyser_runs WHERE verified_by IS NOT NULL"), 0);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM lab_results"), 0);
  auto ok = Post(lab, "/api/lab/runs/" + N(run) + "/verify", "{}");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_P(AnalyserRoutesTest, ARunSetAsideIsNotMatchedAfterwards) {
  const auto samples = Drawn({cbc});
  const int64_t id = SaveID("Bench", "astm", 0, Code("HGB", cbc));
  ASSERT_EQ(Import(id, "H|\\^&\rO|1|S-000000-0001\rR|1|^^^HGB|13|g/dL\rL|1\r").status, 200);
  const int64_t run = IntAt(Verify().Find("unmatched")->items()[0], "id");

  // The run's row is held while one user sets it aside and another,
  // having seen it unmatched, matches it by hand.
  HeldTx holder(*t, [&](store::Tx& tx) {
    return tx.QueryRow(tx.dialect().LockRows("SELECT id FROM analyser_runs WHERE id = ?"), {run}).error();
  });
  testhttp::Reply aside, matched;
  std::thread a([&] { aside = Post(lab, "/api/lab/runs/" + N(run) + "/rerun"); });
  std::this_thread::sleep_for(300ms);
  std::thread b([&] {
    matched = Post(owner, "/api/lab/runs/" + N(run) + "/match", "{\"sample\":" + Q(samples[0]) + "}");
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(holder.Release());
  a.join();
  b.join();

  EXPECT_EQ(aside.status, 200) << aside.body;
  EXPECT_EQ(ErrorOf(matched), "that run has moved on — refresh the list") << matched.body;
  EXPECT_EQ(t->Text("SELECT status FROM analyser_runs WHERE id = ?", {run}), "rerun");
}

TEST_P(AnalyserRoutesTest, RefusesWhatItCannotReadOrFile) {
  const int64_t id = SaveID("Bench", "astm", 0, Code("HGB", cbc));
  const int64_t consult = t->AddRateItem("CON", "Consultation", "consultation", "doctor", 50000);
  const std::string e1 =
      "an analyser needs a name, ASTM or HL7, and each code matched to a test on the rate card";
  const std::string form_type = std::string("multipart/form-data; boundary=") + routetest::kBoundary;
  const std::string big(http::kImportBodyLimit + 1, 'x');
  struct Case {
    testhttp::Reply reply;
    int status;
    std::string error;
  } cases[] = {
      {Save("Bench", "astm", 0, Code("HGB", cbc) + "," + Code("hgb", a1c)), 400, e1},
      {Save("Bench", "astm", 0, Code("HGB", consult)), 400, e1},
      {Save("Bench", "astm", 0, Code("HGB", 0)), 400, e1},
      {Save("  ", "astm", 0, ""), 400, e1},
      {Save("Bench", "lis", 0, ""), 400, e1},
      {Save("Bench", "astm", 70000, ""), 400, e1},
      {Save("Bench", "astm", 0, "", 0, ",\"sourceAddress\":\"analyser.lan\""), 400,
       "an analyser's own address is the IP address of one device, such as 192.168.1.20"},
      {Save("Bench", "astm", 0, "", 0, ",\"sourceAddress\":\"192.168.1.20:5100\""), 400,
       "an analyser's own address is the IP address of one device, such as 192.168.1.20"},
      {Save("Bench", "astm", 0, "", 0, ",\"sourceAddress\":\"0.0.0.0\""), 400,
       "an analyser's own address is the IP address of one device, such as 192.168.1.20"},
      {Save("Bench", "astm", 0, "", 0, ",\"sourceAddress\":\"::\""), 400,
       "an analyser's own address is the IP address of one device, such as 192.168.1.20"},
      {Save("Bench", "astm", 0, "", 0, ",\"sourceAddress\":\"255.255.255.255\""), 400,
       "an analyser's own address is the IP address of one device, such as 192.168.1.20"},
      {Save("Bench", "astm", 0, "", 0, ",\"sourceAddress\":\"224.0.0.1\""), 400,
       "an analyser's own address is the IP address of one device, such as 192.168.1.20"},
      {Save("Bench", "astm", 0, "", 0, ",\"sourceAddress\":\"ff02::1\""), 400,
       "an analyser's own address is the IP address of one device, such as 192.168.1.20"},
      {Save("Bench", "astm", 0, "", 0, ",\"sourceAddress\":\"10.1.2.3\\u0000x\""), 400,
       "an analyser's own address is the IP address of one device, such as 192.168.1.20"},
      {Save("Bench", "astm", 0, "", 0, ",\"sourceAddress\":\"10.1.2.3\\u0000\""), 400,
       "an analyser's own address is the IP address of one device, such as 192.168.1.20"},
      {Save("Bench", "astm", 0, Code("HGB", cbc, ",\"refLow\":16,\"refHigh\":12")), 400,
       "HGB's range cannot run from 16 down to 12: put the lower number first."},
      {Save("Bench", "astm", 0,
            Code("HGB", cbc, ",\"refLow\":12,\"refHigh\":16") + "," +
                Code("K", a1c, ",\"panicLow\":6.5,\"panicHigh\":2.5")),
       400,
       "K's panic limits are the wrong way round: below 6.5 and above 2.5 would make every value critical."},
      // A panic limit guards its range from outside.
      {Save("Bench", "astm", 0, Code("K", a1c, ",\"refLow\":3,\"refHigh\":5,\"panicLow\":4")), 400,
       "K's panic limit below 4 takes in the normal range 3 – 5: a panic limit must lie outside the range "
       "it guards."},
      {Save("Bench", "astm", 0, Code("K", a1c, ",\"refLow\":3,\"refHigh\":5,\"panicHigh\":4.5")), 400,
       "K's panic limit above 4.5 takes in the normal range 3 – 5: a panic limit must lie outside the "
       "range it guards."},
      {Save("Bench", "astm", 0, Code("NA", a1c, ",\"refHigh\":145,\"panicLow\":150")), 400,
       "NA's panic limit below 150 takes in the normal range up to 145: a panic limit must lie outside the "
       "range it guards."},
      {Save("Bench", "astm", 0, Code("K", a1c, ",\"panicLow\":5,\"panicHigh\":5")), 400,
       "K's panic limits below 5 and above 5 would make every value but 5 critical."},
      {Save("Gone", "astm", 0, "", 999), 404, "That record no longer exists."},
      {Post(owner, "/api/analysers", "[]"), 400, "That analyser could not be read."},
      {Post(lab, "/api/analysers", "{}"), 403, "Your role does not have access to this."},
      {Get(doctor, "/api/lab/verify"), 403, "Your role does not have access to this."},
      {Post(lab, "/api/lab/runs/abc/rerun"), 400, "That run could not be identified."},
      {Post(lab, "/api/lab/runs/abc/verify", "{}"), 400, "That could not be read."},
      {Post(lab, "/api/lab/runs/1/values/x", "{}"), 400, "That could not be read."},
      {Post(lab, "/api/lab/runs/999/verify", "{}"), 404, "That record no longer exists."},
      {Import(id, "nothing to see"), 400,
       "no results could be read from that — check it is the analyser's export"},
      {Import(id, "O|1|S1\rL|1\r"), 400,
       "no results could be read from that — check it is the analyser's export"},
      {Import(id, "R|1|^^^HGB|1\rO|1|S1\rL|1\r"), 400,
       "the message holds results, none of which could be read: each needs a test code, and in ASTM an order "
       "record before it"},
      {Import(999, "O|1|S1\rR|1|^^^HGB|1\r"), 404, "That record no longer exists."},
      {Post(lab, "/api/lab/analysers/x/import", "O|1"), 400, "That analyser could not be identified."},
      {Import(id, routetest::MultipartBody({{"other", "x", "a.txt"}}), form_type), 400,
       "Choose the analyser's results file."},
      {Import(id, routetest::MultipartBody({{"file", big, "a.txt"}}), form_type), 400,
       "Choose the analyser's results file."},
      {Import(id, big), 400, "That could not be read."},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].reply.status, cases[i].status) << "case " << i << ": " << cases[i].reply.body;
    EXPECT_EQ(ErrorOf(cases[i].reply), cases[i].error) << "case " << i;
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM analysers"), 1);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM analyser_runs"), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, AnalyserRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::labtest
