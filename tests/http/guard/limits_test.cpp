/*
 * Exercises the per-address request limiter, the choice of limiter by path, the failure guard with
 * its timed blocks, and the derivation of a caller's address from peer and header. Time comes from
 * a shared fake clock, so windows and blocks can be tested at the exact second they end. The
 * limiter and the guard also sweep old entries in the background as that clock moves, so a test
 * that counts tracked entries has to wait for a sweep or rule one out. The last test runs
 * everything from many threads at once.
 */
#include "http/guard/limits.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <future>
#include <thread>

#include "support/fake_clock.h"
#include "support/local_zone.h"

namespace tavix::guard {
namespace TAVIX_TEST_UNIT {

using std::chrono::minutes;
using std::chrono::seconds;
using tavix::testing::FakeClock;
using tavix::testing::LocalZone;

// Signals each finished sweep.
struct SweepSignal {
  // Guards count, which the sweeping thread raises while the test waits on it.
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  // The hook keeps a pointer to this object, so the signal must outlive the limiter that calls it:
  // declare it first, as the sweeper test does.
  std::function<void()> Hook() {
    return [this] {
      std::lock_guard l(mu);
      ++count;
      cv.notify_all();
    };
  }
  // n is the total since the start, not the number still to come, so a sweep that finished before
  // this call is not missed.
  void Await(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return count >= n; });
  }
};

TEST(IPRateLimiter, SlidingWindow) {
  auto clock = std::make_shared<FakeClock>();
  IPRateLimiter limiter(500, seconds(60), clock);
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(limiter.Allow("198.51.100.1")) << i;
    if (i == 0) clock->Advance(seconds(10));  // the oldest stands 10 s before the rest
  }
  EXPECT_FALSE(limiter.Allow("198.51.100.1"));  // the 501st
  EXPECT_TRUE(limiter.Allow("198.51.100.2"));   // another address counts apart
  EXPECT_TRUE(limiter.Allow(""));               // never limited
  clock->Advance(seconds(49));
  EXPECT_FALSE(limiter.Allow("198.51.100.1"));  // the oldest is 59 s old
  // Only the first entry leaves the window; the 499 recorded at second 10 remain. That opens
  // exactly one place, which the next call fills.
  clock->Advance(seconds(1));
  EXPECT_TRUE(limiter.Allow("198.51.100.1"));   // 60 s old: at the cut-off, no longer inside
  EXPECT_FALSE(limiter.Allow("198.51.100.1"));  // the refusals above were not recorded
}

TEST(IPRateLimiter, SweeperDropsIdleAddresses) {
  auto clock = std::make_shared<FakeClock>();
  SweepSignal swept;
  IPRateLimiter limiter(5, seconds(60), clock, swept.Hook());
  limiter.Allow("a");
  // The sweeper must already be waiting on the clock before time moves; a wait begun after the
  // advance would end later than this test counts on.
  clock->AwaitWaiters(1);
  clock->Advance(seconds(30));
  limiter.Allow("b");
  clock->Advance(seconds(30));  // first sweep: "a" is 60 s old, "b" 30 s
  swept.Await(1);
  EXPECT_EQ(limiter.Tracked(), 1u);
  // The hook reports a sweep before the sweeper is back in its wait, so this has to be awaited
  // again. At the next sweep "b" is 90 s old and goes too.
  clock->AwaitWaiters(1);
  clock->Advance(seconds(60));
  swept.Await(2);
  EXPECT_EQ(limiter.Tracked(), 0u);
}

// With a limit of one, any charge shows at once. Had the first path, which contains both
// fragments, also been charged to the SCIM limiter, the later Users request would be refused. The
// last path matches neither and passes although both limiters are spent for "a".
TEST(IDPRequestLimiter, PathsPickTheirLimiter) {
  auto clock = std::make_shared<FakeClock>();
  auto sso = std::make_shared<IPRateLimiter>(1, seconds(60), clock);
  auto scim = std::make_shared<IPRateLimiter>(1, seconds(60), clock);
  IDPRequestLimiter limiter(sso, scim);
  EXPECT_TRUE(limiter.Admit("/api/v1/idp/sso/x/idp/scim/v2/Users", "a"));  // both: sign-on only
  EXPECT_FALSE(limiter.Admit("/api/v1/idp/sso/saml", "a"));
  EXPECT_TRUE(limiter.Admit("/api/v1/idp/scim/v2/Users", "a"));
  EXPECT_FALSE(limiter.Admit("/api/v1/idp/scim/v2/Groups", "a"));
  EXPECT_TRUE(limiter.Admit("/api/v1/system/info", "a"));
}

TEST(IPFailureGuard, BlocksRenewsAndExpires) {
  // The refusal text prints the end of the block in the process's local zone, so the zone is
  // pinned for the comparison.
  LocalZone utc("UTC");
  auto clock = std::make_shared<FakeClock>();  // 2024-01-02T03:04:05Z
  IPFailureGuard guard(5, minutes(5), minutes(15), clock);
  // Failures fall at 03:04:05, 03:04:35, 03:05:05 and 03:05:35, one short of the five that block.
  for (int i = 0; i < 4; ++i) {
    guard.RecordFailure("a");
    clock->Advance(seconds(30));
  }
  EXPECT_TRUE(guard.IsBlocked("a"));
  guard.RecordFailure("a");  // the fifth within 5 min, at 03:06:05
  auto blocked = guard.IsBlocked("a");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Text(),
            "IP blocked due to repeated auth failures, retry after 2024-01-02T03:21:05Z");
  EXPECT_TRUE(guard.IsBlocked("b"));
  // A failure during a block moves its end: 03:07:05 plus 15 minutes replaces 03:21:05 with
  // 03:22:05.
  clock->Advance(minutes(1));
  guard.RecordFailure("a");  // renews: 15 min from 03:07:05
  EXPECT_EQ(guard.IsBlocked("a").error().Text(),
            "IP blocked due to repeated auth failures, retry after 2024-01-02T03:22:05Z");
  clock->Advance(minutes(15));
  // The end has passed: the block is gone, whether the sweeper (woken by the
  // advance) or this look-up removed it.
  EXPECT_TRUE(guard.IsBlocked("a"));
  // The second number counts stored blocks, the first the addresses with recorded failures.
  EXPECT_EQ(guard.Tracked().second, 0u);

  // The empty address is never counted (a fresh guard, so no sweep can blur it).
  IPFailureGuard fresh(5, minutes(5), minutes(15), clock);
  for (int i = 0; i < 10; ++i) fresh.RecordFailure("");
  EXPECT_TRUE(fresh.IsBlocked(""));
  EXPECT_EQ(fresh.Tracked().first, 0u);
  EXPECT_EQ(fresh.Tracked().second, 0u);
}

TEST(IPFailureGuard, ExpiredBlockIsRemovedByTheLookUpBeforeAnySweep) {
  auto clock = std::make_shared<FakeClock>();
  // A window of an hour: no sweep runs within this test.
  IPFailureGuard guard(1, std::chrono::hours(1), minutes(15), clock);
  guard.RecordFailure("a");
  EXPECT_FALSE(guard.IsBlocked("a"));
  clock->Advance(minutes(15) - seconds(1));
  EXPECT_FALSE(guard.IsBlocked("a"));
  clock->Advance(seconds(1));  // the end itself: no longer blocked
  // The block has ended but is still stored; the look-up that follows removes it, hence the drop
  // from 1 to 0.
  EXPECT_EQ(guard.Tracked().second, 1u);
  EXPECT_TRUE(guard.IsBlocked("a"));
  EXPECT_EQ(guard.Tracked().second, 0u);
}

TEST(IPFailureGuard, BlockTextInTheLocalZone) {
  // POSIX zone strings count hours west of UTC as positive, so -5:30 lies ahead of it: 03:04:05
  // plus 15 minutes is 03:19:05 UTC, printed as 08:49:05+05:30.
  LocalZone india("IST-5:30");
  auto clock = std::make_shared<FakeClock>();
  IPFailureGuard guard(1, minutes(5), minutes(15), clock);
  guard.RecordFailure("a");
  EXPECT_EQ(guard.IsBlocked("a").error().Text(),
            "IP blocked due to repeated auth failures, retry after 2024-01-02T08:49:05+05:30");
}

TEST(ClientIP, TrustOnlyTheListedProxy) {
  const auto trusted = TrustedProxies("");
  ASSERT_EQ(trusted, std::vector<std::string>{"127.0.0.1"});
  struct Case {
    std::string peer;
    std::optional<std::string> header;
    std::string want;
  };
  // A listed peer is replaced by the last entry of the header, blanks trimmed, since each proxy
  // appends the address it saw. Without a header it yields an empty string rather than the proxy's
  // own address. An unlisted peer keeps its own address whatever the header says.
  const Case cases[] = {
      {"127.0.0.1", "a, b", "b"},
      {"127.0.0.1", " b ", "b"},
      {"127.0.0.1", std::nullopt, ""},
      {"127.0.0.2", "203.0.113.9", "127.0.0.2"},
      {"127.0.0.2", std::nullopt, "127.0.0.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientIP(c.peer, c.header ? std::optional<std::string_view>(*c.header) : std::nullopt,
                       trusted),
              c.want)
        << c.peer;
  }
  EXPECT_EQ(TrustedProxies(" 10.0.0.1 ,127.0.0.1"),
            (std::vector<std::string>{"10.0.0.1", "127.0.0.1"}));
}

TEST(Guards, ConcurrentUseWithSweepers) {
  auto clock = std::make_shared<FakeClock>();
  IPRateLimiter limiter(50, seconds(1), clock);
  IPFailureGuard guard(3, seconds(1), seconds(2), clock);
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) clock->Advance(std::chrono::milliseconds(100));
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 64; ++t) {
    // t is copied because the loop goes on changing it while the thread runs. Taken modulo 8, it
    // puts eight threads on each address, so they contend for the same entries.
    workers.emplace_back([&, t] {
      std::string ip = "10.0.0." + std::to_string(t % 8);
      for (int i = 0; i < 200; ++i) {
        limiter.Allow(ip);
        guard.RecordFailure(ip);
        (void)guard.IsBlocked(ip);
      }
    });
  }
  // The ticker stops only after the workers end, so sweeps can overlap all their calls. It must be
  // joined before the clock, limiter and guard it runs beside go out of scope.
  for (auto& w : workers) w.join();
  stop = true;
  ticker.join();
  // Only an upper bound holds: eight addresses were used, and sweeps may already have dropped
  // some.
  EXPECT_LE(limiter.Tracked(), 8u);
}

}  // namespace
}  // namespace tavix::guard
