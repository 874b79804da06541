// Reading analyser messages and answering HL7 senders.
//
// An analyser reports what it measured as a message: ASTM E1394 records,
// framed by ASTM E1381 or as plain lines (an export file), or HL7 version 2
// segments, with or without the MLLP block characters. Parse reads such a
// text into one Result per sample, each with the values of that sample in
// message order. Ack builds the acknowledgement an HL7 sender expects back.
//
// Everything here is a pure function: no state, no input or output; any
// number of threads may call it at once. Parse never fails: text that holds
// nothing readable gives an empty list, and results without values stay in
// the list for the caller to skip. Fields and components are always split
// at "|" and "^", whatever the header declares. Frame checksums are never
// verified.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corv::analyser {

// One measured test.
struct Value {
  std::string code;           // the analyser's own test code; never empty
  std::string name;           // the test's name (HL7 only)
  std::string raw;            // the result as sent, trimmed
  std::optional<double> num;  // the numeric reading of raw
  std::string unit;
  std::optional<double> low;  // the reference range as sent
  std::optional<double> high;
  std::string flag;  // the analyser's abnormal flag as sent (H, L, N...)

  bool operator==(const Value&) const = default;
};

// One sample's readings.
struct Result {
  std::string sample;  // the sample number as read, trimmed; may be empty
  std::vector<Value> values;

  bool operator==(const Result&) const = default;
};

// Reads text as HL7 when protocol is "hl7", otherwise as ASTM.
std::vector<Result> Parse(std::string_view protocol, std::string_view text);

// The protocol a message to an analyser of protocol is read in: "hl7" when
// that is the analyser's, or when a segment of the text begins "MSH|" (at
// the start of the text or after its byte-order mark, after an MLLP block's
// VT, or after a CR or LF; blanks before it allowed); otherwise protocol.
// "MSH|" anywhere else (inside an ASTM record's field, after a frame
// number) leaves the message to its analyser's protocol.
std::string ReadAs(std::string_view protocol, std::string_view text);

// True when text holds results, the values that the lab service files: Parse
// reads at least one value from it, read as ReadAs gives (HL7 OBX segments,
// ASTM R records under an order).
bool HoldsResults(std::string_view protocol, std::string_view text);

// True when text holds a result record in either reading, whether or not a
// value can be read from it: an ASTM "R" record or an HL7 "OBX" segment. A
// message that does and gives no value is one whose results would be lost
// if it were taken.
bool HoldsResultRecords(std::string_view text);

// The HL7 acknowledgement of a received message, as the exact bytes to
// write back, MLLP block included. The message's control ID (MSH-10 of its
// last MSH segment) is echoed; without one it is empty. Ack(message)
// accepts (MSA-1 "AA"); the other answers with code as MSA-1 ("AE", "AR")
// and text, when not empty, as MSA-3 (its HL7 delimiters escaped, control
// bytes left out).
std::string Ack(std::string_view message);
std::string Ack(std::string_view message, std::string_view code, std::string_view text);

// The number in a result text: trimmed, commas deleted, then an optional
// "<" or ">", optional blanks and a plain decimal number making up the whole
// text ("1,234.5", "<0.5", "> 100"). Absent otherwise ("7.5 H", ".5", "+5")
// or when it does not fit a double.
std::optional<double> ReadNumber(std::string_view text);

// The first "low-high" range anywhere in text ("4.0-10.0", "4 – 10",
// "4 to 10", "4^10", "Adult: 13-17 g/dL"); both absent when there is none.
// A low above the high is returned as it is.
std::pair<std::optional<double>, std::optional<double>> ReadRange(std::string_view text);

}  // namespace corv::analyser
