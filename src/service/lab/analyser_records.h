// The analysers' records as the routes read and answer them: an analyser
// with its code map and listener status, and a result run with its values.
//
// Plain values; thread-compatible. Optional numbers are written as null
// when absent; WriteJSON leaves out the keys its comment marks as omitted
// when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace corv::service {

// One line of an analyser's code map: which of its codes is which test.
struct AnalyserCode {
  std::string code;
  int64_t rate_item_id = 0;
  std::string item;  // the rate item's name; omitted when empty
  std::string analyte;
  std::string unit;
  std::optional<double> ref_low, ref_high, panic_low, panic_high;

  void Read(json::Fields& f);
  void WriteJSON(json::Writer& w) const;
};

// An address that sent an analyser results matched to a sample lately.
struct AnalyserSender {
  std::string address;
  int64_t runs = 0;          // its matched runs in the period
  std::string last_at;       // RFC 3339 UTC of the latest
  bool new_address = false;  // as a run from it would be marked

  void WriteJSON(json::Writer& w) const;
};

struct Analyser {
  int64_t id = 0;
  std::string name;
  std::string discipline;
  std::string protocol;  // astm or hl7
  int port = 0;          // 0: results come as imported files
  bool active = true;
  // The address its results come from: its port then takes no other.
  // Empty: any address.
  std::string source_address;
  std::vector<AnalyserCode> codes;
  // The listener's status, filled by List; never read from a request.
  bool listening = false;
  std::string address;  // omitted when empty
  std::string last_at;  // RFC 3339 UTC of the last message; omitted when empty
  std::string error;    // omitted when empty
  // The address that last delivered results matched to a sample; omitted
  // when empty.
  std::string results_from;
  // Each address that sent results matched to a sample in the last 7 days,
  // the latest first; filled by List, never read from a request.
  std::vector<AnalyserSender> senders;

  void Read(json::Fields& f);
  void WriteJSON(json::Writer& w) const;
};

struct RunValue {
  int64_t id = 0;
  std::string code;
  std::string analyte;
  std::optional<double> value;
  std::string text;
  std::string unit;
  std::optional<double> ref_low, ref_high;
  std::string flag;  // normal, low, high; omitted when empty (no range to compare)
  bool critical = false;
  std::string original;                         // omitted when empty
  int64_t order_id = 0;                         // omitted when 0
  std::string test;                             // omitted when empty
  std::optional<double> panic_low, panic_high;  // not sent

  void WriteJSON(json::Writer& w) const;
};

// One sample's results as they arrived from an analyser.
struct Run {
  int64_t id = 0;
  std::string analyser;
  std::string sample;
  int64_t sample_id = 0;  // omitted when 0
  std::string patient;    // omitted when empty
  std::string age_sex;    // omitted when empty
  std::string status;     // unmatched, to_verify, verified, rerun
  std::string received_at;  // RFC 3339 UTC
  std::vector<RunValue> values;  // the values with an order
  bool critical = false;
  std::string remarks;
  std::vector<std::string> unmapped;  // omitted when empty
  // The address its message came from over the network ("from"); omitted
  // when empty (an imported file, or a message kept before addresses were).
  std::string from_address;
  // From an address other than the analyser's own: for a tied analyser, any
  // other; for one open to any address, one it has not taken results from
  // before while it has from another (see Analysers).
  bool new_address = false;

  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::service
