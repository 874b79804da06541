// libFuzzer target for the analyser message reader: any bytes, read as
// ASTM and as HL7, split into HL7 messages, followed record by record, and
// acknowledged, must neither crash nor hang, and every value read keeps the
// promises of message.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analyser/message.h"

using corv::analyser::Ack;
using corv::analyser::ASTMRecords;
using corv::analyser::HL7Messages;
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
  // The messages of a block are pieces of it, in order, that end where the
  // block ends.
  const char* at = text.data();
  for (std::string_view m : HL7Messages(text)) {
    if (m.data() < at || m.data() + m.size() > text.data() + text.size()) std::abort();
    at = m.data() + m.size();
  }
  if (at != text.data() + text.size()) std::abort();
  // Records as the listener hands them over, one per CR.
  ASTMRecords records;
  for (size_t start = 0; start <= text.size();) {
    size_t cr = text.find('\r', start);
    if (cr == std::string_view::npos) cr = text.size();
    records.Next(text.substr(start, cr - start));
    start = cr + 1;
  }
  std::string ack = Ack(text);
  if (ack.size() < 2 || ack.front() != '\x0b' || ack.substr(ack.size() - 2) != "\x1c\r") std::abort();
  ReadRange(text);
  return 0;
}
