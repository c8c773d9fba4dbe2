// The guards as the wiring builds them: their settings, and each guard
// counting apart.
#include "http/guard/front_guards.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace tavix::guard {
namespace TAVIX_TEST_UNIT {

using std::chrono::minutes;
using std::chrono::seconds;
using tavix::testing::FakeClock;

// Time stands still during both loops, so all admissions share one instant and leave the 60 s
// window together. Both paths use address "a": 1000 SCIM calls still pass once the 500 sign-on
// calls are spent, which shows two separate counts.
TEST(FrontGuards, LimitsOfTheSignOnAndScimPaths) {
  auto clock = std::make_shared<FakeClock>();
  FrontGuards g = NewFrontGuards(clock);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(g.idp_requests->Admit("/api/v1/idp/sso/acs", "a")) << i;
  EXPECT_FALSE(g.idp_requests->Admit("/api/v1/idp/sso/acs", "a"));
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(g.idp_requests->Admit("/api/v1/idp/scim/v2/Users", "a")) << i;
  EXPECT_FALSE(g.idp_requests->Admit("/api/v1/idp/scim/v2/Users", "a"));
  clock->Advance(seconds(60));
  EXPECT_TRUE(g.idp_requests->Admit("/api/v1/idp/sso/acs", "a"));
  EXPECT_TRUE(g.idp_requests->Admit("/api/v1/idp/scim/v2/Users", "a"));
}

TEST(FrontGuards, FailureGuardsBlockApart) {
  auto clock = std::make_shared<FakeClock>();
  FrontGuards g = NewFrontGuards(clock);
  // The one-second step in each pass staggers the blocks: scim_auth is blocked from second 1,
  // delegated_login from second 2. The end checks rely on that gap.
  for (auto* guard : {g.scim_auth.get(), g.delegated_login.get()}) {
    for (int i = 0; i < 4; ++i) guard->RecordFailure("a");
    // A value here means the address may go on; a block comes back as the error.
    EXPECT_TRUE(guard->IsBlocked("a").has_value());
    clock->Advance(seconds(1));
    guard->RecordFailure("a");  // the fifth within 5 minutes
    EXPECT_FALSE(guard->IsBlocked("a").has_value());
  }
  // One failure plus four would reach five if the two guards shared a count.
  FrontGuards other = NewFrontGuards(clock);
  other.scim_auth->RecordFailure("b");
  for (int i = 0; i < 4; ++i) other.delegated_login->RecordFailure("b");
  EXPECT_TRUE(other.scim_auth->IsBlocked("b").has_value());  // the guards count apart
  EXPECT_TRUE(other.delegated_login->IsBlocked("b").has_value());

  // Each block lasts 15 minutes from the failure that set it.
  clock->Advance(minutes(15) - seconds(2));
  // Second 900 of the test; the blocks end at 901 and 902.
  EXPECT_FALSE(g.scim_auth->IsBlocked("a").has_value());
  clock->Advance(seconds(1));
  EXPECT_TRUE(g.scim_auth->IsBlocked("a").has_value());
  EXPECT_FALSE(g.delegated_login->IsBlocked("a").has_value());
  clock->Advance(seconds(1));
  EXPECT_TRUE(g.delegated_login->IsBlocked("a").has_value());
}

}  // namespace
}  // namespace tavix::guard
