// The cron task service over the real store on PostgreSQL, with fake jobs on
// the fake clock.
#include "importer/cron/cron_task_service.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "data/dao/cron_task_dao.h"
#include "data/po/schema_env.h"
#include "support/capture_logger.h"
#include "support/fake_clock.h"
#include "support/pg_harness.h"

namespace tavix::importer {
namespace TAVIX_TEST_UNIT {

using tavix::testing::CaptureLogger;
using tavix::testing::FakeClock;

// Counts the runs of each named job.
struct Runs {
  // The jobs need not run on the test's thread, so every read and write of the counts goes through
  // this lock.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> count;  // guarded by mu

  // The callback raises its count before it returns `result`, so a job set up to fail is counted
  // like one that succeeds. It reaches the counts through `this` and keeps its own copies of the
  // name and the result.
  CronCallback Job(const std::string& name, Status result = Ok()) {
    return [this, name, result] {
      std::lock_guard lock(mu);
      ++count[name];
      cv.notify_all();
      return result;
    };
  }
  // Blocks without a time limit until the job has run at least `n` times, so a run that never
  // comes shows as a hanging test. More runs than `n` also satisfy it, so an exact number needs Of
  // afterwards.
  void Await(const std::string& name, int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return count[name] >= n; });
  }
  // A name that never ran gives 0, because the map's operator[] creates a zero entry. That lets
  // tests ask about jobs that must not have run.
  int Of(const std::string& name) {
    std::lock_guard lock(mu);
    return count[name];
  }
};

class CronTaskServiceTest : public ::testing::Test {
 protected:
  CronTaskServiceTest() {
    // The switch outlives the fixture object, so the destructor turns it off again for the tests
    // that follow.
    po::testing::UseEncryption(true);
    db_ = po::testing::NewSchemaDb("cron");
    // After the move `db_` no longer holds the service, but its name stays in use for direct
    // connections.
    service_ = std::move(db_.service);
    dao_ = dao::NewCronTaskDao(service_);
    cron_ = NewCronTaskService(logger_, dao_, CronTaskServiceOptions{clock_});
  }
  ~CronTaskServiceTest() override { po::testing::UseEncryption(false); }

  // The unique id and the entry id are left for SaveTask to fill in.
  po::CronTask Task(int64_t type, std::string spec) {
    po::CronTask t;
    t.Type = type;
    t.Spec = std::move(spec);
    t.Task = std::string(po::kTaskScheduleImport);
    t.Params.Data = "3";
    return t;
  }
  // A one-shot task's spec is its time in whole Unix seconds, written in decimal. A negative
  // `plus` gives a time already past.
  std::string UnixNow(int64_t plus) {
    return std::to_string(
        std::chrono::floor<std::chrono::seconds>(clock_->Now().time_since_epoch()).count() + plus);
  }

  // Declared first and so destroyed last, after the service, the DAO and the cron service that
  // work on it.
  po::testing::SchemaDb db_;
  std::shared_ptr<db::DatabaseService> service_;
  std::shared_ptr<dao::CronTaskDao> dao_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>("cron");
  std::unique_ptr<CronTaskService> cron_;
  Runs runs_;
};

TEST_F(CronTaskServiceTest, SaveTaskInsertsThenUpdatesItsRow) {
  po::CronTask t = Task(po::kCronTaskSpec, "0 25 14 * * ?");
  ASSERT_TRUE(cron_->SaveTask(t, runs_.Job("a")));
  // SaveTask writes the new unique id and entry id back into the caller's task, and DelTask and
  // UpdateLastExecTime take that unique id later.
  EXPECT_EQ(t.UniqueID.size(), 36u);
  EXPECT_EQ(t.EntryID, 1);
  auto row = dao_->Get(t.UniqueID);
  // The outer check says the query worked, the inner one that it found a row.
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->Type, po::kCronTaskSpec);
  EXPECT_EQ((*row)->Spec, "0 25 14 * * ?");
  EXPECT_EQ((*row)->Task, "ScheduleImport");
  EXPECT_EQ((*row)->Params.Data, "3");
  EXPECT_EQ((*row)->EntryID, 1);
  EXPECT_FALSE((*row)->LastExecuteAt);
  // The parameter is stored encrypted.
  PGconn* pg = PQconnectdb(tavix::testing::PgConnString(db_.name).c_str());
  ASSERT_EQ(PQstatus(pg), CONNECTION_OK);
  // The null types, lengths and formats make this a text parameter, and the final 0 asks for the
  // result as text, which is why the query encodes the bytes in hexadecimal.
  const char* values[] = {t.UniqueID.c_str()};
  PGresult* stored = PQexecParams(pg,
                                  "SELECT encode(params, 'hex') FROM cron_task "
                                  "WHERE unique_id = $1",
                                  1, nullptr, values, nullptr, nullptr, 0);
  ASSERT_EQ(PQresultStatus(stored), PGRES_TUPLES_OK) << PQerrorMessage(pg);
  ASSERT_EQ(PQntuples(stored), 1);
  EXPECT_NE(std::string(PQgetvalue(stored, 0, 0)), "33");  // "3" in hexadecimal
  PQclear(stored);
  PQfinish(pg);

  // The start-up pass hands the stored row back: same row, new entry.
  po::CronTask again = **row;
  again.Spec = "0 */3 * * * ?";
  ASSERT_TRUE(cron_->SaveTask(again, runs_.Job("a")));
  // The entry number moves on from 1 to 2 although the row is the same one, since the changed spec
  // is registered anew.
  EXPECT_EQ(again.EntryID, 2);
  auto all = cron_->GetAllTask();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Spec, "0 */3 * * * ?");
  EXPECT_EQ((*all)[0].EntryID, 2);
  // Only the new registration runs.
  clock_->Advance(std::chrono::minutes(3));
  runs_.Await("a", 1);
  // The first run is awaited before the clock moves on, so the two due times are passed one by
  // one.
  clock_->Advance(std::chrono::minutes(3));
  runs_.Await("a", 2);
  // Both registrations count under "a" and Await accepts extra runs, so a stray run of the
  // replaced one would show here as a count above 2.
  EXPECT_EQ(runs_.Of("a"), 2);

  // The specs are one field short, empty, and five seconds in the past. The loop takes copies
  // because the elements of an initializer list are const and SaveTask writes to its task.
  for (auto bad : {Task(po::kCronTaskSpec, "0 25 14 * *"), Task(po::kCronTaskOneShot, ""),
                   Task(po::kCronTaskOneShot, UnixNow(-5))}) {
    EXPECT_FALSE(cron_->SaveTask(bad, runs_.Job("bad")));
    EXPECT_TRUE(bad.UniqueID.empty());
  }
  EXPECT_TRUE(logger_->Has("[CRON Service] AddTask AddFunc: "));
  all = cron_->GetAllTask();
  ASSERT_TRUE(all);
  // None of the three refused tasks left a row behind.
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(CronTaskServiceTest, FailingJobIsLoggedAndRunsAgain) {
  po::CronTask t = Task(po::kCronTaskSpec, "0 */3 * * * ?");
  // The job returns an error from each run, and the second Await shows that a failure does not end
  // the registration.
  ASSERT_TRUE(cron_->SaveTask(t, runs_.Job("f", Fail("import busy"))));
  clock_->Advance(std::chrono::minutes(3));
  runs_.Await("f", 1);
  clock_->Advance(std::chrono::minutes(3));
  runs_.Await("f", 2);
  // The failure is logged after the callback returns, on the run's own task.
  for (size_t n = 1; !logger_->Has("[CRON Service] Run task failed: "); ++n) {
    // Asking for one more line on each pass lets the loop wait for new output instead of checking
    // the same lines again.
    logger_->AwaitLines(n);
  }
  EXPECT_TRUE(logger_->Has("import busy"));
}

TEST_F(CronTaskServiceTest, DelTaskRemovesThatTaskOnly) {
  po::CronTask daily = Task(po::kCronTaskSpec, "0 25 14 * * ?");
  po::CronTask often = Task(po::kCronTaskSpec, "0 */3 * * * ?");
  // Due after 600 and 300 seconds, so the 11 minutes (660 seconds) advanced below pass both times
  // and only the deletion can keep `cancelled` from running.
  po::CronTask once = Task(po::kCronTaskOneShot, UnixNow(600));
  po::CronTask cancelled = Task(po::kCronTaskOneShot, UnixNow(300));
  ASSERT_TRUE(cron_->SaveTask(daily, runs_.Job("daily")));
  ASSERT_TRUE(cron_->SaveTask(often, runs_.Job("often")));
  ASSERT_TRUE(cron_->SaveTask(once, runs_.Job("once")));
  ASSERT_TRUE(cron_->SaveTask(cancelled, runs_.Job("cancelled")));

  ASSERT_TRUE(cron_->DelTask(often.UniqueID));
  ASSERT_TRUE(cron_->DelTask(cancelled.UniqueID));
  // Deleting an unknown id succeeds and changes nothing.
  EXPECT_TRUE(cron_->DelTask("no-such-task"));
  auto gone = dao_->Get(often.UniqueID);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto all = cron_->GetAllTask();
  ASSERT_TRUE(all);
  // The daily task and the one-shot that is not yet due remain.
  EXPECT_EQ(all->size(), 2u);

  // A day later: the daily task ran, the one-shot ran, the deleted ones never.
  clock_->Advance(std::chrono::minutes(11));
  runs_.Await("once", 1);
  clock_->Advance(std::chrono::hours(24));
  runs_.Await("daily", 1);
  // Due every three minutes, this job would have run hundreds of times by now had its registration
  // survived.
  EXPECT_EQ(runs_.Of("often"), 0);
  EXPECT_EQ(runs_.Of("cancelled"), 0);
  EXPECT_EQ(runs_.Of("once"), 1);
}

TEST_F(CronTaskServiceTest, UpdateLastExecTimeStampsTheClock) {
  po::CronTask t = Task(po::kCronTaskSpec, "0 25 14 * * ?");
  ASSERT_TRUE(cron_->SaveTask(t, runs_.Job("a")));
  // Moves the clock away from the time of saving, so a stamp taken then would not pass.
  clock_->Advance(std::chrono::seconds(90));
  ASSERT_TRUE(cron_->UpdateLastExecTime(t.UniqueID));
  auto row = dao_->Get(t.UniqueID);
  ASSERT_TRUE(row && row->has_value());
  ASSERT_TRUE((*row)->LastExecuteAt);
  // Compared in whole seconds, so a fraction lost in storage does not matter.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>((*row)->LastExecuteAt->time_since_epoch()),
            std::chrono::floor<std::chrono::seconds>(clock_->Now().time_since_epoch()));
  // An unknown id is no error either, and the row count below shows that none was inserted for it.
  EXPECT_TRUE(cron_->UpdateLastExecTime("no-such-task"));
  auto all = cron_->GetAllTask();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

}  // namespace
}  // namespace tavix::importer
