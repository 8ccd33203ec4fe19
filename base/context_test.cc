#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.StopToken().stop_possible());
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithTimeout(child, 1h);

  cancel_child();
  EXPECT_FALSE(parent.Err());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_TRUE(grandchild.StopToken().stop_requested());

  cancel_parent();
  cancel_parent();  // harmless twice
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
}

TEST(ContextTest, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
}

TEST(ContextTest, DeadlineIsInheritedAndEarliestWins) {
  auto [parent, c1] = WithTimeout(Context::Background(), 50ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());

  auto [expired, c3] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(Is(expired.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(*expired.Remaining(), Clock::duration::zero());
  // Once observed, a passed deadline stays the reason even if cancelled later.
  c3();
  EXPECT_TRUE(Is(expired.Err(), ErrDeadlineExceeded));
}

// A time-out taken from a configuration may be as long as a duration can be:
// its deadline lies at the end of time instead of wrapping into the past.
TEST(ContextTest, AHugeTimeoutNeverEndsTheContext) {
  for (const Clock::duration timeout : {Clock::duration(std::chrono::hours(2562047)), Clock::duration::max()}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    EXPECT_FALSE(ctx.Err());
    ASSERT_TRUE(ctx.Deadline());
    EXPECT_GT(*ctx.Deadline(), Clock::now() + 24h);
    EXPECT_GT(*ctx.Remaining(), 24h);
  }
  // The other end of the range: a time-out of the most negative duration has
  // already passed, as any negative one.
  auto [past, cancel_past] = WithTimeout(Context::Background(), Clock::duration::min());
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(*past.Remaining(), Clock::duration::zero());
  // A sleep too long to add to now lasts until the context ends.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_TRUE(Is(ctx.Sleep(Clock::duration::max()), ErrCanceled));
  canceller.join();
}

TEST(ContextTest, CauseIsKeptAndInherited) {
  static constexpr Sentinel ErrShutdown{"shutting down"};
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, c2] = WithCancel(parent);
  EXPECT_FALSE(child.Cause());
  cancel(Error(ErrShutdown));
  cancel(Error::New("second cause is ignored"));
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
  EXPECT_TRUE(Is(parent.Cause(), ErrShutdown));
  EXPECT_TRUE(Is(child.Cause(), ErrShutdown));
  // Without a cause, Cause is Err.
  auto [plain, c3] = WithCancel(Context::Background());
  c3();
  EXPECT_TRUE(Is(plain.Cause(), ErrCanceled));
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread t([&, c = cancel] { c(); });
  std::unique_lock lock(mu);
  EXPECT_FALSE(ctx.Wait(cv, lock, [] { return false; }));
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
}

TEST(ContextTest, WaitEndsAtDeadlineAndSleepReportsIt) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  EXPECT_FALSE(ctx.Wait(cv, lock, [] { return false; }));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(ctx.Sleep(1h), ErrDeadlineExceeded));
  EXPECT_FALSE(Context::Background().Sleep(1ms));
}

TEST(ContextTest, OnDoneRunsOnceAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  auto kept = ctx.OnDone([&] { ++calls; });
  {
    auto dropped = ctx.OnDone([&] { calls += 100; });
  }
  cancel();
  cancel();
  EXPECT_EQ(calls.load(), 1);
  // Registering on an ended context runs at once.
  auto late = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace base
