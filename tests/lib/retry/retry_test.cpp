/*
 * Drives the simple and the back-off retry loops with scripted attempts, and checks when they
 * stop, with which error, and how long they wait. Each attempt hands back an optional error,
 * whether to try again and a wanted interval; the options given to Do set the limit, cap, clock,
 * sleeper and other keyed entries. Waits go to a Recorder or a fake clock, so no test waits in
 * real time.
 */
#include "lib/retry/retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace tavix::retry {
namespace TAVIX_TEST_UNIT {

using std::chrono::seconds;

// Collects the waits instead of sleeping. The option and the sleeper inside it both hold a pointer
// to this object, so it must stay in place and alive for as long as Do runs.
struct Recorder {
  std::vector<Duration> sleeps;
  Option Sleeper() {
    return [this](RetryConfig& c) {
      c.Put("sleeper", SleeperFunc([this](Duration d) { sleeps.push_back(d); }));
    };
  }
};

// Keeps both levels in one list, marked D or W, so that a test can check their order relative to
// each other.
class LinesLogger : public RetryLogger {
 public:
  void Debug(std::string_view t) override { lines.push_back("D " + std::string(t)); }
  void Warn(std::string_view t) override { lines.push_back("W " + std::string(t)); }
  std::vector<std::string> lines;
};

// A std::any gives its value back only under the exact type stored, so callers convert first: the
// context goes in as a shared_ptr to RetryContext, not to RetryContextImpl, and the first wait as
// a Duration.
Option Put(std::string key, std::any value) {
  return [key, value](RetryConfig& c) { c.Put(key, value); };
}

TEST(SimpleRetry, EndsAsTheFunctionAndTheLimitSay) {
  struct Case {
    const char* name;
    int fail_times;  // attempts that fail before one succeeds (-1: never succeeds)
    bool try_again;
    Duration interval;
    int max;  // 0: no option
    int want_calls;
    const Error* want;  // null: success
  };
  // In "third time" two failures are followed by a success on call three, which counts although
  // the limit is also three. In "bad interval" the negative wait ends the loop after one call,
  // before anything sleeps.
  const Case cases[] = {
      {"at once", 0, true, seconds(1), 0, 1, nullptr},
      {"give up", -1, false, seconds(1), 0, 1, &ErrGiveUpRetry()},
      {"limit", -1, true, seconds(5), 3, 3, &ErrExceedMaxRetryCount()},
      {"bad interval", -1, true, Duration(-1), 0, 1, &ErrInvalidNextRetryInterval()},
      {"third time", 2, true, seconds(5), 3, 3, nullptr},
      {"zero is no limit", 7, true, seconds(0), 0, 8, nullptr},
  };
  for (const auto& c : cases) {
    Recorder rec;
    int calls = 0;
    std::vector<Option> opts = {rec.Sleeper()};
    // For zero the option is left out altogether, so those rows run with the loop's default limit.
    if (c.max != 0) opts.push_back(MaxRetryCount(c.max));
    auto st = NewSimpleRetry()->Do(
        [&](RetryContext& ctx) {
          ++calls;
          // The index counts from one and already names the running attempt when the function is
          // called.
          EXPECT_EQ(ctx.GetRetryIndex(), calls) << c.name;
          if (c.fail_times < 0 || calls <= c.fail_times) {
            return Attempt{Error::New("boom"), c.try_again, c.interval};
          }
          return Attempt{};
        },
        opts);
    EXPECT_EQ(calls, c.want_calls) << c.name;
    // Waits fall only between attempts: three calls give two waits and one call gives none. The
    // max keeps zero calls from turning into a huge unsigned number.
    EXPECT_EQ(rec.sleeps.size(), static_cast<size_t>(std::max(0, calls - 1))) << c.name;
    for (auto d : rec.sleeps) EXPECT_EQ(d, c.interval) << c.name;
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().Text();
      // Equal text on top of Is means the result carries the plain sentinel error, without "boom"
      // added to it.
      EXPECT_EQ(st.error().Text(), c.want->Text());
    }
  }
}

TEST(SimpleRetry, SharesItsContextAndLogsEachStep) {
  // The test keeps its own reference to the context, so the state the loop leaves behind can be
  // read after Do returns.
  auto ctx = std::make_shared<RetryContextImpl>();
  auto log = std::make_shared<LinesLogger>();
  Recorder rec;
  EXPECT_FALSE(ctx->GetLastRetryTimestamp().has_value());
  EXPECT_FALSE(ctx->GetLastRetryInterval().has_value());
  // The starting index 5 makes the first attempt number 6, and the limit of 7 is compared with the
  // index, not with the number of calls, so just two attempts run. The initial wait of 2 seconds
  // comes before attempt 6, and the 3 seconds between 6 and 7.
  auto st = NewSimpleRetry()->Do(
      [&](RetryContext& c) {
        // Both attempts write the same key, so the value from attempt 7 is the one left at the
        // end.
        c.Put("seen", c.GetRetryIndex());
        return Attempt{Error::Newf("fail {}", c.GetRetryIndex()), true, seconds(3)};
      },
      {rec.Sleeper(), MaxRetryCount(7), Put("context", std::shared_ptr<RetryContext>(ctx)),
       Put("logger", std::shared_ptr<RetryLogger>(log)), Put("init_index", 5),
       Put("init_sleep_duration", Duration(seconds(2)))});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrExceedMaxRetryCount()));
  // The function's own error stays in the context, not in the result.
  ASSERT_TRUE(ctx->GetLastRetryError().has_value());
  EXPECT_EQ(ctx->GetLastRetryError()->Text(), "fail 7");
  EXPECT_EQ(ctx->GetRetryIndex(), 7);
  EXPECT_EQ(std::any_cast<int>(ctx->Get("seen")), 7);
  EXPECT_EQ(ctx->GetLastRetryInterval(), Duration(seconds(3)));
  EXPECT_TRUE(ctx->GetLastRetryTimestamp().has_value());
  EXPECT_EQ(rec.sleeps, (std::vector<Duration>{seconds(2), seconds(3)}));
  // Attempt 7 logs its own failure first and then the limit, in the place where attempt 6 logs its
  // next wait.
  const std::vector<std::string> want = {
      "D Simple: initIndex: 5",
      "D Simple: initSleepDuration: 2 seconds",
      "D [6]: retry start",
      "W [6]: retry result with error: fail 6",
      "D [6]: retry after 3 seconds",
      "D [7]: retry start",
      "W [7]: retry result with error: fail 7",
      "W [7]: exceed max retry count 7",
  };
  EXPECT_EQ(log->lines, want);
}

// The waits of a back-off loop, each checked against its base and spread.
void ExpectBackOff(const std::vector<Duration>& sleeps, const std::vector<int>& bases) {
  // A fatal failure here leaves only this helper, which keeps the loop below from indexing past
  // the shorter list; the calling test carries on.
  ASSERT_EQ(sleeps.size(), bases.size());
  for (size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_GE(sleeps[i], seconds(bases[i])) << "wait " << i + 1;
    // A wait is its base plus zero to nine whole seconds, so base 4 allows 4 to 13.
    EXPECT_LE(sleeps[i], seconds(bases[i] + 9)) << "wait " << i + 1;
    EXPECT_EQ(sleeps[i] % seconds(1), Duration::zero()) << "wait " << i + 1;
  }
}

TEST(BackOffRetry, DoublesUpToTheDefaultCapAndIgnoresTheFunctionsInterval) {
  Recorder rec;
  int calls = 0;
  auto st = NewBackOff()->Do(
      [&](RetryContext&) {
        ++calls;
        // Give up on the tenth attempt so the loop ends.
        return Attempt{Error::New("down"), calls < 10, seconds(1000)};
      },
      {rec.Sleeper()});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrGiveUpRetry()));
  EXPECT_EQ(calls, 10);
  // Ten calls give nine waits. The base after 32 would be 64 and is held at 60, while the spread
  // may still go on top, up to 69. The 1000 seconds returned by the function must not show up.
  ExpectBackOff(rec.sleeps, {2, 4, 8, 16, 32, 60, 60, 60, 60});
}

TEST(BackOffRetry, StartUpMigrationSettingsGiveSixtyCalls) {
  Recorder rec;
  int calls = 0;
  auto st = NewBackOff()->Do(
      [&](RetryContext&) {
        ++calls;
        return Attempt{Error::New("down"), true, seconds(0)};
      },
      {rec.Sleeper(), MaxRetryCount(60), BackoffMaxIntervalSeconds(300)});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrExceedMaxRetryCount()));
  EXPECT_EQ(calls, 60);
  std::vector<int> bases = {2, 4, 8, 16, 32, 64, 128, 256};
  // Sixty calls give 59 waits. The eight doublings stay as they are, and since 512 would pass the
  // cap of 300, the other 51 entries are filled with 300.
  bases.resize(59, 300);
  ExpectBackOff(rec.sleeps, bases);
}

TEST(BackOffRetry, SuccessEndsTheLoopAndNoCapMeansPowersOfTwo) {
  Recorder rec;
  int calls = 0;
  auto backoff = NewBackOff();
  auto st = backoff->Do(
      [&](RetryContext&) {
        ++calls;
        if (calls < 8) return Attempt{Error::New("down"), true, seconds(0)};
        // A missing error means success, even with the flag to try again set.
        return Attempt{std::nullopt, true, seconds(0)};
      },
      {rec.Sleeper(), BackoffMaxIntervalSeconds(0)});
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 8);
  // Bases 64 and 128 lie above the default cap of 60, which shows that a cap of zero removes it.
  ExpectBackOff(rec.sleeps, {2, 4, 8, 16, 32, 64, 128});

  // Each Do starts a fresh inner loop: the count starts again from one.
  Recorder again;
  int second = 0;
  EXPECT_TRUE(backoff
                  ->Do(
                      [&](RetryContext& ctx) {
                        ++second;
                        EXPECT_EQ(ctx.GetRetryIndex(), second);
                        return second < 2 ? Attempt{Error::New("x"), true, seconds(0)} : Attempt{};
                      },
                      {again.Sleeper()})
                  .has_value());
  // The base starts again at 2 as well; carrying on from the first run would have given 256 or a
  // capped value.
  ExpectBackOff(again.sleeps, {2});
}

// Without a sleeper the back-off waits on the loop's clock, and each
// attempt's time is that clock's: a test moves time instead of waiting.
TEST(BackOffRetry, WaitsAndStampsOnTheGivenClock) {
  auto fake = std::make_shared<testing::FakeClock>();
  // The test's own thread is busy inside Do, so the waits themselves have to move the clock.
  fake->SetAutoAdvance(true);
  const clock::WallTime start = fake->Now();
  std::vector<clock::WallTime> stamps;
  int calls = 0;
  auto st = NewBackOff()->Do(
      [&](RetryContext& ctx) {
        // The timestamp is set before the function is called, so it can be dereferenced even on
        // the first attempt.
        stamps.push_back(*ctx.GetLastRetryTimestamp());
        return Attempt{Error::New("down"), ++calls < 4, seconds(0)};
      },
      {UseClock(fake), BackoffMaxIntervalSeconds(0)});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrGiveUpRetry()));
  ASSERT_EQ(stamps.size(), 4u);
  EXPECT_EQ(stamps[0], start);
  const std::vector<int> bases = {2, 4, 8};
  for (size_t i = 0; i < bases.size(); ++i) {
    // Only the waits move this clock, so the gap between two stamps is the wait itself.
    const auto waited = stamps[i + 1] - stamps[i];
    EXPECT_GE(waited, seconds(bases[i])) << "wait " << i + 1;
    EXPECT_LE(waited, seconds(bases[i] + 9)) << "wait " << i + 1;
  }
}

// A sleeper given beside the clock takes the waits: the clock is not moved.
TEST(SimpleRetry, AGivenSleeperWaitsInsteadOfTheClock) {
  auto fake = std::make_shared<testing::FakeClock>();
  const clock::WallTime start = fake->Now();
  Recorder rec;
  int calls = 0;
  auto st = NewSimpleRetry()->Do(
      [&](RetryContext&) {
        if (++calls < 3) return Attempt{Error::New("down"), true, seconds(5)};
        return Attempt{};
      },
      {UseClock(fake), rec.Sleeper()});
  EXPECT_TRUE(st);
  EXPECT_EQ(rec.sleeps, (std::vector<Duration>{seconds(5), seconds(5)}));
  // An unchanged clock shows that both five-second waits went to the recorder alone.
  EXPECT_EQ(fake->Now(), start);
}

}  // namespace
}  // namespace tavix::retry
