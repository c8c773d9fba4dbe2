// The shared run: a caller is answered by a run that began after it asked,
// runs never overlap, callers that wait together share one run, and a failed
// or throwing run neither sticks nor wedges the callers after it.
#include "idp/scim/shared_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavix::scim {
namespace TAVIX_TEST_UNIT {

TEST(SharedRun, CallersArrivingDuringARunWaitForTheNext) {
  SharedRun shared;
  constexpr int kFollowers = 8;
  std::atomic<int> arrived{0};
  std::atomic<int> runs{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> first_started{false};
  // Every run after the first answers success; the first, which began before
  // any follower asked, answers a failure none of them may hear.
  auto later = [&]() -> Status {
    if (++inside > 1) overlapped = true;
    ++runs;
    --inside;
    return Ok();
  };
  std::jthread leader([&] {
    Status s = shared.Run([&]() -> Status {
      ++inside;
      ++runs;
      first_started = true;
      first_started.notify_all();
      while (arrived.load() < kFollowers) arrived.wait(arrived.load());
      // Let the followers reach their wait.
      for (int i = 0; i < 100; ++i) std::this_thread::yield();
      --inside;
      return Fail("begun before the followers asked");
    });
    EXPECT_FALSE(s);
  });
  first_started.wait(false);
  std::vector<Status> got(kFollowers);
  {
    std::vector<std::jthread> followers;
    for (int i = 0; i < kFollowers; ++i) {
      followers.emplace_back([&, i] {
        ++arrived;
        arrived.notify_all();
        got[i] = shared.Run(later);
      });
    }
  }
  leader.join();
  for (int i = 0; i < kFollowers; ++i) {
    EXPECT_TRUE(got[i]) << "follower " << i << ": " << got[i].error().Text();
  }
  EXPECT_FALSE(overlapped);
  EXPECT_GE(runs, 2);
  EXPECT_LE(runs, kFollowers + 1);
}

TEST(SharedRun, EachCallersChangeIsSeenByTheRunThatAnswersIt) {
  // Callers write a change, then ask for a run that reads every change
  // written so far; the answer each caller gets must include its own.
  SharedRun shared;
  std::atomic<int> written{0};
  std::atomic<int> missed{0};
  std::atomic<int> runs{0};
  std::atomic<int> seen{0};  // changes the last run read
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 16; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          const int mine = ++written;
          Status s = shared.Run([&]() -> Status {
            ++runs;
            seen = written.load();
            return Ok();
          });
          // The run that answered ended before Run returned, and later runs
          // only read more.
          if (!s || seen.load() < mine) ++missed;
        }
      });
    }
  }
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(seen, 16 * 200);
  EXPECT_LE(runs, 16 * 200);
}

TEST(SharedRun, FailuresAndThrowsDoNotStick) {
  SharedRun shared;
  int calls = 0;
  Status failed = shared.Run([&]() -> Status {
    ++calls;
    return Fail("store unreachable");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "store unreachable");
  EXPECT_THROW(shared.Run([&]() -> Status {
    ++calls;
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_TRUE(shared.Run([&]() -> Status {
    ++calls;
    return Ok();
  }));
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace tavix::scim
