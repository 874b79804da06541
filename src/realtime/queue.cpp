/*
 * Hands events from pushing threads to one reader through a deque guarded by a mutex. Each change
 * of state is made under the lock, then announced twice after it is released: through the
 * condition variable for Next and through Notify for the callback.
 */
#include "realtime/queue.h"

#include <utility>

namespace corv::realtime {

Queue::Queue(size_t capacity) : capacity_(capacity) {}

bool Queue::TryPush(Encoded event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(event));
  }
  cv_.notify_one();
  Notify();
  return true;
}

void Queue::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    items_.clear();
  }
  cv_.notify_all();
  Notify();
}

bool Queue::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

Queue::Wait Queue::Next(Clock::time_point deadline, Encoded* out) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_) return Wait::kClosed;
    if (!items_.empty()) {
      *out = std::move(items_.front());
      items_.pop_front();
      return Wait::kEvent;
    }
    // Tested after the events, so a wake waits behind them; the flag stays set until it is
    // reported here.
    if (woken_) {
      woken_ = false;
      return Wait::kWoken;
    }
    // State is checked again after a timeout, so an event arriving right at the deadline is still
    // handed out.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !closed_ && items_.empty() && !woken_) {
      return Wait::kTimeout;
    }
  }
}

bool Queue::TryPop(Encoded* out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || items_.empty()) return false;
  *out = std::move(items_.front());
  items_.pop_front();
  return true;
}

void Queue::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
  Notify();
}

void Queue::OnReady(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  on_ready_ = std::move(fn);
}

size_t Queue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

void Queue::Notify() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied under the lock and called outside it, so the callback may use the queue without
    // deadlocking.
    fn = on_ready_;
  }
  if (fn) fn();
}

}  // namespace corv::realtime
