// Token buckets per client address.
//
// A Limiter refills one token every `every` up to `burst`; each request
// takes one. It keeps at most 4096 buckets: a new client arriving at a full
// table first drops the buckets that have filled up again, and when that
// frees nothing the whole table starts afresh. Elapsed time is read from a
// monotonic clock. One lock per limiter, held for the whole of Allow;
// limiters share nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/message.h"

namespace corv::http {

struct Rate {
  std::chrono::duration<double> every;  // time to refill one token
  double burst;                         // size of the bucket
};

inline const Rate kPublicRate{std::chrono::seconds(1), 60};
inline const Rate kAttemptRate{std::chrono::seconds(6), 5};
inline constexpr size_t kMaxBuckets = 4096;

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit Limiter(
      Rate rate, Now now = [] { return Clock::now(); });

  // Takes one token from key's bucket; false when it has none.
  bool Allow(const std::string& key);
  size_t Buckets() const;

 private:
  struct Bucket {
    double tokens;
    Clock::time_point seen;
  };
  void Evict(Clock::time_point now);

  const Rate rate_;
  const Now now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// Middleware over a limiter of its own: off passes everything and counts
// nothing; otherwise a refused request gets Retry-After "60" and 429 "Too
// many attempts from this device. Wait a minute and try again.". key gives
// the client's address.
Middleware RateLimit(std::shared_ptr<Limiter> limiter, bool off,
                     std::function<std::string(const Request&)> key);

}  // namespace corv::http
