/*
 * Runs a pass repeatedly on one thread until WaitFor reports that the context has ended.
 */
#include "app/loop.h"

namespace corv::app {

void Loop::Start(const Ctx& ctx, Ctx::Clock::duration period, Pass pass) {
  // Assigning to a thread that is still joinable would terminate the program.
  Stop();
  auto [loop_ctx, cancel] = ctx.WithCancel();
  cancel_ = cancel;
  thread_ = std::thread([c = loop_ctx, period, pass = std::move(pass)] {
    do {
      pass(c);
    } while (!c.WaitFor(period));
  });
}

void Loop::Stop() {
  if (!thread_.joinable()) return;
  cancel_();
  thread_.join();
}

}  // namespace corv::app
