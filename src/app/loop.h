// Loop: a background task that runs a pass at once and then once per
// period, on a thread of its own, until it is stopped or its context ends.
//
// A pass that outlasts the period is followed at once by the next one;
// ticks missed meanwhile are not made up. A pass is never interrupted by
// the loop itself: Stop ends the pass's context and waits for the pass to
// return, so nothing of the loop outlives Stop. The pass handles its own
// failures (it returns nothing).
//
// Threads: Start and Stop are called from the thread that owns the loop.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/ctx.h"

namespace corv::app {

class Loop {
 public:
  using Pass = std::function<void(const Ctx&)>;

  Loop() = default;
  ~Loop() { Stop(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void Start(const Ctx& ctx, Ctx::Clock::duration period, Pass pass);
  // Ends the loop's context and joins its thread; safe to repeat.
  void Stop();

 private:
  Canceller cancel_;
  std::thread thread_;
};

}  // namespace corv::app
