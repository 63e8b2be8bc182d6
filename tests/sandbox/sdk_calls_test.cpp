#include "sandbox/sdk_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace quivra::sandbox {
namespace {

using namespace std::chrono_literals;

// Waits for a slot on another thread; the future says whether it got one.
std::future<bool> AcquireLater(OriginLimiter& limiter, const std::string& origin, const Context& ctx) {
  return std::async(std::launch::async, [&limiter, origin, ctx] { return limiter.Acquire(origin, ctx); });
}

TEST(OriginLimiterTest, CapIsPerOriginAndAnEmptyOriginIsNotLimited) {
  OriginLimiter limiter(1);
  const Context bg = Context::Background();
  ASSERT_TRUE(limiter.Acquire("http a", bg));
  EXPECT_TRUE(limiter.Acquire("http b", bg));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Acquire("", bg));

  // The origin is full: the wait ends at the caller's deadline without a slot.
  EXPECT_FALSE(limiter.Acquire("http a", bg.WithTimeout(50ms)));
  limiter.Release("http a");
  EXPECT_TRUE(limiter.Acquire("http a", bg.WithTimeout(50ms)));
  limiter.Release("http a");
  limiter.Release("http b");
  // Releasing more than was taken changes nothing.
  limiter.Release("http b");
  ASSERT_TRUE(limiter.Acquire("http b", bg));
  EXPECT_FALSE(limiter.Acquire("http b", bg.WithTimeout(20ms)));
}

TEST(OriginLimiterTest, AFreedSlotWakesAWaiterOfItsOwnOrigin) {
  OriginLimiter limiter(1);
  const Context bg = Context::Background();
  ASSERT_TRUE(limiter.Acquire("http a", bg));
  ASSERT_TRUE(limiter.Acquire("http b", bg));
  // Both origins have a waiter; a slot of "a" must go to the waiter of "a", whoever waited first.
  const Context waitCtx = bg.WithTimeout(30s);
  auto forB = AcquireLater(limiter, "http b", waitCtx);
  std::this_thread::sleep_for(50ms);
  auto forA = AcquireLater(limiter, "http a", waitCtx);
  std::this_thread::sleep_for(50ms);
  limiter.Release("http a");
  ASSERT_EQ(forA.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(forA.get());
  EXPECT_EQ(forB.wait_for(100ms), std::future_status::timeout);
  limiter.Release("http b");
  ASSERT_EQ(forB.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(forB.get());
}

TEST(OriginLimiterTest, CancellingAWaiterEndsItsWaitAndLeavesTheSlotToOthers) {
  OriginLimiter limiter(1);
  const Context bg = Context::Background();
  ASSERT_TRUE(limiter.Acquire("http a", bg));
  const Context cancelled = bg.WithCancel();
  auto first = AcquireLater(limiter, "http a", cancelled);
  auto second = AcquireLater(limiter, "http a", bg.WithTimeout(30s));
  std::this_thread::sleep_for(50ms);
  cancelled.Cancel();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(first.get());
  limiter.Release("http a");
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second.get());
}

}  // namespace
}  // namespace quivra::sandbox
