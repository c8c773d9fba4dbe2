// The import service frame on PostgreSQL, the substitute user platform (local
// over a unix socket, cloud-side over HTTP), the real cron task service and a
// memory cache, all on the fake clock.
#include "importer/import_service.h"

#include <gtest/gtest.h>

#include "importer/import_world.h"

namespace tavix::importer {
namespace TAVIX_TEST_UNIT {

using std::chrono::seconds;
using ::tavix::testing::PlatformHook;
using Source = define::ImportUserSource;

// Drives the import service end to end through a World, which each test builds for itself so that
// locks, settings and cron rows do not leak between tests. Start builds the service and hands back
// a reference the World owns. Locks, cron runs and the delayed sync-done signal all take their
// time from the fake clock, so a test moves hours with Advance. The background work that this sets
// off still runs on real threads, so its effects are polled with Eventually, and its absence is
// checked after a short real sleep.
const Context kCtx = Context::Background();

TEST(ImportServiceFrame, OnlyTheEnvironmentQuestionFailsTheConstructor) {
  World w;
  // No access token: logged, and the service is built all the same.
  w.local.AddHook("token_getAccessToken", PlatformHook{.message = "no token"});
  ASSERT_TRUE(w.Build().has_value());
  EXPECT_TRUE(HasLine(*w.logger, "Failed to execute strategy for token:"));

  w.cfg->fail = true;
  // The first Build may have left an environment answer in the cache. Dropping it makes the second
  // Build read the configuration that now fails.
  w.env->InvalidateCache();
  auto failed = w.Build();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Text().find("connection refused"), std::string::npos)
      << failed.error().Text();
}

TEST(ImportServiceFrame, OfRacingLockRequestsOneWins) {
  World w;
  importService& s = w.Start();
  std::atomic<int> won{0}, refused{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 50; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    racers.emplace_back([&, i] {
      auto id = s.ImportLocker(kCtx, "LDAP", "task-" + std::to_string(i));
      if (id) {
        // Only the exact refusal text is counted, so a racer that failed for another reason lands
        // in neither counter and the sum of 1 and 49 breaks.
        ++won;
      } else if (id.error().Text() == "CODE_DIRECTORY_IMPORT_TASK_IS_RUNNING: task is running") {
        ++refused;
      }
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, 49);
  // Another source has a lock of its own; an empty task id gets a fresh one.
  auto ad = s.ImportLocker(kCtx, "AD", "");
  ASSERT_TRUE(ad.has_value());
  // The id passed in was empty, so a length of 36 shows that the service generated the one it
  // returned.
  EXPECT_EQ(ad->size(), 36u);
}

TEST(ImportServiceFrame, TheLockExpiresAfterAnHourUnlessItsHolderRenewsIt) {
  World w;
  importService& s = w.Start();
  ASSERT_TRUE(s.ImportLocker(kCtx, "LDAP", "first").has_value());
  w.clock->Advance(seconds(3599));
  // This refused attempt must not extend the lock. It comes at 3599 s, and 2 s later, at 3601 s,
  // the same request succeeds because the hour still counts from the first task.
  EXPECT_FALSE(s.ImportLocker(kCtx, "LDAP", "second").has_value());
  w.clock->Advance(seconds(2));
  ASSERT_TRUE(s.ImportLocker(kCtx, "LDAP", "second").has_value());

  // The holder's recorder renews the lock as it counts, at most once a minute.
  auto recorder = s.NewRecorder("second", false);
  // Ties the recorder to the source whose lock it renews; NewRecorder was given only the task id.
  recorder->KeepLock("LDAP");
  // Ninety minutes pass in steps of 60 s. An unrenewed lock would have lapsed after sixty of them,
  // so the refusal below proves that Record renewed it.
  for (int minute = 0; minute < 90; ++minute) {
    w.clock->Advance(seconds(60));
    recorder->Record(std::nullopt);
  }
  EXPECT_FALSE(s.ImportLocker(kCtx, "LDAP", "third").has_value());
  // Nothing is recorded during this jump, so the last renewal runs out and the lock is free again.
  w.clock->Advance(seconds(3601));
  EXPECT_TRUE(s.ImportLocker(kCtx, "LDAP", "third").has_value());
}

TEST(ImportServiceFrame, ATaskWhoseLockExpiredLeavesTheNewHoldersLock) {
  World w;
  importService& s = w.Start();
  ASSERT_TRUE(s.ImportLocker(kCtx, "AD", "slow").has_value());
  w.clock->Advance(seconds(3601));
  ASSERT_TRUE(s.ImportLocker(kCtx, "AD", "next").has_value());
  // The slow task ends: its release must not free the next task's lock.
  ASSERT_TRUE(s.ReleaseImportLocker(kCtx, "AD", "slow").has_value());
  EXPECT_FALSE(s.ImportLocker(kCtx, "AD", "other").has_value());
  ASSERT_TRUE(s.ReleaseImportLocker(kCtx, "AD", "next").has_value());
  EXPECT_TRUE(s.ImportLocker(kCtx, "AD", "other").has_value());
}

TEST(ImportServiceFrame, ProgressAndResultOfAnUnknownTaskAreNothing) {
  World w;
  importService& s = w.Start();
  auto meta = s.GetProgressBar(kCtx, "nobody");
  ASSERT_TRUE(meta.has_value()) << meta.error().Text();
  // Two levels are checked: the outer result says that the look-up worked, the inner optional says
  // whether the task has any progress. An unknown task is a success holding nothing.
  EXPECT_FALSE(meta->has_value());
  auto result = s.GetImportResult(kCtx, "nobody");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_FALSE(result->has_value());

  auto recorder = s.NewRecorder("t1", false);
  recorder->Record(std::nullopt);
  meta = s.GetProgressBar(kCtx, "t1");
  ASSERT_TRUE(meta.has_value() && meta->has_value());
  EXPECT_EQ((*meta)->TaskID, "t1");
  EXPECT_EQ((*meta)->Total, 0);  // a fetch's, before its count

  // A stored value of another shape is the look-up's failure.
  w.cache->SetText(kCtx, "task:t2:meta", "[1,2]", seconds(600));
  EXPECT_FALSE(s.GetProgressBar(kCtx, "t2").has_value());
}

TEST(ImportServiceFrame, SettingsLookUpRegistersTheScheduledImportOnce) {
  World w;
  importService& s = w.Start();
  // LDAP gets the daily schedule (code 7) by default.
  auto first = s.getOrInitImportSettings(Source::kLdap);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->Options.ScheduleImport, 7);
  ASSERT_FALSE(first->ScheduleImportTaskID.empty());
  auto tasks = w.cron->GetAllTask();
  ASSERT_TRUE(tasks.has_value());
  ASSERT_EQ(tasks->size(), 1u);
  const po::CronTask& task = tasks->front();
  EXPECT_EQ(task.UniqueID, first->ScheduleImportTaskID);
  EXPECT_EQ(task.Type, po::kCronTaskSpec);
  EXPECT_EQ(task.Task, "ScheduleImport");
  EXPECT_EQ(task.Params.String(), "4");

  // The task id has to reach the stored settings row as well, since that is what ties a later
  // look-up to the task already registered.
  auto stored = w.settings_dao->Get(Source::kLdap);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->ScheduleImportTaskID, task.UniqueID);

  auto second = s.getOrInitImportSettings(Source::kLdap);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->ScheduleImportTaskID, task.UniqueID);
  // A second registration would show up here as two rows, even if the returned id had stayed the
  // same.
  EXPECT_EQ(w.cron->GetAllTask()->size(), 1u);

  // A day later the task has run its callback once.
  w.clock->Advance(std::chrono::hours(24) + seconds(1));
  EXPECT_TRUE(Eventually([&] { return HasLine(*w.logger, "[ScheduleImport] AddTask: "); }));
  // The log line and the row's execution time are separate effects of a background run, so the row
  // gets a wait of its own.
  EXPECT_TRUE(Eventually([&] {
    auto row = w.cron->GetAllTask();
    return row && row->size() == 1 && row->front().LastExecuteAt.has_value();
  }));
}

TEST(ImportServiceFrame, AFailedTaskWriteLeavesNoRegistration) {
  World w;
  importService& s = w.Start();
  // From here inserts and updates of cron tasks fail, while reads and deletes still reach the
  // database.
  w.cron_dao->fail = true;
  auto failed = s.getOrInitImportSettings(Source::kAd);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "connection lost");
  w.cron_dao->fail = false;
  // Nothing runs at the due time: the registration went with the failed
  // write. A probe due every minute shows that the scheduler passed it.
  std::atomic<int> probe{0};
  po::CronTask every_minute;
  every_minute.Type = po::kCronTaskSpec;
  every_minute.Spec = "0 * * * * ?";
  every_minute.Task = "probe";
  // The test sets no UniqueID on the probe; the DelTask call below uses the one the task holds
  // after this save.
  ASSERT_TRUE(w.cron->SaveTask(every_minute, [&] {
    ++probe;
    return Ok();
  }));
  w.clock->Advance(std::chrono::hours(25));
  ASSERT_TRUE(Eventually([&] { return probe > 0; }));
  // Absence cannot be polled for, so a wrongly kept registration gets a little real time to write
  // its log line before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(HasLine(*w.logger, "[ScheduleImport] AddTask"));
  // The probe goes first, so that the single row expected below can only be the import task.
  ASSERT_TRUE(w.cron->DelTask(every_minute.UniqueID));
  // The next look-up registers the task.
  auto again = s.getOrInitImportSettings(Source::kAd);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_FALSE(again->ScheduleImportTaskID.empty());
  auto tasks = w.cron->GetAllTask();
  ASSERT_TRUE(tasks.has_value());
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ(tasks->front().UniqueID, again->ScheduleImportTaskID);
}

TEST(ImportServiceFrame, AnImportNeedsAConnectedUnitStillInTheDirectory) {
  // Each row pairs the connected unit ids with the units the directory lists. Status 2 counts as
  // gone and 1 as present: with ou1 and ou2 connected, ou1 at 2 and ou2 at 1 is allowed, because
  // one connected unit is left. ou9 at 1 does not help when only ou1 is connected. An empty
  // listing does not block the import.
  struct Case {
    const char* name;
    std::vector<std::string> connected;
    std::vector<model::AdOu> listed;
    std::string want;  // the error text; empty: allowed
  } cases[] = {
      {"no connected units", {}, {}, ""},
      {"connected units, none listed", {"ou1"}, {}, ""},
      {"all gone",
       {"ou1", "ou2"},
       {Ou("ou1", 2), Ou("ou2", 2)},
       "CODE_DIRECTORY_IMPORT_ALL_INVALID_OUS: all ad ous are invalid"},
      {"one present among gone ones", {"ou1", "ou2"}, {Ou("ou1", 2), Ou("ou2", 1)}, ""},
      {"present but not connected",
       {"ou1"},
       {Ou("ou1", 2), Ou("ou9", 1)},
       "CODE_DIRECTORY_IMPORT_ALL_INVALID_OUS: all ad ous are invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    importService& s = w.Start();
    ASSERT_TRUE(w.cfg->SetJsonText(cfgs::kLdapConfigBase, R"({"ldap_impl":"ad","host":"dc"})"));
    model::LdapIntegrationConfig mapping;
    mapping.LdapImpl = "ad";
    mapping.ConnectOuIds = c.connected;
    // Puts the connected ids where the service looks them up; the implementation name matches the
    // one in the configuration above.
    s.deps().directory_service->SetCachedAttrMapping(mapping);
    w.ous->ous = c.listed;
    auto allowed = s.checkCanImport(kCtx);
    EXPECT_EQ(allowed ? "" : allowed.error().Text(), c.want);
    if (!c.connected.empty()) {
      // The fake starts with asked_refresh true, so false also proves that the units were really
      // asked for. With no connected units the test demands nothing about that call.
      EXPECT_FALSE(w.ous->asked_refresh);
      EXPECT_EQ(w.ous->asked_ids, c.connected);
    }
  }
  // No directory at all.
  World w;
  auto none = w.Start().checkCanImport(kCtx);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().Text().find("CODE_DIRECTORY_NOT_REGISTERED"), std::string::npos);
}

TEST(ImportServiceFrame, SyncDoneComesOnceSixtySecondsAfterTheLastCall) {
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "callers' contexts cancelled" : "live contexts");
    World w;
    w.UseVqs(true);
    ImportService& s = w.Start();
    // Calls come at 0, 10, up to 90 s, and the loop ends at 100 s. A timer that was not restarted
    // by later calls would fire at 60 s, inside the loop.
    for (int i = 0; i < 10; ++i) {
      auto [ctx, cancel] = kCtx.WithCancel();
      s.SyncDoneWithTimeout(ctx);
      // The delayed signal has to outlive the request that asked for it, so cancelling the
      // caller's context must not stop it.
      if (cancelled) cancel();
      w.clock->Advance(seconds(10));
    }
    // The last call was 10 s ago.
    w.clock->Advance(seconds(49));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Calls(w.cloud, "user_syncDone"), 0u);
    // The clock stood at 149 s, 59 s after the last call at 90 s; this second completes the sixty.
    w.clock->Advance(seconds(1));
    // Waits for the setting and not for the call, because the setting is written only once the
    // cloud side has accepted the signal.
    EXPECT_TRUE(Eventually([&] { return w.cfg->GetDefBool(cfgs::kSyncDone, false).value(); }));
    EXPECT_EQ(Calls(w.cloud, "user_syncDone"), 1u);
    EXPECT_TRUE(w.cfg->GetDefBool(cfgs::kSyncDone, false).value());
  }
}

TEST(ImportServiceFrame, AFailedSyncDoneLeavesTheSettingUnsetAndTheNextSignalRetries) {
  World w;
  w.UseVqs(true);
  importService& s = w.Start();
  // The hook answers a single call, so the second SyncDone gets the platform's normal reply.
  w.cloud.AddHook("user_syncDone", PlatformHook{.message = "busy", .times = 1});
  // SyncDone is called directly here, which leaves the sixty-second delay out of the test.
  EXPECT_FALSE(s.sync_done().SyncDone(kCtx).has_value());
  EXPECT_FALSE(w.cfg->GetDefBool(cfgs::kSyncDone, false).value());
  EXPECT_TRUE(s.sync_done().SyncDone(kCtx).has_value());
  EXPECT_TRUE(w.cfg->GetDefBool(cfgs::kSyncDone, false).value());
  EXPECT_EQ(Calls(w.cloud, "user_syncDone"), 2u);
}

}  // namespace
}  // namespace tavix::importer
