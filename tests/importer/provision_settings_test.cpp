// Provision settings on PostgreSQL with the real cron task service on the
// fake clock and the system log published to the substitute user platform.
#include <gtest/gtest.h>

#include <thread>

#include "importer/store_world.h"
#include "support/local_zone.h"

namespace tavix::importer {
namespace TAVIX_TEST_UNIT {

using Source = define::ImportUserSource;
using ::tavix::testing::LocalZone;

// 2024-01-02 14:25:00 UTC.
constexpr std::chrono::seconds kAt1425{1704205500};

// Shared setup for the tests below: the clock stands at 14:25 UTC and saves are made as admin-1.
// Tests call Begin() before they use the service, then compare three views of one save: the
// settings row, the registered cron tasks and the published schedule events.
struct ProvisionWorld : StoreWorld {
  ProvisionWorld() {
    clock->SetWall(clock::WallTime(kAt1425));
    local.AddUser({{"unique_id", "admin-1"}, {"first_name", "Ada"}, {"last_name", "Admin"}});
  }

  // Each save starts from the default options and changes only the schedule code, so two saves in
  // a row for a source differ in nothing but the schedule.
  Result<models::ProvisionSettings> Save(Source source, int64_t code) {
    models::ProvisionSettings p = po::ToProvisionSettings(po::ImportOptions::Defaults());
    p.ScheduleImport = code;
    return service->SaveProvisionSettings(ctx, source, p);
  }
  po::ImportSettings Row(Source source) {
    auto row = settings_dao->Get(source);
    // A failed read and a missing row both throw, so callers can use the returned row without a
    // check of their own.
    if (!row || !*row) throw std::runtime_error("no settings row");
    return **row;
  }
  // The live "ScheduleImport" tasks of the source.
  std::vector<po::CronTask> Tasks(Source source) {
    auto all = cron->GetAllTask();
    if (!all) throw std::runtime_error(all.error().Text());
    std::vector<po::CronTask> out;
    for (auto& t : *all) {
      // A task carries its source's number as text in Params, which is how tasks of different
      // sources are told apart.
      if (t.Params.String() == std::to_string(static_cast<int64_t>(source))) out.push_back(t);
    }
    return out;
  }
  std::vector<nlohmann::json> ScheduleEvents() {
    std::vector<nlohmann::json> out;
    for (auto& e : local.PublishedLogs()) {
      if (e["event"]["type"] == "identity.directory.provision_settings.scheduled") out.push_back(e);
    }
    return out;
  }

  // The expected specs take minute and hour from the wall clock, so the zone has to be fixed:
  // 14:25 UTC gives "0 25 14 * * ?" for the daily schedule.
  LocalZone utc{"UTC"};
  Context ctx = metadata::AppendUserID(Context::Background(), "admin-1");
};

TEST(ProvisionSettings, ScheduleChangesKeepTheTaskAndReportThem) {
  // The first save stores `from`, the second changes it to `to`. Code 42 has no schedule of its
  // own: the save still succeeds and keeps the number, but no task results and the event calls it
  // "unknown".
  struct Case {
    int64_t from, to;
    std::string spec;  // of the one task afterwards; empty for none
    std::string new_name, old_name;
  };
  const Case cases[] = {
      {-1, 7, "0 25 14 * * ?", "Once a day", "Never"},
      {7, -1, "", "Never", "Once a day"},
      {1, 2, "0 25 */2 * * ?", "Every 2 Hours", "Every Hour"},
      {-1, 99, "0 */3 * * * ?", "Every 3 min", "Never"},
      {-1, 42, "", "unknown", "Never"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.from, c.to));
    ProvisionWorld w;
    w.Begin();
    ASSERT_TRUE(w.Save(Source::kLdap, c.from).has_value());
    std::string old_id = w.Row(Source::kLdap).ScheduleImportTaskID;
    ASSERT_EQ(old_id.empty(), c.from == -1);
    // Counted after the first save, so that whatever that save published is left out of the
    // comparison.
    size_t events = w.ScheduleEvents().size();

    auto saved = w.Save(Source::kLdap, c.to);
    ASSERT_TRUE(saved.has_value()) << saved.error().Text();
    EXPECT_EQ(saved->ScheduleImport, c.to);

    auto tasks = w.Tasks(Source::kLdap);
    std::string id = w.Row(Source::kLdap).ScheduleImportTaskID;
    if (c.spec.empty()) {
      EXPECT_TRUE(tasks.empty());
      EXPECT_EQ(id, "");
    } else {
      ASSERT_EQ(tasks.size(), 1u);
      EXPECT_EQ(tasks[0].Spec, c.spec);
      EXPECT_EQ(tasks[0].Task, "ScheduleImport");
      EXPECT_EQ(tasks[0].Type, po::kCronTaskSpec);
      EXPECT_EQ(id, tasks[0].UniqueID);
      // A changed schedule gets a new task with a new id; the old task is not edited in place.
      EXPECT_NE(id, old_id);
    }
    auto posted = w.ScheduleEvents();
    // Exactly one more event is expected per change, also when the change removes the task or
    // names an unknown code.
    ASSERT_EQ(posted.size(), events + 1);
    const nlohmann::json& e = posted.back();
    EXPECT_EQ(e["tag"], "directory");
    EXPECT_EQ(e["event"]["result"], "SUCCESS");
    EXPECT_EQ(e["actor"]["id"], "admin-1");
    // The order of the targets matters: the new schedule's name comes first, the old one second.
    ASSERT_EQ(e["target"].size(), 2u);
    EXPECT_EQ(e["target"][0]["type"], "newValue");
    EXPECT_EQ(e["target"][0]["display_name"], c.new_name);
    EXPECT_EQ(e["target"][1]["type"], "oldValue");
    EXPECT_EQ(e["target"][1]["display_name"], c.old_name);
  }
}

TEST(ProvisionSettings, AnUnchangedCodeUpdatesTheRowOnly) {
  ProvisionWorld w;
  w.Begin();
  ASSERT_TRUE(w.Save(Source::kAd, 7).has_value());
  auto task = w.Tasks(Source::kAd);
  ASSERT_EQ(task.size(), 1u);
  size_t events = w.ScheduleEvents().size();

  models::ProvisionSettings p = po::ToProvisionSettings(po::ImportOptions::Defaults());
  p.ScheduleImport = 7;
  p.ModifyGroupBy = 1;
  p.ProfileMaster = 0;
  auto saved = w.service->SaveProvisionSettings(w.ctx, Source::kAd, p);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  // The save answers what it was given; a read applies the fixed options.
  EXPECT_EQ(*saved, p);
  EXPECT_EQ(w.Row(Source::kAd).Options.ModifyGroupBy, 1);
  // The row holds the 0 as given, so the 1 that the later read answers does not come from what
  // this save stored.
  EXPECT_EQ(w.Row(Source::kAd).Options.ProfileMaster, 0);
  auto read = w.service->GetProvisionSettings(w.ctx, Source::kAd);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->ProfileMaster, 1);
  EXPECT_EQ(read->ModifyGroupBy, 1);

  auto after = w.Tasks(Source::kAd);
  ASSERT_EQ(after.size(), 1u);
  // The same id shows that the task was left alone, not deleted and registered again.
  EXPECT_EQ(after[0].UniqueID, task[0].UniqueID);
  EXPECT_EQ(w.ScheduleEvents().size(), events);
}

TEST(ProvisionSettings, ConcurrentSavesLeaveOneTaskPerSourceTheOneItsRowNames) {
  ProvisionWorld w;
  w.Begin();
  const int64_t codes[] = {1, 7, -1, 2, 99, 8};
  std::vector<std::thread> savers;
  std::atomic<int> failed{0};
  for (Source source : {Source::kLdap, Source::kAd}) {
    // The source is captured by value because the loop variable ends with each pass; the other
    // captures outlive the threads, which are joined below.
    savers.emplace_back([&, source] {
      for (int i = 0; i < 12; ++i) {
        // Neighbouring codes differ, so each save after a thread's first changes the schedule. The
        // last one (i = 11) must not land on the -1 at index 2, or no task would remain: a source
        // numbered 5 ends at index 16 % 6 = 4, code 99.
        if (!w.Save(source, codes[(i + static_cast<int>(source)) % 6])) ++failed;
      }
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(failed, 0);
  for (Source source : {Source::kLdap, Source::kAd}) {
    auto tasks = w.Tasks(source);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(w.Row(source).ScheduleImportTaskID, tasks[0].UniqueID);
  }
}

TEST(ProvisionSettings, AFailedRegistrationAfterTheDeleteLeavesARowTheLookUpRegisters) {
  ProvisionWorld w;
  w.Begin();
  ASSERT_TRUE(w.Save(Source::kLdap, 1).has_value());
  ASSERT_EQ(w.Tasks(Source::kLdap).size(), 1u);
  size_t events = w.ScheduleEvents().size();

  // Only the registration is meant to fail: the old task is still expected to be deleted, and
  // Tasks() can still list while the flag is set.
  w.cron_dao->fail = true;
  auto saved = w.Save(Source::kLdap, 2);
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().Text().find("connection lost"), std::string::npos);
  EXPECT_TRUE(w.Tasks(Source::kLdap).empty());
  po::ImportSettings row = w.Row(Source::kLdap);
  EXPECT_EQ(row.Options.ScheduleImport, 2);
  // The failed save keeps the new code but names no task, so the row does not point at the deleted
  // one.
  EXPECT_EQ(row.ScheduleImportTaskID, "");
  EXPECT_EQ(w.ScheduleEvents().size(), events);

  w.cron_dao->fail = false;
  // This read is called for its side effect: it finds a schedule without a task id and registers
  // the task. The clock has not moved, so the minute is still 25.
  ASSERT_TRUE(w.service->GetProvisionSettings(w.ctx, Source::kLdap).has_value());
  auto tasks = w.Tasks(Source::kLdap);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Spec, "0 25 */2 * * ?");
  EXPECT_EQ(w.Row(Source::kLdap).ScheduleImportTaskID, tasks[0].UniqueID);
}

TEST(ProvisionSettings, TheLastSettingsAndTheirRemoval) {
  ProvisionWorld w;
  w.Begin();
  auto none = w.service->GetLastProvisionSettings(w.ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "not found provision settings");
  // Removing settings that were never made touches nothing.
  EXPECT_TRUE(w.service->DelProvisionSettings(w.ctx, Source::kAd).has_value());

  ASSERT_TRUE(w.Save(Source::kAd, 7).has_value());
  models::ProvisionSettings p = po::ToProvisionSettings(po::ImportOptions::Defaults());
  p.DelegateAuth = 1;
  p.ScheduleImport = 1;
  // LDAP is saved after AD, which makes it the one expected as the last settings.
  ASSERT_TRUE(w.service->SaveProvisionSettings(w.ctx, Source::kLdap, p).has_value());
  auto last = w.service->GetLastProvisionSettings(w.ctx);
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  EXPECT_EQ(last->DelegateAuth, 1);
  EXPECT_EQ(last->ProfileMaster, 1);  // the fixed options of a directory source

  ASSERT_TRUE(w.service->DelProvisionSettings(w.ctx, Source::kLdap).has_value());
  EXPECT_TRUE(w.Tasks(Source::kLdap).empty());
  auto gone = w.settings_dao->Get(Source::kLdap);
  ASSERT_TRUE(gone.has_value());
  // The read itself succeeds and holds no row, which tells a removed row from a failed query.
  EXPECT_FALSE(gone->has_value());
  // The other source keeps its settings and its task.
  EXPECT_EQ(w.Tasks(Source::kAd).size(), 1u);
  auto ad = w.service->GetLastProvisionSettings(w.ctx);
  ASSERT_TRUE(ad.has_value());
  // Code 7 identifies the AD settings, since the removed LDAP ones had code 1.
  EXPECT_EQ(ad->ScheduleImport, 7);
}

}  // namespace
}  // namespace tavix::importer
