// Ctx: the request context passed explicitly to every service and database
// call.
//
// A Ctx carries cancellation, an optional deadline and typed values (the
// clinic binding, the session, the request id...). It is an immutable value:
// the With* functions return a derived context and leave the parent as it
// was. Cancelling a context cancels every context derived from it; a
// derived context never cancels its parent.
//
// Copying is cheap (one shared pointer). All members may be called from any
// thread. Long work polls Done() (database statements do so between rows and
// while waiting for the server) and gives up with Err().
#pragma once

#include <chrono>
#include <memory>
#include <typeindex>
#include <utility>

#include "base/error.h"

namespace corv {

// The context was cancelled (its owner gave up, or the program is stopping).
extern const Error ErrCanceled;
// The context's deadline passed.
extern const Error ErrDeadlineExceeded;

// Ends the context it was made with. Calling it again does nothing. Safe from
// any thread, including a signal-watching thread.
class Canceller {
 public:
  Canceller() = default;
  void operator()() const;
  void Cancel() const { (*this)(); }

 private:
  friend class Ctx;
  struct State;
  explicit Canceller(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Ctx {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never done, no values.
  Ctx();
  static Ctx Background() { return Ctx(); }

  // A context that ends when the returned Canceller is called (or the parent
  // ends).
  std::pair<Ctx, Canceller> WithCancel() const;
  // A context that also ends at the deadline (the earlier of this one and
  // the parent's applies).
  std::pair<Ctx, Canceller> WithDeadline(Clock::time_point deadline) const;
  std::pair<Ctx, Canceller> WithTimeout(Clock::duration d) const {
    return WithDeadline(Clock::now() + d);
  }

  // A context carrying value under its type. A later With of the same type
  // hides the earlier one for this context and its descendants.
  template <class T>
  Ctx With(std::shared_ptr<T> value) const {
    return WithValue(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
  }
  // The nearest value of type T, or null.
  template <class T>
  std::shared_ptr<T> Value() const {
    return std::static_pointer_cast<T>(FindValue(std::type_index(typeid(T))));
  }

  // True once cancelled or past the deadline.
  bool Done() const { return !Err().ok(); }
  // ErrCanceled, ErrDeadlineExceeded, or success while still live.
  Error Err() const;
  // The effective deadline, or Clock::time_point::max() when none.
  Clock::time_point Deadline() const;

  // Blocks until Done() or until d has passed; returns Done().
  bool WaitFor(Clock::duration d) const;
  // Blocks until Done().
  void Wait() const;

  struct Node;

 private:
  explicit Ctx(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  Ctx WithValue(std::type_index key, std::shared_ptr<void> value) const;
  std::shared_ptr<void> FindValue(std::type_index key) const;

  std::shared_ptr<const Node> node_;
};



}  // namespace corv
