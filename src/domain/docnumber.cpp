#include "domain/docnumber.h"

#include <chrono>
#include <map>
#include <mutex>

namespace corv::domain {
namespace {

// A time this much before the last number of a prefix still counts as the
// same moment (a clock adjusted back a little); further back it is taken as
// it comes.
constexpr int64_t kSameMomentMs = 1000;

std::mutex g_mu;
std::map<std::string, int64_t, std::less<>>& LastIssued() {
  static auto* last = new std::map<std::string, int64_t, std::less<>>();
  return *last;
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

std::string DocumentNumber(std::string_view prefix, Time t) {
  int64_t ms = UnixMillis(t);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto& last = LastIssued();
    auto it = last.find(prefix);
    if (it == last.end()) {
      last.emplace(std::string(prefix), ms);
    } else {
      if (ms <= it->second && it->second - ms < kSameMomentMs) ms = it->second + 1;
      it->second = ms;
    }
  }
  return FormatDocumentNumber(prefix, Time(std::chrono::milliseconds(ms)));
}

}  // namespace corv::domain
