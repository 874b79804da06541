// Reading rate of analyser messages: a large framed ASTM transmission and a
// run of HL7 result messages.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "analyser/message.h"
#include "analyser/testframes.h"

namespace {

using corv::analyser::Parse;
using corv::analyser::testframes::Frame;

// Both message builders walk this list, so each sample and each HL7 message carries 20 results.
const char* const kTests[] = {"WBC",  "RBC", "HGB",  "HCT", "MCV", "MCH", "MCHC", "PLT", "NEUT", "LYMPH",
                              "MONO", "EOS", "BASO", "RDW", "MPV", "PCT", "PDW",  "GLU", "UREA", "CREA"};

// samples order records with 20 results each, one frame per record, every
// fourth result split over two frames.
std::string ASTMTransmission(int samples) {
  std::string out = "\x05";
  // Counts frames, not records, and runs on through the whole transmission. A sample takes 27: one
  // each for P and O, 15 whole results and five split ones at two frames each.
  int n = 1;
  out += Frame(n++, "H|\\^&|||BENCH^1|||||||P|1");
  for (int s = 0; s < samples; ++s) {
    out += Frame(n++, "P|" + std::to_string(s + 1));
    out += Frame(n++, "O|1|S-261008-" + std::to_string(10000 + s) + "^1||^^^CBC|R");
    int k = 0;
    for (const char* t : kTests) {
      // The value stays inside its reference range for every k, which agrees with the N flag: k =
      // 1 gives 11.25 against 4.0-21.0.
      std::string rec = "R|" + std::to_string(++k) + "|^^^" + t + "|" + std::to_string(10 + k) + ".25|g/dL|" +
                        "4.0-" + std::to_string(20 + k) + ".0|N||F||||20261008101500";
      if (k % 4 == 0) {
        // The cut at 20 characters lands inside the unit field: result 4 breaks as
        // "R|4|^^^HCT|14.25|g/d" and "L|4.0-24.0|...", so the pieces make a full record only once
        // joined.
        out += Frame(n++, rec.substr(0, 20), true);
        out += Frame(n++, rec.substr(20));
      } else {
        out += Frame(n++, rec);
      }
    }
  }
  out += Frame(n++, "L|1|N");
  out += "\x04";
  return out;
}

std::string HL7Message(int i) {
  // The message is wrapped as on an MLLP link: a 0x0b byte in front, 0x1c and a carriage return
  // behind. Inside, each segment ends with a bare carriage return, not a newline.
  std::string m = "\x0bMSH|^~\\&|LIS|LAB|||20261008101500||ORU^R01|MSG" + std::to_string(i) + "|P|2.3.1\r";
  m += "PID|1||P-" + std::to_string(i) + "||DOE^JOHN\r";
  m += "OBR|1||S-261008-" + std::to_string(10000 + i) + "|CBC^Complete blood count\r";
  int k = 0;
  for (const char* t : kTests) {
    m += "OBX|" + std::to_string(++k) + "|NM|" + t + "^" + t + " count||" + std::to_string(10 + k) +
         ".5|10^3/uL|4.0-" + std::to_string(20 + k) + ".0|N|||F\r";
  }
  m += "\x1c\r";
  return m;
}

void BM_ParseASTMTransmission(benchmark::State& state) {
  // Built before the timed loop, so the cost of making the text stays out of the figure.
  const std::string text = ASTMTransmission(int(state.range(0)));
  for (auto _ : state) {
    auto results = Parse("astm", text);
    benchmark::DoNotOptimize(results);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["message_bytes"] = double(text.size());
}
BENCHMARK(BM_ParseASTMTransmission)->Arg(2000);

void BM_ParseHL7Messages(benchmark::State& state) {
  std::vector<std::string> msgs;
  int64_t bytes = 0;
  for (int i = 0; i < 1000; ++i) {
    msgs.push_back(HL7Message(i));
    bytes += int64_t(msgs.back().size());
  }
  for (auto _ : state) {
    for (const std::string& m : msgs) {
      auto results = Parse("hl7", m);
      benchmark::DoNotOptimize(results);
    }
  }
  // One iteration parses all 1000 messages, so bytes holds the size of the whole set, and the item
  // rate reads as messages per second.
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(msgs.size()));
}
BENCHMARK(BM_ParseHL7Messages);

}  // namespace

BENCHMARK_MAIN();
