// A manual fetch and the confirm it hands over to, with the engine's own
// automatic confirm: what the fetch could not stage shows in the confirm's
// result, record and log; the hand-over is the engine's, not a request's;
// a database that refuses bindings ends the run with its code; and no read
// of the staged rows, by the fetch or its confirm, answers more than a page.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "data/dao/import_record_dao.h"
#include "data/dao/query.h"
#include "fetch_world.h"
#include "importer/confirm_pages.h"
#include "importer/import_service_impl.h"
#include "lib/errors/errs.h"

namespace tavix::importer::testing {
namespace TAVIX_TEST_UNIT {

size_t AddUserCalls(const ::tavix::testing::SubstituteUserPlatform& p) {
  size_t n = 0;
  for (const auto& c : p.Calls()) n += c.method == "user_addUserSL" ? 1 : 0;
  return n;
}

// Three directory users s0..s2 of Active Directory (profile master on, so a
// manual fetch always confirms), read from a small source of the test's own.
class HandoverWorld : public FetchWorld {
 public:
  // `page`: staged rows a read (the service's own when 0).
  explicit HandoverWorld(size_t page = 0) : FetchWorld(&::tavix::testing::SharedSlapd()) {
    staged_page = page;
    fake = std::make_shared<CursorSource>();
    fake->cursor = false;
    fake->count = 3;
    fake->pages = {{V{"s0", "s1", "s2"}, ""}};
    gated = std::make_shared<GatedSource>([f = fake]() -> ImportDataSource& { return *f; });
    sources[Source::kAd] = gated;
    records = dao::NewImportRecordDao(db);
    real_confirm = true;
    Build();
    SetOptions(Source::kAd, nullptr);
  }

  po::ImportRecord Record(const std::string& id) {
    auto r = records->Get(ctx, id);
    if (!r || !*r) throw std::runtime_error("no record " + id);
    return **r;
  }
  // The import log's messages of the record's lines, by the line's e-mail.
  std::multimap<std::string, std::string> LogMsgs(const std::string& record_id) {
    dao::ImportLogQuery q;
    q.Source = Source::kAd;
    q.RecordID = record_id;
    auto page = dao::NewImportLogDao(db)->GetPage(ctx, q);
    if (!page) throw std::runtime_error(page.error().Text());
    std::multimap<std::string, std::string> out;
    for (const auto& l : page->rows) out.emplace(l.Email.String(), l.Msg.String());
    return out;
  }

  std::shared_ptr<CursorSource> fake;
  std::shared_ptr<GatedSource> gated;
  std::shared_ptr<dao::ImportRecordDao> records;
};

TEST(Handover, UsersTheFetchCouldNotStageShowInTheConfirm) {
  HandoverWorld w;
  w.store->ThrowFor("s1");
  auto m = w.FetchAndWait(Source::kAd, FetchWorld::Query("manual"));
  // The confirm's progress record counts the fetch's failure with its own.
  EXPECT_TRUE(m.Finished);
  EXPECT_EQ(m.Total, 3);
  EXPECT_EQ(m.Progress, 3);
  EXPECT_EQ(m.Success, 2);
  EXPECT_EQ(m.Failed, 1);
  EXPECT_EQ(m.New, 2);
  EXPECT_LE(m.Progress, m.Total);
  auto result = w.service->GetImportResult(w.ctx, m.TaskID);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->NewUsers, 2);
  EXPECT_EQ((*result)->Failed, 1);
  const po::ImportRecord record = w.Record(m.TaskID);
  EXPECT_EQ(record.Status, po::kImportRecordDone);
  EXPECT_EQ(record.ErrorMsg, "1 users could not be imported: see the import log");
  EXPECT_EQ(record.NewUserNum, 2);
  EXPECT_EQ((*result)->Success, 2);
  // One line a user: the two created, and the one the fetch failed with its
  // reason (a job that threw knows only the user's id).
  const std::multimap<std::string, std::string> want = {
      {"", "staging blew up"}, {"s0@cloud.test", ""}, {"s2@cloud.test", ""}};
  EXPECT_EQ(w.LogMsgs(m.TaskID), want);
  EXPECT_EQ(w.Lock(Source::kAd), "");
}

TEST(Handover, ARequestCannotConfirmUnderARunningTasksId) {
  HandoverWorld w;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::promise<void> reached;
  w.gated->before_page = [&](int64_t) -> Status {
    reached.set_value();
    opened.wait();
    return Ok();
  };
  auto started = w.service->FetchUserBySource(w.ctx, Source::kAd, FetchWorld::Query("manual"));
  ASSERT_TRUE(started);
  reached.get_future().wait();
  // While the fetch runs its id is no pass: the request waits for the lock
  // like any other, with or without an id.
  for (std::string id : {started->TaskID, std::string("")}) {
    models::ConfirmParams params;
    params.TaskID = id;
    params.AllUsers = true;
    auto refused = w.service->ImportConfirm(w.ctx, Source::kAd, params);
    ASSERT_FALSE(refused) << id;
    EXPECT_TRUE(errs::IsCode(refused.error(), kCodeImportTaskIsRunning));
  }
  EXPECT_EQ(w.Lock(Source::kAd), started->TaskID);
  open.set_value();
  w.svc().WaitTasks();
  // One confirm ran, the fetch's own, and freed the lock.
  auto page = w.records->GetPage(w.ctx, {});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0].UniqueID, started->TaskID);
  EXPECT_EQ(page->rows[0].Status, po::kImportRecordDone);
  EXPECT_EQ(w.Lock(Source::kAd), "");
  EXPECT_EQ(AddUserCalls(w.platform), 3u);

  // Once no task holds the lock, an id no run has is refused, and creates
  // nothing.
  models::ConfirmParams again;
  again.TaskID = "after-" + started->TaskID;
  auto unknown = w.service->ImportConfirm(w.ctx, Source::kAd, again);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errs::IsCode(unknown.error(), kCodeImportTaskDone)) << unknown.error().Text();
  w.svc().WaitTasks();
  EXPECT_EQ(w.Lock(Source::kAd), "");
  EXPECT_EQ(w.records->GetPage(w.ctx, {})->rows.size(), 1u);
}

TEST(Handover, BindingsTheDatabaseRefusesEndTheRunWithItsCode) {
  HandoverWorld w;
  w.store->fail_binds = true;
  auto m = w.FetchAndWait(Source::kAd, FetchWorld::Query("manual"));
  // Every user was created on the platform but none bound: created, and
  // failed, since the import of none of them is done; the run says why it
  // ended.
  EXPECT_TRUE(m.Finished);
  EXPECT_EQ(m.ErrorCode, "CODE_DIRECTORY_DB");
  EXPECT_EQ(m.Success, 0);
  EXPECT_EQ(m.Failed, 3);
  EXPECT_EQ(m.CreateFailed, 3);
  EXPECT_EQ(m.New, 3);
  EXPECT_EQ(AddUserCalls(w.platform), 3u);
  const po::ImportRecord record = w.Record(m.TaskID);
  EXPECT_EQ(record.Status, po::kImportRecordFailed);
  EXPECT_EQ(record.ErrorMsg, "CODE_DIRECTORY_DB");
  EXPECT_EQ(record.NewUserNum, 3);
  // The rows stay pending for the next run to bind.
  for (const auto& [id, row] : w.Rows(Source::kAd)) {
    EXPECT_EQ(row.Status, po::kImportUserPending) << id;
  }
  EXPECT_EQ(w.Lock(Source::kAd), "");
}

// Seven directory users read two a page, three of them on the platform
// already, and three staged users bound to platform users that the
// directory no longer has: with reads of two staged rows at most, the fetch
// and its confirm still create, bind, update and deactivate every one.
TEST(Handover, EveryReadOfTheStagedRowsIsBoundedByThePage) {
  HandoverWorld w(2);
  w.SetOptions(Source::kAd, [](po::ImportOptions& o) {
    o.ProfileMaster = 1;
    o.WhenDeactivated = 1;
  });
  ASSERT_TRUE(w.service->SaveSafeguard({.Status = 0, .Threshold = 0.2}));
  w.fake->cursor = true;
  w.fake->count = 7;
  w.fake->pages = {
      {V{"s0", "s1"}, "t1"}, {V{"s2", "s3"}, "t2"}, {V{"s4", "s5"}, "t3"}, {V{"s6"}, ""}};
  auto on_platform = [&](const std::string& id, const std::string& email) {
    w.platform.AddUser({{"unique_id", id},
                        {"email", email},
                        {"user_email", email},
                        {"first_name", "P"},
                        {"last_name", id},
                        {"status", "ACTIVE"}});
  };
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    on_platform("p-s" + n, "s" + n + "@cloud.test");
    on_platform("p-g" + n, "g" + n + "@corp.test");
    po::ImportUser gone = ::tavix::testing::StagedRow({.source = Source::kAd,
                                                       .id = "g" + n,
                                                       .third_id = "g" + n,
                                                       .first = "Gone",
                                                       .last = n,
                                                       .email = "g" + n + "@corp.test",
                                                       .status = po::kImportUserApplied,
                                                       .match = po::kMatchBound,
                                                       .action = po::kActionMerge,
                                                       .worker = "p-g" + n});
    ASSERT_TRUE(w.store->Insert(gone));
  }

  auto m = w.FetchAndWait(Source::kAd, FetchWorld::Query("manual"));
  EXPECT_TRUE(m.Finished);
  EXPECT_EQ(m.ErrorCode, "") << m.Error;
  EXPECT_EQ(m.Failed, 0) << w.Failures();
  size_t full = 0;
  for (const auto& read : w.store->Reads()) {
    EXPECT_LE(read.rows, 2u) << read.what;
    full += read.rows == 2 ? 1 : 0;
  }
  EXPECT_GE(full, 6u);  // the reads did page

  std::map<std::string, size_t> calls;
  for (const auto& c : w.platform.Calls()) ++calls[c.method];
  EXPECT_EQ(calls["user_addUserSL"], 4u);
  EXPECT_EQ(calls["user_profileMasterUpdateUsersLifecycleStatus"], 2u);  // the gone, two a page
  // Every directory user applied and bound; the gone ones deactivated and removed.
  const auto rows = w.Rows(Source::kAd);
  ASSERT_EQ(rows.size(), 7u);
  for (const auto& [id, row] : rows) {
    EXPECT_EQ(row.Status, po::kImportUserApplied) << id;
    EXPECT_FALSE(row.MatchWorkerID.empty()) << id;
    if (id < "s3") {
      EXPECT_EQ(row.MatchWorkerID, "p-" + id);
    }
  }
  EXPECT_EQ(w.Lock(Source::kAd), "");
}

// The staged rows a step reads: the next page is read while one is handled
// (never more than one ahead), pages come in order and hold a page at most;
// a step that stops is handed no more pages, and a read that fails ends the
// reading once the pages before it were handled. By id slices and by keyset.
TEST(Handover, ThePageAfterIsReadWhileAPageIsHandled) {
  po::testing::SchemaDb schema = po::testing::NewSchemaDb("pages");
  // The reads counted; the chosen one refused.
  struct Store : SpyUserDao {
    using SpyUserDao::SpyUserDao;
    Result<dao::ImportUserPage> GetByQuery(const dao::ImportUserQuery& q) override {
      if (++reads == fail_at) return Fail("read refused");
      return SpyUserDao::GetByQuery(q);
    }
    std::atomic<int> reads{0};
    int fail_at = 0;
  };
  Store store(
      dao::NewImportUserDao(std::shared_ptr<db::DatabaseService>(std::move(schema.service))));
  V ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(fmt::format("u{}", i));
    po::ImportUser row = ::tavix::testing::StagedRow(
        {.source = Source::kAd, .id = ids.back(), .third_id = ids.back(), .first = "F"});
    ASSERT_TRUE(store.Insert(row));
  }
  struct Case {
    const char* name;
    size_t stop_after;  // pages handled before the step stops (0: never)
    int fail_at;        // the read refused (0: none)
    std::vector<size_t> pages;
    bool ok;
  };
  const Case cases[] = {
      {"every page", 0, 0, {2, 2, 1}, true},
      {"stopped after the first", 1, 0, {2}, true},
      {"the second read refused", 0, 2, {2}, false},
      {"the third read refused", 0, 3, {2, 2}, false},
  };
  for (bool by_id : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, by_id ? "by id" : "by keyset"));
      store.reads = 0;
      store.fail_at = c.fail_at;
      std::vector<size_t> pages;
      V seen;
      auto each = [&](std::vector<po::ImportUser>& rows) {
        pages.push_back(rows.size());
        for (const auto& r : rows) seen.push_back(r.UniqueID);
        if (c.stop_after != 0 && pages.size() >= c.stop_after) return false;
        // Not the last page: the one after it is already being read.
        if (seen.size() < ids.size()) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (store.reads < static_cast<int>(pages.size()) + 1 &&
                 std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          EXPECT_EQ(store.reads, static_cast<int>(pages.size()) + 1);
        }
        return true;
      };
      dao::ImportUserQuery q;
      q.Source = Source::kAd;
      Status read = by_id ? ForEachRowPageOf(store, q, strings::PackedList(ids), 2, each)
                          : ForEachRowPage(store, q, 2, each);
      EXPECT_EQ(static_cast<bool>(read), c.ok);
      EXPECT_EQ(pages, c.pages);
      EXPECT_LE(store.reads, static_cast<int>(c.pages.size()) + 1);
      std::set<std::string> once(seen.begin(), seen.end());
      EXPECT_EQ(once.size(), seen.size());
      if (c.ok && c.stop_after == 0) {
        EXPECT_EQ(once, std::set<std::string>(ids.begin(), ids.end()));
      }
    }
  }
}

// A request's task id continues only a run that awaits its confirm: a
// record still running (a scheduled import's) or a fetch that ended without
// a failure and handed its users to no confirm. A run that ended, done or
// failed, and an id no run has are refused, and nothing is written.
TEST(Handover, ARequestConfirmsOnlyARunThatAwaitsItsConfirm) {
  HandoverWorld w;
  auto m = w.FetchAndWait(Source::kAd, FetchWorld::Query("manual"));
  ASSERT_EQ(w.Record(m.TaskID).Status, po::kImportRecordDone);
  ASSERT_EQ(w.Record(m.TaskID).NewUserNum, 3);
  po::ImportRecord failed;
  failed.UniqueID = "failed-1";
  failed.Source = Source::kAd;
  failed.Status = po::kImportRecordFailed;
  failed.ErrorMsg = "CODE_DIRECTORY_DB";
  failed.Trigger = "manual";
  ASSERT_TRUE(w.records->Insert(w.ctx, failed));
  po::ImportRecord scheduled = failed;
  scheduled.UniqueID = "sched-1";
  scheduled.Status = po::kImportRecordRunning;
  scheduled.ErrorMsg.clear();
  ASSERT_TRUE(w.records->Insert(w.ctx, scheduled));
  models::ImportTaskMeta review;  // a fetch left for the administrator's review
  review.TaskID = "review-1";
  review.Finished = true;
  review.Total = review.Progress = review.Success = 1;
  ASSERT_TRUE(w.cache->Set(w.ctx, TaskMetaKey("review-1"), review, kTaskRecordTTL));
  models::ImportTaskMeta broken = review;  // a fetch that failed
  broken.TaskID = "broken-1";
  broken.ErrorCode = "CODE_DIRECTORY_ERROR";
  ASSERT_TRUE(w.cache->Set(w.ctx, TaskMetaKey("broken-1"), broken, kTaskRecordTTL));

  struct Case {
    std::string id;
    bool accepted;
    std::string msg_has;  // of a refusal
  };
  const Case cases[] = {
      {m.TaskID, false, "has already been confirmed"},
      {"failed-1", false, "ended failed (CODE_DIRECTORY_DB)"},
      {"broken-1", false, "ended failed (CODE_DIRECTORY_ERROR)"},
      {"made-up", false, "is unknown"},
      {"sched-1", true, ""},
      {"review-1", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    w.Put(Source::kAd, "late-" + c.id, po::kImportUserPending);
    const size_t records = w.records->GetPage(w.ctx, {})->rows.size();
    models::ConfirmParams params;
    params.TaskID = c.id;
    params.AllUsers = true;
    auto run = w.service->ImportConfirm(w.ctx, Source::kAd, params);
    w.svc().WaitTasks();
    EXPECT_EQ(w.Lock(Source::kAd), "");
    if (!c.accepted) {
      ASSERT_FALSE(run);
      EXPECT_TRUE(errs::IsCode(run.error(), kCodeImportTaskDone)) << run.error().Text();
      EXPECT_NE(run.error().Text().find(c.msg_has), std::string::npos) << run.error().Text();
      EXPECT_NE(run.error().Text().find("new fetch"), std::string::npos) << run.error().Text();
      EXPECT_EQ(w.records->GetPage(w.ctx, {})->rows.size(), records);
      continue;
    }
    ASSERT_TRUE(run) << run.error().Text();
    const po::ImportRecord record = w.Record(c.id);
    EXPECT_EQ(record.Status, po::kImportRecordDone) << record.ErrorMsg;
    EXPECT_GE(record.NewUserNum, 1);
  }
  // The runs that ended stay as they ended.
  EXPECT_EQ(w.Record(m.TaskID).NewUserNum, 3);
  EXPECT_EQ(w.LogMsgs(m.TaskID).size(), 3u);
  EXPECT_EQ(w.Record("failed-1").Status, po::kImportRecordFailed);
  EXPECT_EQ(w.LogMsgs("failed-1").size(), 0u);
}

// A run whose record cannot be written while the database is away keeps
// trying for as long as the service runs, however long the outage: it is
// not left recorded as running.
TEST(Handover, AFailedRunsRecordIsWrittenOnceTheDatabaseIsBack) {
  HandoverWorld w;
  w.clock->SetAutoAdvance(true);
  w.store->fail_binds = true;
  auto& db = *w.db->OrmDB();
  ASSERT_TRUE(db.Exec("CREATE TABLE record_away (x int)"));
  ASSERT_TRUE(db.Exec("INSERT INTO record_away VALUES (1)"));
  ASSERT_TRUE(db.Exec(
      "CREATE FUNCTION record_away() RETURNS trigger AS $$ BEGIN IF NEW.status <> 1 AND EXISTS "
      "(SELECT 1 FROM record_away) THEN RAISE EXCEPTION 'away'; END IF; RETURN NEW; END $$ "
      "LANGUAGE plpgsql"));
  ASSERT_TRUE(
      db.Exec("CREATE TRIGGER record_away BEFORE UPDATE ON import_record FOR EACH ROW "
              "EXECUTE FUNCTION record_away()"));
  auto started = w.service->FetchUserBySource(w.ctx, Source::kAd, FetchWorld::Query("manual"));
  ASSERT_TRUE(started);
  // Well past the 30 one-second attempts an earlier version gave up after.
  auto attempts = [&] {
    size_t n = 0;
    for (const auto& line : w.logger->Lines()) {
      n += line.find("[ImportConfirm] Update Record") != std::string::npos;
    }
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (attempts() < 45 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(attempts(), 45u);
  ASSERT_TRUE(db.Exec("DELETE FROM record_away"));
  w.svc().WaitTasks();
  const po::ImportRecord record = w.Record(started->TaskID);
  EXPECT_EQ(record.Status, po::kImportRecordFailed);
  EXPECT_EQ(record.ErrorMsg, "CODE_DIRECTORY_DB");
  EXPECT_EQ(w.Lock(Source::kAd), "");
}

}  // namespace
}  // namespace tavix::importer::testing
