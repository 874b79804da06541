// A bounded queue of encoded live-update events for one open socket.
//
// The hub pushes without ever waiting: TryPush refuses when the queue is
// full or closed. The socket takes events with Next, which waits until an
// event is there, the queue is closed, Wake is called or a deadline
// passes. Close ends the queue for good; events still in it are dropped,
// because the socket is going away.
//
// Events are shared, immutable byte strings: one encoding is shared by every
// receiver. All members are safe to call from any thread. A callback set
// with OnReady is called after each successful push, after Wake and after
// Close, outside the queue's lock; it must not block (asynchronous sockets
// use it to post a wake-up to their own executor).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace corv::realtime {

using Encoded = std::shared_ptr<const std::string>;

class Queue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Queue(size_t capacity);

  // Adds the event unless the queue is full or closed; never waits.
  bool TryPush(Encoded event);
  // Closes the queue; later pushes are refused. Calling it again does
  // nothing.
  void Close();
  bool closed() const;

  enum class Wait { kEvent, kClosed, kWoken, kTimeout };
  // Waits until the first of: an event (moved into *out), the queue closed,
  // a Wake since the last Next returned kWoken, or the deadline. Events are
  // handed out before a closure is reported only while the queue is open:
  // once closed, kClosed comes at once.
  Wait Next(Clock::time_point deadline, Encoded* out);
  // Takes an event without waiting; false when there is none (or the queue
  // is closed).
  bool TryPop(Encoded* out);
  // Makes the current (or next) Next return kWoken.
  void Wake();

  // See the file comment. Set it before the queue is shared.
  void OnReady(std::function<void()> fn);

  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  void Notify();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Encoded> items_;
  bool closed_ = false;
  bool woken_ = false;
  std::function<void()> on_ready_;
};

}  // namespace corv::realtime
