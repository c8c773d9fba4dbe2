// The scheduled import: its guards and due test, the run in the background
// (fetch under the record's id, the wait on the fake clock, the confirm
// hand-over and the closing step) and the cron path end to end, against
// PostgreSQL, the substitute user platform and small sources of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "data/dao/cron_task_dao.h"
#include "data/dao/import_record_dao.h"
#include "fetch_world.h"
#include "importer/cron/cron_task_service.h"
#include "importer/import_service_impl.h"
#include "lib/errors/errs.h"

namespace tavix::importer::testing {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;

class ScheduleWorld : public FetchWorld {
 public:
  explicit ScheduleWorld(Source source = Source::kAd, bool with_cron = false)
      : FetchWorld(&::tavix::testing::SharedSlapd()), source_(source) {
    system_log = systemlog::NewSystemLogImpl(logger, manager, clock);
    fake = std::make_shared<CursorSource>();
    fake->cursor = false;
    fake->count = 3;
    fake->pages = {{V{"s0", "s1", "s2"}, ""}};
    gated = std::make_shared<GatedSource>([f = fake]() -> ImportDataSource& { return *f; });
    sources[source] = gated;
    if (with_cron) {
      cron = NewCronTaskService(logger, dao::NewCronTaskDao(db), {.clock = clock});
    }
    records = dao::NewImportRecordDao(db);
  }

  // Runs ScheduleImport and lets its background part end: the wait checks
  // once a second on the fake clock, which moves on only once the fetch has
  // finished, so the wait never runs out of time by itself. The clock moves
  // only to the end of a sleep of at most that second, never on to the next
  // cron run, however slowly the rest of the run goes.
  Status Run(bool force, const Context* with = nullptr) {
    Status s = service->ScheduleImport(with ? *with : ctx, source_, force);
    DriveUntilIdle();
    return s;
  }
  void DriveUntilIdle() {
    std::atomic<bool> done{false};
    std::jthread idle([&] {
      svc().WaitTasks();
      done = true;
    });
    while (!done) {
      if (auto last = Last(); last) {
        auto m = service->GetProgressBar(ctx, last->UniqueID);
        auto next = clock->UntilNextDeadline();
        if (m && *m && (*m)->Finished && next && *next <= std::chrono::seconds(1)) {
          clock->Advance(std::max(*next, clock::Duration::zero()));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::optional<po::ImportRecord> Last() {
    auto r = records->GetLast(ctx);
    if (!r) return std::nullopt;
    return *r;
  }
  int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch())
        .count();
  }
  void SetLastImport(int64_t when, int64_t schedule) {
    auto row = settings_dao->GetOrInit(false, source_);
    ASSERT_TRUE(row);
    row->Options.ScheduleImport = schedule;
    row->LastImportTime = when;
    ASSERT_TRUE(settings_dao->Update(*row));
  }
  std::vector<json> Events() {
    std::vector<json> out;
    for (auto& l : platform.PublishedLogs()) {
      if (l.dump().find("identity.directory.import.auto") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  Source source_;
  std::shared_ptr<CursorSource> fake;
  std::shared_ptr<GatedSource> gated;
  std::shared_ptr<dao::ImportRecordDao> records;
};

// The settings store, with a save made by someone else right after the
// first read (as a provision-settings save landing while a run holds its copy).
class SaveAfterRead : public dao::ImportSettingsDao {
 public:
  explicit SaveAfterRead(std::shared_ptr<dao::ImportSettingsDao> in) : in_(std::move(in)) {}
  std::function<void(dao::ImportSettingsDao&, Source)> after_read;

  Status Delete(Source s) override { return in_->Delete(s); }
  Result<std::optional<po::ImportSettings>> Get(Source s) override { return in_->Get(s); }
  Result<std::optional<po::ImportSettings>> GetLast() override { return in_->GetLast(); }
  Result<po::ImportSettings> GetOrInit(bool vqs, Source s) override {
    auto row = in_->GetOrInit(vqs, s);
    if (row && after_read) std::exchange(after_read, nullptr)(*in_, s);  // once
    return row;
  }
  Status Insert(po::ImportSettings& row) override { return in_->Insert(row); }
  Status Update(const po::ImportSettings& row) override { return in_->Update(row); }
  Status SetScheduleTaskID(Source s, std::string_view id) override {
    return in_->SetScheduleTaskID(s, id);
  }
  Status SetLastImportTime(Source s, int64_t t) override { return in_->SetLastImportTime(s, t); }

 private:
  std::shared_ptr<dao::ImportSettingsDao> in_;
};

TEST(ScheduleImport, ARunWritesOnlyItsOwnSettingsFields) {
  ScheduleWorld w(Source::kGsuite);
  w.SetOptions(Source::kGsuite, nullptr);
  auto real = w.settings_dao;
  auto saving = std::make_shared<SaveAfterRead>(real);
  saving->after_read = [](dao::ImportSettingsDao& in, Source s) {
    auto row = in.Get(s);
    ASSERT_TRUE(row && *row);
    (*row)->Options.DelegateAuth = 1;
    ASSERT_TRUE(in.Update(**row));
  };
  w.settings_dao = saving;
  w.Build();
  const int64_t started = w.Now();
  ASSERT_TRUE(w.Run(true));
  auto row = real->Get(Source::kGsuite);
  ASSERT_TRUE(row && *row);
  // The save made while the run held its copy stays; the run's time is in.
  EXPECT_EQ((*row)->Options.DelegateAuth, 1);
  EXPECT_EQ((*row)->LastImportTime, started);
}

TEST(ScheduleImport, GuardsAndTheDueTest) {
  struct Case {
    const char* name;
    Source source;
    bool activated;
    int64_t last_ago;  // seconds before now; -1 for never
    bool force;
    bool want_run;
    std::string want_line;
  };
  const Case cases[] = {
      {"not activated: directory", Source::kAd, false, -1, true, false,
       "[ScheduleImport] LDAP not activated"},
      {"not activated: Google Workspace", Source::kGsuite, false, -1, true, false,
       "[ScheduleImport] LDAP not activated"},
      {"not activated: Entra ID", Source::kEntraID, false, -1, true, false,
       "[ScheduleImport] LDAP not activated"},
      {"never imported is due", Source::kAd, true, -1, false, true, "[ScheduleImport] start: 5"},
      {"imported a minute ago is not due", Source::kAd, true, 60, false, false,
       "[ScheduleImport] skip need import: 3600, {"},
      {"forced, imported a minute ago", Source::kAd, true, 60, true, true,
       "[ScheduleImport] start: 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleWorld w(c.source, /*with_cron=*/true);
    w.Build();
    ASSERT_TRUE(w.cfg->SetBool(cfgs::kLdapIsActivated, c.activated));
    w.SetOptions(c.source, [](po::ImportOptions& o) {
      o.ConfirmMatchUser = o.ConfirmNewUser = o.ConfirmPartialUser = o.ProfileMaster = 0;
    });
    const int64_t before = w.Now();
    w.SetLastImport(c.last_ago < 0 ? 0 : before - c.last_ago, 1);
    ASSERT_TRUE(w.Run(c.force));
    EXPECT_TRUE(w.logger->Has(c.want_line)) << w.logger->All();
    auto last = w.Last();
    EXPECT_EQ(last.has_value(), c.want_run);
    auto settings = w.settings_dao->Get(c.source);
    ASSERT_TRUE(settings && *settings);
    if (c.want_run) {
      EXPECT_EQ((*settings)->LastImportTime, before);
      EXPECT_EQ(last->Trigger, "auto");
      EXPECT_EQ(last->Source, c.source);
    } else {
      EXPECT_NE((*settings)->LastImportTime, before);
      EXPECT_TRUE(w.Events().empty());
    }
  }
}

TEST(ScheduleImport, ShadowModeSkipsWithThePermissionLine) {
  ScheduleWorld w;
  w.platform.ListenHttp();
  w.props->Set("vqs.api", w.platform.HttpBaseUrl());
  auto shadow = std::make_shared<gateway::testing::FakeShadow>();
  shadow->shadow = true;
  w.manager->SetProviders(std::make_shared<gateway::testing::FakeDirectoryImport>(), shadow);
  ASSERT_TRUE(w.cfg->SetBool(cfgs::kVqsEnable, true));
  w.env->InvalidateCache();
  w.Build();
  w.SetOptions(Source::kAd, nullptr);
  ASSERT_TRUE(w.Run(true));
  EXPECT_TRUE(
      w.logger->Has("[ScheduleImport] import permission check failed, skip schedule import: "))
      << w.logger->All();
  EXPECT_FALSE(w.Last().has_value());
}

TEST(ScheduleImport, ADueRunFetchesUnderItsRecordAndHandsOverToTheConfirm) {
  ScheduleWorld w(Source::kAd, /*with_cron=*/true);
  w.Build();
  // The directory's switches: profile_master 1.
  w.SetOptions(Source::kAd, [](po::ImportOptions& o) { o.ScheduleImport = po::kScheduleOnceADay; });
  ASSERT_TRUE(w.Run(false));
  auto record = w.Last();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Trigger, "auto");
  EXPECT_EQ(record->Status, 1);
  EXPECT_EQ(record->Step, define::ImportStep::kStart);
  const auto m = w.Progress(record->UniqueID);
  EXPECT_TRUE(m.Finished);
  EXPECT_EQ(m.Total, 3);
  EXPECT_EQ(w.Rows(Source::kAd).size(), 3u);
  // The lock was taken again under the record's id for the confirm.
  auto calls = w.Confirms();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].trigger, "auto");
  EXPECT_EQ(calls[0].task_id, record->UniqueID);
  EXPECT_EQ(calls[0].options.ProfileMaster, 1);
  EXPECT_EQ(calls[0].options.ScheduleImportType, "full_import");
  EXPECT_EQ(w.Lock(Source::kAd), record->UniqueID);
  EXPECT_TRUE(w.logger->Has("[ScheduleImport] waitImportTask Done: {"));
  EXPECT_TRUE(w.logger->Has("[ScheduleImport] Sync Done: 5"));
  auto events = w.Events();
  ASSERT_EQ(events.size(), 1u);
  const json& e = events[0];
  EXPECT_TRUE(e["actor"].is_null());
  EXPECT_EQ(e["tag"], "directory");
  EXPECT_EQ(e["event"]["type"], "identity.directory.import.auto");
  EXPECT_EQ(e["event"]["result"], "SUCCESS");
  ASSERT_EQ(e["target"].size(), 3u);
  EXPECT_EQ(e["target"][0]["type"], "service");
  EXPECT_EQ(e["target"][0]["display_name"], "Directory");
  EXPECT_EQ(e["target"][1]["type"], "ldap");
  EXPECT_EQ(e["target"][1]["display_name"], std::string(define::LdapImplType("ldap").GetName()));
  EXPECT_EQ(e["target"][2]["type"], "schedule");
  EXPECT_EQ(e["target"][2]["display_name"], "Once a day");
}

TEST(ScheduleImport, TheDirectoryTargetNamesTheKindOrTheSource) {
  struct Case {
    const char* name;
    std::optional<std::string> kind;  // none: the base settings go mid-run
    std::string want;
  };
  const Case cases[] = {
      {"entra-id", "entra-id", "Microsoft Entra"},
      {"no directory settings", std::nullopt, "Active Directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleWorld w;
    w.gated->before_page = [&](int64_t) -> Status {
      if (c.kind) {
        model::LdapBaseConfig b;
        b.LdapImpl = *c.kind;
        return w.cfg->SetJsonText(cfgs::kLdapConfigBase, *models::EncodeJSON(b));
      }
      return w.cfg->DeleteConfig(cfgs::kLdapConfigBase.Text());
    };
    w.Build();
    w.SetOptions(Source::kAd, nullptr);
    ASSERT_TRUE(w.Run(true));
    auto events = w.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["target"][1]["display_name"], c.want);
  }
}

TEST(ScheduleImport, OutcomesOfTheRun) {
  struct Case {
    const char* name;
    std::function<void(ScheduleWorld&)> arrange;
    int64_t want_status;
    std::string want_error_msg;
    bool want_event;
    size_t want_confirms;
  };
  const Case cases[] = {
      {"no confirm switch on",
       [](ScheduleWorld& w) {
         w.SetOptions(Source::kGsuite, [](po::ImportOptions& o) {
           o.ConfirmMatchUser = o.ConfirmNewUser = o.ConfirmPartialUser = o.ProfileMaster = 0;
         });
       },
       1, "", true, 0},
      {"a busy source",
       [](ScheduleWorld& w) {
         w.SetOptions(Source::kGsuite, nullptr);
         ASSERT_TRUE(w.cache->Set(w.ctx, ImportLockKey(define::GetSourceKey(Source::kGsuite)),
                                  std::string("other"), std::chrono::seconds(60)));
       },
       2, "CODE_DIRECTORY_IMPORT_TASK_IS_RUNNING", false, 0},
      {"a fetch ending with an error code",
       [](ScheduleWorld& w) {
         w.SetOptions(Source::kGsuite, nullptr);
         w.gated->before_count = [] {
           return Status(Fail(errs::NewErrorByMsg("CODE_DIRECTORY_UPSTREAM_GONE", "gone")));
         };
       },
       2, "CODE_DIRECTORY_UPSTREAM_GONE", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleWorld w(Source::kGsuite);
    w.Build();
    c.arrange(w);
    ASSERT_TRUE(w.Run(true));
    auto record = w.Last();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Status, c.want_status);
    EXPECT_EQ(record->ErrorMsg, c.want_error_msg);
    EXPECT_EQ(record->Step,
              c.want_status == 2 ? define::ImportStep::kDone : define::ImportStep::kStart);
    EXPECT_EQ(w.Events().size(), c.want_event ? 1u : 0u);
    EXPECT_EQ(w.Confirms().size(), c.want_confirms);
  }
}

TEST(ScheduleImport, AStalledFetchTimesOutWithoutAConfirm) {
  ScheduleWorld w;
  struct Gate {
    std::promise<void> p;
    std::shared_future<void> f = p.get_future().share();
    std::atomic<bool> open{false};
    void Open() {
      if (!open.exchange(true)) p.set_value();
    }
    ~Gate() { Open(); }
  } gate;
  w.gated->before_count = [&] {
    gate.f.wait();
    return Ok();
  };
  w.Build();
  w.SetOptions(Source::kAd, nullptr);
  ASSERT_TRUE(w.service->ScheduleImport(w.ctx, Source::kAd, true));
  w.clock->AwaitWaiters(1);
  w.clock->Advance(std::chrono::seconds(601));
  // The run ends by itself, failed with the task's state; then the fetch is
  // let go.
  auto failed = [&] {
    auto r = w.Last();
    return r && r->Status == 2;
  };
  while (!failed()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  gate.Open();
  w.svc().WaitTasks();
  EXPECT_TRUE(w.Confirms().empty());
  auto record = w.Last();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Status, 2);
  EXPECT_EQ(record->Step, define::ImportStep::kDone);
  EXPECT_TRUE(record->ErrorMsg.starts_with("time out: {")) << record->ErrorMsg;
  EXPECT_NE(record->ErrorMsg.find("\"task_id\":\"" + record->UniqueID + "\""), std::string::npos)
      << record->ErrorMsg;
  // A run that did not confirm is no success.
  EXPECT_TRUE(w.Events().empty());
}

TEST(ScheduleImport, AFetchThatKeepsReportingProgressIsWaitedForPast600s) {
  ScheduleWorld w;
  w.fake->cursor = true;
  w.fake->count = 6;
  w.fake->pages = {{V{"s0"}, "a"}, {V{"s1"}, "b"}, {V{"s2"}, "c"},
                   {V{"s3"}, "d"}, {V{"s4"}, "e"}, {V{"s5"}, ""}};
  // The fetch stages up to three pages at once and records a page's users
  // in the progress when it reads the third page after it: when pages 4 and
  // 5 are asked for, the users of pages 0 and 1 are in the progress.
  std::promise<void> reached[2], gates[2];
  std::shared_future<void> opened[2] = {gates[0].get_future().share(),
                                        gates[1].get_future().share()};
  w.gated->before_page = [&](int64_t page) -> Status {
    if (page >= 4) {
      reached[page - 4].set_value();
      opened[page - 4].wait();
    }
    return Ok();
  };
  w.Build();
  w.SetOptions(Source::kAd, nullptr);
  ASSERT_TRUE(w.service->ScheduleImport(w.ctx, Source::kAd, true));
  auto processed = [&] {
    auto record = w.Last();
    if (!record) return int64_t{-1};
    auto meta = w.service->GetProgressBar(w.ctx, record->UniqueID);
    return meta && *meta ? (*meta)->Progress : int64_t{-1};
  };
  // The waiter reads the progress each time the clock moves. Before each
  // move the progress has grown past what the waiter read before the move
  // before it, so no 600 s pass without the waiter seeing it grow, however
  // slowly the run goes: 800 s in all.
  for (int i = 0; i < 2; ++i) {
    reached[i].get_future().wait();
    EXPECT_EQ(processed(), i + 1);
    w.clock->AwaitWaiters(1);
    w.clock->Advance(std::chrono::seconds(400));
    gates[i].set_value();
  }
  w.DriveUntilIdle();
  EXPECT_EQ(w.Rows(Source::kAd).size(), 6u);
  ASSERT_EQ(w.Confirms().size(), 1u) << w.logger->All();
  auto events = w.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"]["result"], "SUCCESS");
}

TEST(ScheduleImport, AFinishedRecordEndsTheWaitAtOnce) {
  ScheduleWorld w;
  w.Build();
  models::ImportTaskMeta done;
  done.TaskID = "t-done";
  done.Total = 5;
  done.Progress = 5;
  done.Finished = true;
  ASSERT_TRUE(w.cache->Set(w.ctx, TaskMetaKey("t-done"), done, kTaskRecordTTL));
  auto waited = w.svc().waitImportTask("t-done");
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, done);
}

TEST(ScheduleImport, ALockTakenBeforeTheConfirmStaysWithItsTask) {
  ScheduleWorld w;
  w.Build();
  w.SetOptions(Source::kAd, nullptr);
  ASSERT_TRUE(w.service->ScheduleImport(w.ctx, Source::kAd, false));
  // The scheduled fetch has ended; before its waiter looks again a manual
  // task takes the lock.
  std::optional<po::ImportRecord> record;
  while (true) {
    record = w.Last();
    if (record) {
      auto m = w.service->GetProgressBar(w.ctx, record->UniqueID);
      if (m && *m && (*m)->Finished && w.clock->Waiters() > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(w.svc().ImportLocker(w.ctx, "AD", "manual-task"));
  w.clock->Advance(std::chrono::seconds(1));
  w.svc().WaitTasks();
  EXPECT_TRUE(w.Confirms().empty());
  EXPECT_TRUE(
      w.logger->Has("[ScheduleImport] AutoConfirm err: CODE_DIRECTORY_IMPORT_TASK_IS_RUNNING"))
      << w.logger->All();
  EXPECT_EQ(w.Lock(Source::kAd), "manual-task");
  // The run did not confirm: its record fails with the reason, no success
  // is published.
  EXPECT_EQ(w.Events().size(), 0u);
  EXPECT_EQ(w.Last()->Status, 2);
  EXPECT_EQ(w.Last()->ErrorMsg, "CODE_DIRECTORY_IMPORT_TASK_IS_RUNNING");

  // A confirm that fails to start after the lock was taken again frees it.
  ASSERT_TRUE(w.svc().ReleaseImportLocker(w.ctx, "AD", "manual-task"));
  w.confirm_error = "confirm refused";
  ASSERT_TRUE(w.Run(true));
  EXPECT_EQ(w.Confirms().size(), 1u);
  EXPECT_TRUE(w.logger->Has("[ScheduleImport] AutoConfirm err: confirm refused"));
  EXPECT_EQ(w.Lock(Source::kAd), "");
  EXPECT_EQ(w.Last()->Status, 2);
  EXPECT_EQ(w.Last()->ErrorMsg, "confirm refused");
  EXPECT_EQ(w.Events().size(), 0u);
}

TEST(ScheduleImport, AForcedRunOutlivesItsCancelledContext) {
  ScheduleWorld w;
  w.Build();
  w.SetOptions(Source::kAd, nullptr);
  auto [ctx, cancel] = w.ctx.WithCancel();
  Status s = w.service->ScheduleImport(ctx, Source::kAd, true);
  cancel();
  ASSERT_TRUE(s);
  w.DriveUntilIdle();
  EXPECT_EQ(w.Rows(Source::kAd).size(), 3u);
  EXPECT_EQ(w.Confirms().size(), 1u);
  EXPECT_EQ(w.Events().size(), 1u);
}

TEST(ScheduleImport, TheCronTaskRunsOneImportPerDueTime) {
  ScheduleWorld w(Source::kAd, /*with_cron=*/true);
  w.Build();
  w.SetOptions(Source::kAd, [](po::ImportOptions& o) { o.ScheduleImport = 99; });
  // The settings look-up registers the task of the schedule.
  auto settings = w.svc().getOrInitImportSettings(Source::kAd);
  ASSERT_TRUE(settings) << settings.error().Text();
  ASSERT_FALSE(settings->ScheduleImportTaskID.empty());
  w.clock->Advance(std::chrono::minutes(3));
  // The cron run starts the import; let it end. Its record is written before
  // its task is counted, its progress only from within the task: waiting for
  // the record alone could find the service idle before the run began.
  auto running = [&] {
    auto last = w.Last();
    if (!last) return false;
    auto meta = w.service->GetProgressBar(w.ctx, last->UniqueID);
    return meta && *meta;
  };
  while (!running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  w.DriveUntilIdle();
  auto tasks = w.cron->GetAllTask();
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_TRUE((*tasks)[0].LastExecuteAt.has_value());
  auto page = w.records->GetPage(w.ctx, {});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows.size(), 1u);
}

}  // namespace
}  // namespace tavix::importer::testing
