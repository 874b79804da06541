#include "domain/docnumber.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace corv::domain {
namespace {

// A time this much before the last number of a prefix still counts as the
// same moment (a clock adjusted back a little); further back it is taken as
// it comes.
constexpr int64_t kSameMomentMs = 1000;

// One clinic's sequence of one prefix: the millisecond of its last number,
// and the moment from which the next caller of AwaitDocumentNumber may go.
struct Sequence {
  int64_t last_ms = 0;
  bool issued = false;
  std::chrono::steady_clock::time_point next_free{};
};

std::mutex g_mu;
std::map<std::string, Sequence, std::less<>>& Sequences() {
  static auto* seqs = new std::map<std::string, Sequence, std::less<>>();
  return *seqs;
}

std::string Key(std::string_view prefix, int64_t clinic) {
  std::string key = std::to_string(clinic);
  key.push_back('/');
  key += prefix;
  return key;
}

int64_t UnixMillis(Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string FormatDocumentNumber(std::string_view prefix, Time t) {
  // ".000" gives the milliseconds; the number carries them without the dot.
  std::string stamp = timeutil::Format(t, "20060102150405.000");
  stamp.erase(stamp.size() - 4, 1);
  std::string out(prefix);
  out.push_back('-');
  out += stamp;
  return out;
}

std::string DocumentNumber(std::string_view prefix, Time t, int64_t clinic) {
  int64_t ms = UnixMillis(t);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    Sequence& seq = Sequences()[Key(prefix, clinic)];
    if (seq.issued && ms <= seq.last_ms && seq.last_ms - ms < kSameMomentMs) ms = seq.last_ms + 1;
    seq.last_ms = ms;
    seq.issued = true;
  }
  return FormatDocumentNumber(prefix, Time(std::chrono::milliseconds(ms)));
}

void AwaitDocumentNumber(std::string_view prefix, int64_t clinic) {
  const auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point mine;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    Sequence& seq = Sequences()[Key(prefix, clinic)];
    mine = std::max(now, seq.next_free);
    seq.next_free = mine + std::chrono::milliseconds(1);
  }
  if (mine > now) std::this_thread::sleep_until(mine);
}

}  // namespace corv::domain
