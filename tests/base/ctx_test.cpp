/*
 * Checks that cancellation, deadlines and typed values pass from a context to those derived from
 * it and not back up.
 */
#include "base/ctx.h"

#include <gtest/gtest.h>

#include <thread>

namespace corv {
namespace {

struct Binding {
  int clinic;
};

TEST(Ctx, CancelFlowsDownNotUp) {
  auto [parent, cancel_parent] = Ctx::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  // The child is cancelled first because cancelling the parent would end both and prove nothing
  // about direction.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  auto [other, unused] = parent.WithCancel();
  cancel_parent();
  EXPECT_TRUE(other.Err().Is(ErrCanceled));
}

TEST(Ctx, DeadlineAndWait) {
  // The first Done check has to run within these 20 ms; the 5 s given to WaitFor is only a
  // ceiling.
  auto [ctx, cancel] = Ctx::Background().WithTimeout(std::chrono::milliseconds(20));
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));

  auto [live, stop] = Ctx::Background().WithCancel();
  std::thread t([stop = stop] { stop(); });
  live.Wait();
  t.join();
  EXPECT_TRUE(live.Done());
}

TEST(Ctx, ValuesByType) {
  Ctx base;
  EXPECT_EQ(base.Value<Binding>(), nullptr);
  Ctx a = base.With(std::make_shared<Binding>(Binding{1}));
  // The nearer binding of a type hides the farther one, so b reads 2 while a still reads 1.
  Ctx b = a.With(std::make_shared<Binding>(Binding{2}));
  EXPECT_EQ(a.Value<Binding>()->clinic, 1);
  EXPECT_EQ(b.Value<Binding>()->clinic, 2);
  auto [c, cancel] = b.WithCancel();
  EXPECT_EQ(c.Value<Binding>()->clinic, 2);
}

}  // namespace
}  // namespace corv
