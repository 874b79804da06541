/*
 * Lends connections up to max_open, reusing idle ones, and queues callers that must wait in order
 * of arrival. Acquire and Put share the idle deque, the queue and open_ under mu_; Put hands a
 * returned connection straight to the first waiter, or else stores or closes it. open_ counts
 * lent, idle and still-connecting connections alike, so every path that discards one lowers it.
 */
#include <algorithm>

#include "store/conn.h"

namespace corv::store::detail {

Pool::~Pool() { Close(); }

bool Pool::Expired(const Conn& c, Conn::Clock::time_point now) const {
  if (limits_.lifetime > Conn::Clock::duration::zero() && now - c.created >= limits_.lifetime) return true;
  if (limits_.idle_time > Conn::Clock::duration::zero() && now - c.last_used >= limits_.idle_time)
    return true;
  return false;
}

Result<std::unique_ptr<Conn>> Pool::Acquire(const Ctx& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  Waiter me;
  bool queued = false;
  auto leave = [&] {
    if (!queued) return;
    // The queue holds a pointer to a Waiter on this stack, so it must be gone before Acquire
    // returns.
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
    queued = false;
  };
  for (;;) {
    // Tested ahead of closed_ and the ctx: a connection already given to this waiter would
    // otherwise be destroyed with it while open_ still counted it.
    if (me.conn) {  // handed over by Put, which took us off the queue
      me.conn->last_used = Conn::Clock::now();
      return std::move(me.conn);
    }
    if (closed_) {
      leave();
      return ErrClosed;
    }
    if (Error e = ctx.Err()) {
      leave();
      WakeFirst();  // whatever woke us may be meant for the next in line
      return e;
    }
    // Idle connections and free slots go to the longest waiter first.
    if (!queued || waiters_.front() == &me) {
      const auto now = Conn::Clock::now();
      while (!idle_.empty()) {
        std::unique_ptr<Conn> c = std::move(idle_.front());
        idle_.pop_front();
        if (c->Broken() || Expired(*c, now) || !c->Alive()) {
          --open_;
          lock.unlock();
          c.reset();  // closing may talk to the server: outside the lock
          lock.lock();
          continue;
        }
        leave();
        c->last_used = now;
        return c;
      }
      if (open_ < limits_.max_open) {
        leave();
        // The slot is taken before the lock is dropped. With max_open 25 and open_ at 24, the
        // count becomes 25 and a second caller queues instead of connecting too.
        ++open_;
        lock.unlock();
        Result<std::unique_ptr<Conn>> c = connect_(ctx);
        lock.lock();
        if (!c.ok()) {
          --open_;
          WakeFirst();
          return c.error();
        }
        return std::move(c).value();
      }
    }
    if (!queued) {
      waiters_.push_back(&me);
      queued = true;
    }
    // Put wakes us at once; the time-out only looks at the ctx again.
    me.cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  if (!conn) return;
  std::unique_lock<std::mutex> lock(mu_);
  const auto now = Conn::Clock::now();
  // A connection still in a transaction is closed, so the next borrower cannot inherit it. The
  // last test retires surplus connections as they come back after Resize has lowered max_open.
  const bool keep =
      !closed_ && !conn->Broken() && !conn->InTransaction() &&
      !(limits_.lifetime > Conn::Clock::duration::zero() && now - conn->created >= limits_.lifetime) &&
      open_ <= limits_.max_open;
  // The connection passes from one borrower to the next, so open_ stays as it is.
  if (keep && !waiters_.empty()) {
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    first->conn = std::move(conn);
    first->cv.notify_one();
    return;
  }
  if (keep && static_cast<int>(idle_.size()) < limits_.max_idle) {
    conn->last_used = now;
    idle_.push_back(std::move(conn));
  } else {
    --open_;
    lock.unlock();
    conn.reset();
    lock.lock();
  }
  WakeFirst();
}

void Pool::WakeFirst() {
  if (!waiters_.empty()) waiters_.front()->cv.notify_one();
}

void Pool::WakeAll() {
  for (Waiter* w : waiters_) w->cv.notify_one();
}

void Pool::Resize(int max_open, int max_idle) {
  // Declared outside the locked block, so the dropped connections are closed after mu_ is
  // released.
  std::deque<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    limits_.max_open = std::max(1, max_open);
    // Resize(0, 5) ends with max_open 1 and max_idle 1.
    limits_.max_idle = std::max(0, std::min(max_idle, limits_.max_open));
    while (static_cast<int>(idle_.size()) > limits_.max_idle) {
      drop.push_back(std::move(idle_.back()));
      idle_.pop_back();
      --open_;
    }
    WakeAll();
  }
}

void Pool::SetLifetimes(Conn::Clock::duration lifetime, Conn::Clock::duration idle_time) {
  std::lock_guard<std::mutex> lock(mu_);
  limits_.lifetime = lifetime;
  limits_.idle_time = idle_time;
}

void Pool::Close() {
  std::deque<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    // Lent connections stay counted; Put sees closed_ and closes each as it returns.
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
    WakeAll();
  }
}

int Pool::Open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

int Pool::Idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(idle_.size());
}

}  // namespace corv::store::detail
