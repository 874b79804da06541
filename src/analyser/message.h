// Reading analyser messages and answering HL7 senders.
//
// An analyser reports what it measured as a message: ASTM E1394 records,
// framed by ASTM E1381 or as plain lines (an export file), or HL7 version 2
// segments, with or without the MLLP block characters. Parse reads such a
// text into one Result per sample, each with the values of that sample in
// message order. Ack builds the acknowledgement an HL7 sender expects back.
//
// Everything here is a pure function (ASTMRecords aside, a value type):
// no input or output; any number of threads may call it at once. Parse
// never fails: text that holds nothing readable gives an empty list, and
// results without values stay in the list for the caller to skip; Read
// also says what in the text could not be read. Frame checksums are never
// verified here (the listener verifies them).
//
// Separators are the ones each message declares: ASTM the four characters
// after "H" in its header record (field, repeat, component, escape), HL7
// MSH-1 (the field separator) and MSH-2 (the encoding characters, the
// first of them the component separator). A text before any header is read
// with "|" and "^". A header whose separators cannot be told apart (a
// letter, digit, blank or control byte among them, one used twice, or an
// ASTM header giving one or two of the three after the field separator)
// leaves its message unread: nothing of it is filed, and Read says so.
//
// Messages: an ASTM message ends at its terminator record ("L" or "l"), a
// new one begins at a header record ("H" or "h"); an HL7 message begins at
// its MSH segment. A result belongs to its own message: an ASTM result
// record with no order record before it in its own message is skipped,
// never read as a result of another message's sample, and an HL7 OBX after
// a new MSH starts a result of its own.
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

// What reading a text gave.
struct Reading {
  std::vector<Result> results;
  // Result records (ASTM "R", HL7 "OBX") in the text, whether or not a
  // value could be read from them.
  int result_records = 0;
  // A message in the text holds result records none of which gave a value.
  bool results_unread = false;
  // A message in the text declares separators that cannot be told apart;
  // nothing of that message was read.
  bool separators_unreadable = false;
};

// Reads text as HL7 when protocol is "hl7", otherwise as ASTM.
Reading Read(std::string_view protocol, std::string_view text);
// Read's results.
std::vector<Result> Parse(std::string_view protocol, std::string_view text);

// Follows the records of one ASTM message after another, as Parse reads
// them: the separators the current message declares, and where messages
// begin and end. The listener asks it where a message ends.
class ASTMRecords {
 public:
  enum class Kind {
    kHeader,      // "H" or "h", its separators read
    kTerminator,  // "L" or "l": the message ends with it
    kOther,       // any other record, or text that is none
  };
  // Takes the next record (one record, without its CR; blanks and LF
  // around it allowed).
  Kind Next(std::string_view record);
  char field() const { return field_; }
  char component() const { return component_; }
  // The current message's header declared separators that cannot be told
  // apart.
  bool unreadable() const { return unreadable_; }

 private:
  char field_ = '|', component_ = '^';
  bool unreadable_ = false;
};

// The protocol a message to an analyser of protocol is read in: "hl7" when
// that is the analyser's, or when a segment of the text begins "MSH" and
// its field separator ("MSH|", "MSH#"; at the start of the text, after an
// MLLP block's VT, or after a CR or LF; blanks and a byte-order mark before
// it allowed); otherwise protocol. "MSH|" anywhere else (inside an ASTM
// record's field, after a frame number) leaves the message to its
// analyser's protocol.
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

// The HL7 messages of one MLLP block's text (VT and FS not included), each
// to be filed and answered on its own: split before every MSH segment but
// the first (text before the first stays with it). A VT in the text is
// content, except one followed (blanks, CR, LF and a byte-order mark
// between allowed) by an MSH segment: the sender began the block again
// there, and what came before it is dropped. A text without an MSH segment
// is one message; an empty text is one empty message.
std::vector<std::string_view> HL7Messages(std::string_view block);

// The HL7 acknowledgement of a received message, as the exact bytes to
// write back, MLLP block included. The message's control ID (MSH-10 of its
// last MSH segment, found as Parse finds it: a byte-order mark or blanks
// before "MSH" allowed, its fields split at the separator it declares) is
// echoed; without one it is empty. Ack(message)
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
