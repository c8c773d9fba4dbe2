// The task recorder: its counting, and the records it publishes in a memory
// cache on the fake clock.
#include "importer/import_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/capture_logger.h"
#include "support/fake_clock.h"
#include "support/fake_local_configs.h"
#include "support/local_zone.h"
#include "support/strategy_doubles.h"

namespace tavix::importer {
namespace TAVIX_TEST_UNIT {

using std::chrono::seconds;
using ::tavix::testing::CaptureLogger;
using ::tavix::testing::FakeClock;

const Context kCtx = Context::Background();

// The world of one test. The cache's initializer uses the clock and the logger, so those two must
// stay declared before it; the manager is built last, in the constructor's body, once the logger
// exists.
struct Recorders {
  Recorders() {
    auto cfg = std::make_shared<::tavix::testing::FakeLocalConfigs>();
    auto props = std::make_shared<props::AppPropsImpl>();
    // Without providers the platform report goes nowhere.
    manager =
        gateway::NewServiceStrategyManager(cfg, props, logger, env::NewEnvManager(cfg, logger),
                                           std::make_shared<gateway::testing::NoSettings>());
  }
  // Recorders made here share one cache, where the id is part of the key ("task:run-1:meta"), so
  // two of them in a test need different ids.
  std::shared_ptr<importManager> New(std::string id, bool confirm = false) {
    return std::make_shared<importManager>(ImportManagerDeps{cache, logger, manager, clock},
                                           std::move(id), confirm);
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  std::shared_ptr<cache::Cache> cache = cache::NewMemoryCache(logger, clock);
  std::shared_ptr<gateway::ServiceStrategyManager> manager;
};

// An empty failure text makes the result a success, anything else a failure. In the cases below
// action 1 counts towards creation and 5 towards update.
models::ImportResultUser Result(std::string id, int64_t action, std::string fail = "") {
  models::ImportResultUser r;
  r.ThirdUserID = std::move(id);
  r.Action = action;
  r.FailMsg = std::move(fail);
  return r;
}

// {total, progress, success, failed, new, update, create_failed, update_failed}
using Counters = std::array<int64_t, 8>;
// The order here must follow the list above, since the cases give their expected counters by
// position.
Counters Of(const models::ImportTaskMeta& m) {
  return {m.Total, m.Progress, m.Success,      m.Failed,
          m.New,   m.Update,   m.CreateFailed, m.UpdateFailed};
}

TEST(ImportManager, CountsAsEachCallerReports) {
  using Steps = std::function<void(importManager&)>;
  // A step that sets the expected total, as a caller does who knows the number of users
  // beforehand. Cases without it start at a total of 0, which then follows the progress.
  auto total = [](int64_t n) {
    return [n](importManager& r) { r.UpdateMeta([n](models::ImportTaskMeta& m) { m.Total = n; }); };
  };
  // The ways to report count differently. Record counts a user as new or updated even when it
  // failed, so three results with one failed update give new 2 and update 1. Append counts a
  // creation as new when it succeeded: four failed ones give create_failed 4 and new 0. Outcome
  // keeps one final state for each id, so a merge followed by a failed update is one failure, not
  // a success and a failure.
  struct Case {
    const char* name;
    std::vector<Steps> steps;
    Counters want;
    bool finished;
  } cases[] = {
      {"a fetch finished before it counted anything: 0 of 0, not 1 failed of 1",
       {[](importManager& r) { r.Done(); }},
       {0, 0, 0, 0, 0, 0, 0, 0},
       true},
      {"a confirm's user counts once: merged, then its update failed",
       {total(2), [](importManager& r) { r.Outcome("m", true, 2); },
        [](importManager& r) { r.Outcome("m", false, 5); },
        [](importManager& r) { r.Outcome("n", true, 1); },
        [](importManager& r) { r.Outcome("n", true, 5); }, [](importManager& r) { r.Done(); }},
       {2, 2, 1, 1, 1, 0, 0, 1},
       true},
      {"a failed creation stays failed whatever comes after",
       {[](importManager& r) { r.Outcome("x", false, 1); },
        [](importManager& r) { r.Outcome("x", true, 5); },
        [](importManager& r) { r.Outcome("x", false, 5); }},
       {1, 1, 0, 1, 0, 0, 1, 0},
       false},
      {"a fetch of three: two new, one failed update",
       {total(3), [](importManager& r) { r.Record(Result("a", 1)); },
        [](importManager& r) { r.Record(Result("b", 1)); },
        [](importManager& r) { r.Record(Result("c", 5, "email is used")); },
        [](importManager& r) { r.Record(std::nullopt); }},
       {3, 3, 2, 1, 2, 1, 0, 1},
       false},
      {"a failed new user counts against creation",
       {[](importManager& r) { r.Record(Result("a", 1, "bad")); }},
       {1, 1, 0, 1, 1, 0, 1, 0},
       false},
      {"failed creations appended at once",
       {[](importManager& r) { r.Append(false, 4, 1); }},
       {4, 4, 0, 4, 0, 0, 4, 0},
       false},
      {"a failed merge counts against update",
       {[](importManager& r) { r.Append(false, 1, 2); }},
       {1, 1, 0, 1, 0, 0, 0, 1},
       false},
      {"a failed ignore moves only progress and failed",
       {[](importManager& r) { r.Append(false, 3, 4); }},
       {3, 3, 0, 3, 0, 0, 0, 0},
       false},
      {"successes appended",
       {[](importManager& r) { r.Append(true, 2, 2); }},
       {2, 2, 2, 0, 0, 0, 0, 0},
       false},
      {"done tops up a shortfall as failed",
       {total(10), [](importManager& r) { r.Append(true, 5, 1); },
        [](importManager& r) { r.Append(false, 1, 1); }, [](importManager& r) { r.Done(); }},
       {10, 10, 5, 5, 5, 0, 1, 0},
       true},
      {"the total grows with a progress beyond it; creations count as new",
       {total(10), [](importManager& r) { r.Append(true, 12, 1); },
        [](importManager& r) { r.Done(); }},
       {12, 12, 12, 0, 12, 0, 0, 0},
       true},
  };
  // The top-up case in numbers: of a total of 10, 5 succeeded and 1 failed, so Done adds the
  // missing 4 to the failed ones. That gives progress 10 and failed 5, while create_failed stays
  // at 1, as the action of the missing users isn't known.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorders rs;
    auto r = rs.New("t");
    for (const auto& step : c.steps) step(*r);
    EXPECT_EQ(Of(r->Meta()), c.want);
    EXPECT_EQ(r->Meta().Finished, c.finished);
  }
}

TEST(ImportManager, KeepsTheIdsAndFailuresOfAFetch) {
  Recorders rs;
  auto r = rs.New("t");
  r->Record(Result("a", 1));
  r->Record(Result("b", 5, "email is used"));
  r->Record(Result("c", 5));
  // Both lists keep the order of recording. The last user is a success although its action is an
  // update, since the missing failure text decides.
  EXPECT_EQ(r->SuccessIds(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(r->FailedIDs(), (std::vector<std::string>{"b"}));
  ASSERT_EQ(r->FailedList().size(), 1u);
  EXPECT_EQ(r->FailedList()[0].FailMsg, "email is used");
  // The failure's line is still the last one although a success was recorded after it: successes
  // write no line here.
  EXPECT_TRUE(rs.logger->Lines().back().find("[ImportManager] Record err: email is used") !=
              std::string::npos);
}

// A later step of a fetch turns staged users into failures: a success moves
// to the failed ones once, a failure stays one, an id never recorded counts
// as handled and failed; the order of the other ids is kept.
TEST(ImportManager, RefailMovesEachUserOnce) {
  Recorders rs;
  auto r = rs.New("t");
  for (const char* id : {"a", "b", "c", "d"}) r->Record(Result(id, 1));
  r->Record(Result("e", 5, "email is used"));
  // Before this call the counters are {5, 5, 4, 1, 4, 1, 0, 1}. "c" and "a" move from success to
  // failed, "e" is failed already and the second "c" has moved, so neither counts again. "x" is
  // new to the recorder and raises total and progress to 6. Creations failed become 3, while new
  // stays at 4.
  r->Refail({Result("c", 1, "gone"), Result("e", 5, "again"), Result("x", 1, "new"),
             Result("c", 1, "twice"), Result("a", 1, "gone")});
  EXPECT_EQ(r->SuccessIds(), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(r->FailedIDs(), (std::vector<std::string>{"e", "c", "x", "a"}));
  std::vector<std::string> msgs;
  for (const auto& f : r->FailedList()) msgs.push_back(f.FailMsg);
  // The first reason given for a user stays: "again" and "twice" are dropped.
  EXPECT_EQ(msgs, (std::vector<std::string>{"email is used", "gone", "new", "gone"}));
  // {total, progress, success, failed, new, update, create_failed, update_failed}
  EXPECT_EQ(Of(r->Meta()), (Counters{6, 6, 2, 4, 4, 1, 3, 1}));

  // Many users at once: every success moved, none left behind.
  auto many = rs.New("m");
  // Even numbers fail, so 10000 of the 20000 remain and "u1" is the first survivor.
  std::vector<models::ImportResultUser> failed;
  for (int i = 0; i < 20000; ++i) {
    many->Record(Result("u" + std::to_string(i), 1));
    if (i % 2 == 0) failed.push_back(Result("u" + std::to_string(i), 1, "gone"));
  }
  many->Refail(failed);
  EXPECT_EQ(many->SuccessIds().size(), 10000u);
  EXPECT_EQ(many->SuccessIds().front(), "u1");
  EXPECT_EQ(many->FailedIDs().size(), 10000u);
  EXPECT_EQ(many->Meta().Success, 10000);
  EXPECT_EQ(many->Meta().Failed, 10000);
}

TEST(ImportManager, RecordsAreCompleteAndGoSixHundredSecondsAfterTheLastWrite) {
  ::tavix::testing::LocalZone zone("Asia/Kolkata");
  Recorders rs;
  auto r = rs.New("run-1", true);
  // An empty result changes no counter but still publishes the task's record, which is what the
  // next line reads.
  r->Record(std::nullopt);
  auto meta = nlohmann::json::parse(rs.cache->GetText(kCtx, "task:run-1:meta").value());
  // Zero counters and empty errors must be written out as well, so a reader of the record finds
  // each of these keys from the first write on.
  for (const char* key :
       {"task_id", "total", "progress", "success", "failed", "new", "update", "create_failed",
        "update_failed", "confirm", "finished", "error", "error_code"}) {
    EXPECT_TRUE(meta.contains(key)) << key;
  }
  EXPECT_EQ(meta["confirm"], true);

  po::ImportRecord record;
  record.UniqueID = "run-1";
  record.NewUserNum = 3;
  record.MergeUserNum = 2;
  record.UpdateUserNum = 4;
  record.IgnoreUserNum = 1;
  // "success" and "failed" are the users' outcomes, not a sum of the counts:
  // a merged user whose update failed is merged and failed.
  for (const char* id : {"n1", "n2", "n3", "i1", "m1"}) r->Outcome(id, true, 1);
  // The merge brings the successes to 6 and the failed update takes it back to 5 with 1 failed,
  // while the record's own counts add up to 10.
  r->Outcome("m2", true, 2);
  r->Outcome("m2", false, 5);
  r->SaveImportResult(record);
  auto result = nlohmann::json::parse(rs.cache->GetText(kCtx, "task:run-1:result").value());
  EXPECT_EQ(result, nlohmann::json::parse(R"({"create_failed":0,
      "created_at":"2024-01-02T08:34:05.000+05:30","failed":1,"ignore_users":1,"merge_users":2,
      "new_users":3,"success":5,"task_id":"run-1","update_users":4})"));

  // Each write starts the 600 s again.
  rs.clock->Advance(seconds(500));
  // This rewrites the progress record alone, at 500 s, so it lives until 1100 s. The result was
  // last written at 0 s and is gone by the check at 1000 s; the final step to 1101 s passes the
  // progress record's end too.
  r->Record(std::nullopt);
  rs.clock->Advance(seconds(500));
  EXPECT_TRUE(rs.cache->GetText(kCtx, "task:run-1:meta").has_value());
  EXPECT_FALSE(rs.cache->GetText(kCtx, "task:run-1:result").has_value());
  rs.clock->Advance(seconds(101));
  EXPECT_FALSE(rs.cache->GetText(kCtx, "task:run-1:meta").has_value());
}

TEST(ImportManager, ConcurrentRecordsAllCount) {
  Recorders rs;
  auto r = rs.New("t");
  std::vector<std::thread> jobs;
  for (int t = 0; t < 8; ++t) {
    jobs.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        // The ids of two threads can't meet, since each stays within 250 of its own multiple of
        // 1000. Every fifth result fails: 50 a thread, 400 in all.
        r->Record(Result(std::to_string(t * 1000 + i), 1, i % 5 == 0 ? "bad" : ""));
      }
    });
  }
  // The counters and lists are read after all threads have ended, so the sums below compare final
  // values.
  for (auto& j : jobs) j.join();
  auto m = r->Meta();
  EXPECT_EQ(m.Progress, 2000);
  EXPECT_EQ(m.Failed, 400);
  EXPECT_EQ(m.Success + m.Failed, m.Progress);
  EXPECT_EQ(r->SuccessIds().size() + r->FailedIDs().size(), 2000u);
}

}  // namespace
}  // namespace tavix::importer
