// The start-up pass over the stored scheduled tasks: the cron task service on
// PostgreSQL and the fake clock, the import service a recording double.
#include "http/controller/cron_controller.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "data/dao/cron_task_dao.h"
#include "data/po/schema_env.h"
#include "support/capture_logger.h"
#include "support/fake_clock.h"
#include "support/fake_import_service.h"

namespace tavix::controller {
namespace TAVIX_TEST_UNIT {

using ::tavix::testing::CaptureLogger;
using ::tavix::testing::FakeClock;

po::CronTask Stored(std::string id, std::string name, std::string params) {
  po::CronTask t;
  t.UniqueID = std::move(id);
  t.Type = po::kCronTaskSpec;
  t.Spec = "0 */5 * * * ?";
  t.Task = std::move(name);
  t.Params.Data = std::move(params);
  return t;
}

TEST(CronController, InitTaskSchedulesTheStoredImports) {
  po::testing::UseEncryption(true);
  auto db = po::testing::NewSchemaDb("cronctl");
  std::shared_ptr<db::DatabaseService> database = std::move(db.service);
  std::shared_ptr<dao::CronTaskDao> tasks = dao::NewCronTaskDao(database);
  auto clock = std::make_shared<FakeClock>();
  auto logger = std::make_shared<CaptureLogger>("cron");
  std::vector<po::CronTask> rows = {Stored("t-import", "ScheduleImport", "4"),
                                    Stored("t-empty", "ScheduleImport", ""),
                                    Stored("t-other", "CleanUp", "4")};
  for (auto& row : rows) ASSERT_TRUE(tasks->Insert(row).has_value());
  std::shared_ptr<importer::CronTaskService> cron =
      importer::NewCronTaskService(logger, tasks, importer::CronTaskServiceOptions{clock});
  auto imports = std::make_shared<::tavix::testing::FakeImportService>();
  CronController controller(cron, imports, logger);

  controller.initTask();
  EXPECT_TRUE(logger->Has("[CRON] initTask len: 3"));
  EXPECT_TRUE(logger->Has("[CRON] getJob: "));
  EXPECT_TRUE(logger->Has("un support cron task"));
  EXPECT_TRUE(logger->Has("[CRON] initTask done"));
  auto entry = [&](const std::string& id) {
    auto row = tasks->Get(id);
    EXPECT_TRUE(row && row->has_value());
    return row && *row ? (**row).EntryID : -1;
  };
  EXPECT_GT(entry("t-import"), 0);
  EXPECT_GT(entry("t-empty"), 0);
  EXPECT_EQ(entry("t-other"), 0);  // kept, not scheduled

  // Two due runs: each stamps the row and asks for the import of source 4
  // without force; the task without parameters fails each run, row kept.
  for (size_t run = 1; run <= 2; ++run) {
    clock->Advance(std::chrono::minutes(5));
    imports->AwaitScheduled(run);
  }
  {
    std::lock_guard lock(imports->mu);
    ASSERT_EQ(imports->scheduled.size(), 2u);
    for (const auto& [source, force] : imports->scheduled) {
      EXPECT_EQ(source, define::ImportUserSource::kLdap);
      EXPECT_FALSE(force);
    }
  }
  auto stamped = tasks->Get("t-import");
  ASSERT_TRUE(stamped && stamped->has_value());
  EXPECT_TRUE((**stamped).LastExecuteAt.has_value());
  // The task without parameters runs on threads of its own, beside the
  // import's: both its runs end (each logs its failure last) before the
  // controller they call back into goes.
  auto failed_runs = [&] {
    return std::ranges::count_if(logger->Lines(), [](const std::string& line) {
      return line.find("[CRON Service] Run task failed: ") != std::string::npos;
    });
  };
  for (size_t n = 1; failed_runs() < 2; ++n) logger->AwaitLines(n);
  EXPECT_TRUE(logger->Has("[CRON] getJob parse params: "));
  auto empty = tasks->Get("t-empty");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_FALSE((**empty).LastExecuteAt.has_value());
  po::testing::UseEncryption(false);
}

}  // namespace
}  // namespace tavix::controller
