// ASTM E1381 frames for the analyser tests and benchmarks.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace corv::analyser::testframes {

// One frame: STX, the frame number (n mod 8), the text, then CR ETX for a
// last frame or ETB for an intermediate one, the two checksum characters
// and CR LF.
inline std::string Frame(int n, std::string_view text, bool intermediate = false) {
  std::string body = std::to_string(n % 8);
  body += text;
  body += intermediate ? "\x17" : "\r\x03";
  unsigned sum = 0;
  for (unsigned char c : body) sum += c;
  char cs[3];
  std::snprintf(cs, sizeof cs, "%02X", sum % 256);
  return "\x02" + body + cs + "\r\n";
}

// The header, patient, order, result and terminator records of one HGB
// reading, framed, between ENQ and EOT.
inline std::string HGBFrames() {
  return Frame(1, "H|\\^&|||") + Frame(2, "P|1") + Frame(3, "O|1|S-261008-0031^1") +
         Frame(4, "R|1|^^^HGB|13.2|g/dL|12.0-16.0|N") + Frame(5, "L|1");
}
inline std::string HGBTransmission() { return "\x05" + HGBFrames() + "\x04"; }
// The records of HGBFrames as the listener delivers them: each ended by CR.
inline std::string HGBRecords() {
  return "H|\\^&|||\rP|1\rO|1|S-261008-0031^1\rR|1|^^^HGB|13.2|g/dL|12.0-16.0|N\rL|1\r";
}

}  // namespace corv::analyser::testframes
