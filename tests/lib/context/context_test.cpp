/*
 * Exercises trees of contexts derived from Background() with a cancel function, a deadline, a
 * timeout or a value, and checks what passes from parent to child. Cancellation and deadlines flow
 * down and wake threads blocked in WaitFor, while a child's own cancel leaves its parent running.
 * Timing is checked on the system clock and on a fake clock that the test advances by hand.
 */
#include "lib/context/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_clock.h"

namespace tavix {
namespace TAVIX_TEST_UNIT {

TEST(Context, CancellationReachesChildrenAndWaiters) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto [child, child_cancel] = parent.WithCancel();
  EXPECT_FALSE(child.Err().has_value());
  // Holds whether the thread starts waiting before or after cancel(): WaitFor gives true once the
  // context is done, and the minute only bounds a failure.
  std::thread waiter([c = child] { EXPECT_TRUE(c.WaitFor(std::chrono::minutes(1))); });
  cancel();
  waiter.join();
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(Cancelled()));
  // A child made from a cancelled parent starts cancelled.
  auto [late, late_cancel] = parent.WithCancel();
  EXPECT_TRUE(late.Done());
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(Context::Background().WaitFor(std::chrono::milliseconds(1)));
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
  static const ContextKey<std::string> kUser;
  auto [parent, cancel] =
      Context::Background().WithValue(kUser, std::string("u1")).WithTimeout(std::chrono::hours(1));
  Context detached = parent.WithoutCancel();
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(detached.Value(kUser), "u1");
  // Its own children can be cancelled again.
  auto [child, child_cancel] = detached.WithCancel();
  EXPECT_FALSE(child.Done());
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(detached.Done());
}

TEST(Context, DeadlineTakesTheEarlierOne) {
  auto past = clock::SystemClock()->Steady() - std::chrono::seconds(1);
  auto [ctx, cancel] = Context::Background().WithDeadline(past);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
  // Asking for an hour more does not extend the parent's deadline, so the child starts out
  // expired.
  auto [child, child_cancel] = ctx.WithTimeout(std::chrono::hours(1));
  EXPECT_EQ(child.Deadline(), past);
  EXPECT_TRUE(child.Done());
}

TEST(Context, DeadlinesFollowTheGivenClock) {
  auto fake = std::make_shared<testing::FakeClock>();
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::minutes(5), fake);
  EXPECT_EQ(ctx.Deadline(), fake->Steady() + std::chrono::minutes(5));
  EXPECT_EQ(ctx.Remaining(), std::chrono::minutes(5));
  // A child without a clock of its own keeps the parent's.
  auto [child, child_cancel] = ctx.WithTimeout(std::chrono::minutes(1));
  EXPECT_FALSE(child.Done());
  std::thread waiter([c = ctx] { EXPECT_TRUE(c.WaitFor(std::chrono::hours(1))); });
  fake->AwaitWaiters(1);
  // The child's minute ends here, with four of the parent's five left; the second advance reaches
  // the parent's deadline and frees the waiter.
  fake->Advance(std::chrono::minutes(1));
  EXPECT_TRUE(child.Err()->Is(DeadlineExceeded()));
  EXPECT_FALSE(ctx.Done());
  fake->Advance(std::chrono::minutes(4));
  waiter.join();
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
}

}  // namespace
}  // namespace tavix
