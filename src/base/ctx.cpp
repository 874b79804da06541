/*
 * Builds contexts as a chain of nodes, each holding its parent. The effective deadline is worked
 * out when a node is made, so reading it touches one node, while cancellation and values are found
 * by walking up the chain. A Canceller shares its state with one node, and WaitFor sleeps on that
 * state's condition variable.
 */
#include "base/ctx.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corv {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Canceller::State {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable cv;
};

struct Ctx::Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<Canceller::State> cancel;  // may be null
  Clock::time_point deadline = Clock::time_point::max();
  bool has_value = false;
  std::type_index key = std::type_index(typeid(void));
  std::shared_ptr<void> value;
};

Ctx::Ctx() : node_(nullptr) {}

void Canceller::operator()() const {
  if (!state_) return;
  {
    // Set under the mutex so that the change cannot fall between a waiter's test of the flag and
    // its sleep, which would lose the wake-up.
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->cancelled.store(true);
  }
  state_->cv.notify_all();
}

std::pair<Ctx, Canceller> Ctx::WithCancel() const { return WithDeadline(Deadline()); }

std::pair<Ctx, Canceller> Ctx::WithDeadline(Clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancel = std::make_shared<Canceller::State>();
  // A child can only shorten the time: with 5 s left on the parent, asking for 10 s still gives 5
  // s.
  n->deadline = std::min(deadline, Deadline());
  Canceller c(n->cancel);
  return {Ctx(std::move(n)), c};
}

Ctx Ctx::WithValue(std::type_index key, std::shared_ptr<void> value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = Deadline();
  n->has_value = true;
  n->key = key;
  n->value = std::move(value);
  return Ctx(std::move(n));
}

std::shared_ptr<void> Ctx::FindValue(std::type_index key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->has_value && n->key == key) return n->value;
  }
  return nullptr;
}

Error Ctx::Err() const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    // Cancellation is tested first, so a context both cancelled and past its deadline reports
    // ErrCanceled.
    if (n->cancel && n->cancel->cancelled.load()) return ErrCanceled;
  }
  if (node_ && Clock::now() >= node_->deadline) return ErrDeadlineExceeded;
  return Error();
}

Ctx::Clock::time_point Ctx::Deadline() const {
  return node_ ? node_->deadline : Clock::time_point::max();
}

bool Ctx::WaitFor(Clock::duration d) const {
  const auto until = Clock::now() + d;
  // The nearest cancellable node is the one whose condition variable we
  // sleep on; ancestors are polled in short steps.
  std::shared_ptr<Canceller::State> own;
  for (const Node* n = node_.get(); n && !own; n = n->parent.get()) own = n->cancel;
  while (true) {
    if (Done()) return true;
    auto now = Clock::now();
    if (now >= until) return false;
    // An ancestor's cancel does not notify this condition variable, so the cap bounds how late it
    // is noticed. A 120 ms wait sleeps about 50, 50 and 20 ms.
    auto step = std::min<Clock::duration>(until - now, std::chrono::milliseconds(50));
    step = std::min<Clock::duration>(step, Deadline() - now);
    if (own) {
      std::unique_lock<std::mutex> lock(own->mu);
      own->cv.wait_for(lock, step, [&] { return own->cancelled.load(); });
    } else {
      std::this_thread::sleep_for(step);
    }
  }
}

void Ctx::Wait() const {
  // False means the hour passed with the context still live, so it waits again; on a background
  // context this does not return.
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

}  // namespace corv
