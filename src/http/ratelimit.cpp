/*
 * Decides whether a client may proceed by topping up its token bucket for the time since its last
 * request, then taking one token.
 */
#include "http/ratelimit.h"

#include "http/reply.h"

namespace corv::http {

Limiter::Limiter(Rate rate, Now now) : rate_(rate), now_(std::move(now)) {}

bool Limiter::Allow(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  // Read under the lock, so a waiting thread cannot bring a time older than the bucket's last one.
  const Clock::time_point now = now_();
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxBuckets) Evict(now);
    it = buckets_.emplace(key, Bucket{rate_.burst, now}).first;
  }
  Bucket& b = it->second;
  // With one token per 6 s and a burst of 5, five quick requests pass and the sixth fails; 3 s
  // later the bucket holds 0.5, still refused.
  b.tokens += std::chrono::duration<double>(now - b.seen).count() / rate_.every.count();
  if (b.tokens > rate_.burst) b.tokens = rate_.burst;
  b.seen = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

size_t Limiter::Buckets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buckets_.size();
}

void Limiter::Evict(Clock::time_point now) {
  std::erase_if(buckets_, [&](const auto& kv) {
    const Bucket& b = kv.second;
    double would = b.tokens + std::chrono::duration<double>(now - b.seen).count() / rate_.every.count();
    // A bucket that would be full equals a new one, so dropping it forgets nothing.
    return would >= rate_.burst;
  });
  if (buckets_.size() >= kMaxBuckets) buckets_.clear();
}

Middleware RateLimit(std::shared_ptr<Limiter> limiter, bool off,
                     std::function<std::string(const Request&)> key) {
  return [limiter, off, key](Handler next) -> Handler {
    return [limiter, off, key, next](Request& req, Response& res) {
      if (off || limiter->Allow(key(req))) return next(req, res);
      res.headers.Set("Retry-After", "60");
      WriteError(res, 429, "Too many attempts from this device. Wait a minute and try again.");
    };
  };
}

}  // namespace corv::http
