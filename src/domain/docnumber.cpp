#include "domain/docnumber.h"

#include <chrono>
#include <cstdio>
#include <ctime>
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
  const int64_t ms = UnixMillis(t);
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04d%02d%02d%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac));
  std::string out(prefix);
  out.push_back('-');
  out += digits;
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
