// A manual fetch and the confirm it hands over to, with the engine's own
// automatic confirm: what the fetch could not stage shows in the confirm's
// result, record and log; the hand-over is the engine's, not a request's;
// a database that refuses bindings ends the run with its code; and no read
// of the staged rows, by the fetch or its confirm, answers more than a page.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "data/dao/import_record_dao.h"
#include "data/dao/query.h"
#include "fetch_world.h"
#include "importer/import_service_impl.h"
#include "lib/errors/errs.h"

namespace tavix::importer::testing {
namespace {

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
  EXPECT_EQ(record.ErrorMsg, "1 users could not be staged: see the import log");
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

  // Once no task holds the lock, a request's id is taken like a new one.
  models::ConfirmParams again;
  again.TaskID = "after-" + started->TaskID;
  ASSERT_TRUE(w.service->ImportConfirm(w.ctx, Source::kAd, again));
  w.svc().WaitTasks();
  EXPECT_EQ(w.Lock(Source::kAd), "");
}

TEST(Handover, BindingsTheDatabaseRefusesEndTheRunWithItsCode) {
  HandoverWorld w;
  w.store->fail_binds = true;
  auto m = w.FetchAndWait(Source::kAd, FetchWorld::Query("manual"));
  // Every user was created on the platform: created, not failed, and the
  // run says why it ended.
  EXPECT_TRUE(m.Finished);
  EXPECT_EQ(m.ErrorCode, "CODE_DIRECTORY_DB");
  EXPECT_EQ(m.Success, 3);
  EXPECT_EQ(m.Failed, 0);
  EXPECT_EQ(AddUserCalls(w.platform), 3u);
  const po::ImportRecord record = w.Record(m.TaskID);
  EXPECT_EQ(record.Status, po::kImportRecordFailed);
  EXPECT_EQ(record.ErrorMsg, "CODE_DIRECTORY_DB");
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
    if (id < "s3") EXPECT_EQ(row.MatchWorkerID, "p-" + id);
  }
  EXPECT_EQ(w.Lock(Source::kAd), "");
}

}  // namespace
}  // namespace tavix::importer::testing
