// libFuzzer target for the analyser message reader: any bytes, read as
// ASTM and as HL7, and acknowledged, must neither crash nor hang, and every
// value read keeps the promises of message.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analyser/message.h"

using corv::analyser::Ack;
using corv::analyser::Parse;
using corv::analyser::ReadNumber;
using corv::analyser::ReadRange;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* protocol : {"astm", "hl7"}) {
    for (const auto& r : Parse(protocol, text)) {
      for (const auto& v : r.values) {
        if (v.code.empty()) std::abort();
        if (v.num != ReadNumber(v.raw)) std::abort();
      }
    }
  }
  std::string ack = Ack(text);
  if (ack.size() < 2 || ack.front() != '\x0b' || ack.substr(ack.size() - 2) != "\x1c\r") std::abort();
  ReadRange(text);
  return 0;
}
