/*
 * Checks that cancellation, callbacks, values and deadlines work through a chain of derived
 * contexts.
 */
#include "util/context.h"

#include <gtest/gtest.h>

namespace quivra {
namespace {

TEST(ContextTest, CancelPropagatesToChildrenAndCallbacks) {
  auto root = Context::Background().WithCancel();
  // The child is two steps below root, so the cancellation has to pass through the value context,
  // and the value has to be found through the cancel context.
  auto child = root.WithValue<std::string>("k", "v").WithCancel();
  int fired = 0;
  child.OnCancel([&] { ++fired; });
  EXPECT_FALSE(child.Cancelled());
  root.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_EQ(child.Err(), "context canceled");
  EXPECT_EQ(fired, 1);
  child.OnCancel([&] { ++fired; });  // already cancelled: runs at once
  EXPECT_EQ(fired, 2);
  ASSERT_NE(child.Value<std::string>("k"), nullptr);
  EXPECT_EQ(*child.Value<std::string>("k"), "v");
  EXPECT_EQ(child.Value<std::string>("other"), nullptr);
}

TEST(ContextTest, Deadline) {
  // A negative timeout puts the deadline in the past, so the context is expired from the start and
  // the test needs no sleep.
  auto c = Context::Background().WithTimeout(std::chrono::milliseconds(-1));
  EXPECT_TRUE(c.Cancelled());
  EXPECT_EQ(c.Err(), "context deadline exceeded");
  EXPECT_FALSE(Context::Background().Cancelled());
}

}  // namespace
}  // namespace quivra
