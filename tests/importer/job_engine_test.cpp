// The worker pool and the job engine that runs a fetch's staging jobs on it.
#include "importer/job_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "support/capture_logger.h"
#include "support/fake_local_configs.h"
#include "support/strategy_doubles.h"

namespace tavix::importer {
namespace TAVIX_TEST_UNIT {

using ::tavix::testing::CaptureLogger;

// Checks how RunJobs spreads staging jobs over a pool and what ends up in the recorder, for jobs
// that succeed, jobs that throw and a pool that refuses work. Engine supplies the logger, the
// cache and a recorder; FnJob turns a lambda into a job, so each test decides what happens while
// it runs. Job bodies capture the test's local counters by reference, which works because RunJobs
// returns only after the submitted jobs have finished. The last test uses JobPool alone, without
// recorder or jobs.
const Context kCtx = Context::Background();

// The logger and the cache have initialisers of their own, so they exist before the constructor
// body hands the logger to the manager.
struct Engine {
  Engine() {
    auto cfg = std::make_shared<::tavix::testing::FakeLocalConfigs>();
    manager = gateway::NewServiceStrategyManager(cfg, std::make_shared<props::AppPropsImpl>(),
                                                 logger, env::NewEnvManager(cfg, logger),
                                                 std::make_shared<gateway::testing::NoSettings>());
  }
  // Each call gives a new recorder under the same task name and on the same cache, so a test
  // should take one and keep it.
  ImportManagerPtr Recorder() {
    return std::make_shared<importManager>(ImportManagerDeps{cache, logger, manager, nullptr},
                                           "task", false);
  }
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  std::shared_ptr<cache::Cache> cache = cache::NewMemoryCache(logger);
  std::shared_ptr<gateway::ServiceStrategyManager> manager;
};

// A job that runs the given body and stages its user as new.
class FnJob : public Job {
 public:
  FnJob(std::string id, std::function<void()> body) : id_(std::move(id)), body_(std::move(body)) {}
  models::ImportResultUser Do(const Context&) override {
    // The body runs before any result is made. If it throws, Do returns nothing, and the engine is
    // left with ThirdUserID to say which user failed.
    body_();
    models::ImportResultUser r;
    r.ThirdUserID = id_;
    r.Action = 1;
    return r;
  }
  std::string ThirdUserID() const override { return id_; }

 private:
  std::string id_;
  std::function<void()> body_;
};

TEST(JobEngine, RunsEveryJobWithNeverMoreThanThePoolAtOnce) {
  Engine e;
  JobPool pool(JobPoolOptions{.size = 1000, .logger = e.logger});
  std::atomic<int> running{0}, most{0};
  std::vector<std::unique_ptr<Job>> jobs;
  for (int i = 0; i < 5000; ++i) {
    jobs.push_back(std::make_unique<FnJob>(std::to_string(i), [&] {
      int now = ++running;
      int seen = most.load();
      // Raises the maximum without a lock. A failed exchange reloads seen: with now at 7 and seen
      // at 5, if another thread has stored 8, seen becomes 8 and the loop ends without lowering
      // it.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Holding the job open makes jobs overlap; if they ended at once, the maximum would say
      // little about the limit.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --running;
    }));
  }
  auto recorder = e.Recorder();
  ASSERT_TRUE(RunJobs(pool, e.logger, kCtx, std::move(jobs), recorder).has_value());
  EXPECT_EQ(recorder->Meta().Progress, 5000);
  EXPECT_EQ(recorder->Meta().New, 5000);
  EXPECT_EQ(recorder->SuccessIds().size(), 5000u);
  // An upper bound only, as how many jobs really overlap depends on the machine.
  EXPECT_LE(most.load(), 1000);
  EXPECT_LE(pool.Workers(), 1000u);
}

TEST(JobEngine, ABatchKeepsNoMoreJobsInFlightThanItsLimit) {
  // The limit is that of the database pool's connections: a job beyond it
  // would wait for a connection behind its own batch and could run out of
  // time while a table is locked.
  Engine e;
  JobPool pool(JobPoolOptions{.size = 1000, .logger = e.logger});
  std::atomic<int> running{0}, most{0};
  std::vector<std::unique_ptr<Job>> jobs;
  for (int i = 0; i < 300; ++i) {
    jobs.push_back(std::make_unique<FnJob>(std::to_string(i), [&] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      --running;
    }));
  }
  auto recorder = e.Recorder();
  // The last argument is the batch's limit. The pool would allow 1000 at once, so a maximum of 5
  // can only come from this limit.
  ASSERT_TRUE(RunJobs(pool, e.logger, kCtx, std::move(jobs), recorder, 5).has_value());
  EXPECT_EQ(recorder->Meta().Progress, 300);
  EXPECT_EQ(recorder->SuccessIds().size(), 300u);
  EXPECT_LE(most.load(), 5);
}

TEST(JobEngine, AThrowingJobIsRecordedAsAFailedNewUser) {
  Engine e;
  JobPool pool(JobPoolOptions{.size = 4, .logger = e.logger});
  std::vector<std::unique_ptr<Job>> jobs;
  jobs.push_back(std::make_unique<FnJob>("ok", [] {}));
  jobs.push_back(std::make_unique<FnJob>("boom", [] { throw std::runtime_error("bad row"); }));
  auto recorder = e.Recorder();
  // RunJobs still succeeds: a throwing job is a failure of its user, not of the batch.
  ASSERT_TRUE(RunJobs(pool, e.logger, kCtx, std::move(jobs), recorder).has_value());
  auto failed = recorder->FailedList();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].ThirdUserID, "boom");
  EXPECT_EQ(failed[0].FailMsg, "bad row");
  EXPECT_EQ(failed[0].Action, 1);
  // Both users are accounted for, so neither looks gone from the source.
  EXPECT_EQ(recorder->SuccessIds(), std::vector<std::string>{"ok"});
  EXPECT_EQ(recorder->FailedIDs(), std::vector<std::string>{"boom"});
}

// Runs each task on a thread of its own; the submission numbered `fail_at`
// (from 1) fails.
class FailingSubmitter : public JobSubmitter {
 public:
  explicit FailingSubmitter(int fail_at) : fail_at_(fail_at) {}
  // Joining is required, since destroying a thread that is still joinable ends the program.
  ~FailingSubmitter() override {
    for (auto& t : threads_) t.join();
  }
  Status Submit(std::function<void()> task) override {
    // The count goes up before the comparison, so fail_at 3 lets two tasks start and refuses the
    // third, which is dropped unrun. Only that one submission fails.
    if (++count_ == fail_at_) return Fail("pool overloaded");
    threads_.emplace_back(std::move(task));
    return Ok();
  }

 private:
  int fail_at_;
  // A plain int, so Submit must not be called from several threads at once.
  int count_ = 0;
  std::vector<std::thread> threads_;
};

TEST(JobEngine, AFailedSubmissionWaitsForTheJobsAlreadySubmitted) {
  Engine e;
  FailingSubmitter pool(3);
  std::atomic<int> finished{0};
  std::vector<std::unique_ptr<Job>> jobs;
  for (int i = 0; i < 5; ++i) {
    jobs.push_back(std::make_unique<FnJob>(std::to_string(i), [&] {
      // Keeps the first two jobs busy while the third submission is refused. If RunJobs returned
      // without waiting, the count below would most likely still be under 2.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++finished;
    }));
  }
  auto recorder = e.Recorder();
  auto s = RunJobs(pool, e.logger, kCtx, std::move(jobs), recorder);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "pool overloaded");
  // The two submitted jobs have staged and recorded their users.
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(recorder->Meta().Progress, 2);
  EXPECT_NE(e.logger->Lines().back().find("NewPoolWithFunc err: pool overloaded"),
            std::string::npos);
}

TEST(JobPool, AnExceptionEscapingATaskGoesToThePanicHandler) {
  // The handler may run on a worker thread, so the list it fills is guarded.
  std::mutex mu;
  std::vector<std::string> panics;
  std::atomic<bool> ran{false};
  {
    JobPool pool(JobPoolOptions{.size = 2, .panic_handler = [&](const std::string& what) {
                                  std::lock_guard lock(mu);
                                  panics.push_back(what);
                                }});
    // Submit reports only that the task was accepted; the exception comes later and does not reach
    // the caller.
    ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("oops"); }));
    // Shows that the pool goes on running tasks after one of them has thrown.
    ASSERT_TRUE(pool.Submit([&] { ran = true; }));
  }  // the pool waits for its tasks as it goes
  // Read without the lock, because the pool is gone and no worker can still add to the list.
  EXPECT_EQ(panics, std::vector<std::string>{"oops"});
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tavix::importer
