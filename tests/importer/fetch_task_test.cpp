// The fetch task end to end: a real slapd behind the directory data source
// (and cursor sources of the test's own), the staging store on PostgreSQL and
// the substitute user platform.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <fstream>
#include <future>
#include <thread>

#include "data/dao/import_record_dao.h"
#include "directory/previous_user_id.h"
#include "fetch_world.h"
#include "importer/import_service_impl.h"
#include "lib/errors/errs.h"
#include "support/ldap_responder.h"
#include "support/ldap_seed.h"
#include "support/pg_harness.h"
#include "support/process.h"

namespace tavix::importer::testing {
namespace TAVIX_TEST_UNIT {

using ::tavix::testing::SlapdServer;

// Opens once; a test that fails before opening it opens it on the way out,
// so the fetch it holds up can end.
class Gate {
 public:
  void Open() {
    if (!opened_.exchange(true)) promise_.set_value();
  }
  void Wait() { future_.wait(); }
  ~Gate() { Open(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::atomic<bool> opened_{false};
};

std::vector<int64_t> PageSizes(const ::tavix::testing::CaptureLogger& log) {
  std::vector<int64_t> out;
  const std::string mark = "[importData] FetchByPage users: ";
  for (const auto& line : log.Lines()) {
    if (auto at = line.find(mark); at != std::string::npos) {
      out.push_back(std::stoll(line.substr(at + mark.size())));
    }
  }
  return out;
}

std::optional<std::string> Setting(cfgs::LocalConfigs& cfg, cfgs::StringConfigKey key) {
  auto v = cfg.GetString(key);
  EXPECT_TRUE(v.has_value());
  return v ? *v : std::nullopt;
}

// Ends every other connection to the database (the engine's pool included).
void CutConnections(const std::string& db) {
  PGconn* c = PQconnectdb(::tavix::testing::PgConnString(db).c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c,
                       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
}

std::shared_ptr<GatedSource> GateDirectory(FetchWorld& w) {
  auto gated = std::make_shared<GatedSource>(
      [dir = std::make_shared<DirectorySourceOf>(*w.directory_import)]() -> ImportDataSource& {
        return *dir;
      });
  w.sources[Source::kLdap] = gated;
  return gated;
}

TEST(FetchTask, StagesTheDirectoryPageByPageUnderItsTaskId) {
  FetchWorld w(&::tavix::testing::SharedSlapd());
  auto gated = GateDirectory(w);
  Gate count_may_start;
  gated->before_count = [&] {
    count_may_start.Wait();
    return Ok();
  };
  w.Build();
  w.SetOptions(Source::kLdap, nullptr);

  // The caller's context ends the moment the fetch has started.
  auto [ctx, cancel] = w.ctx.WithCancel();
  auto started = w.service->FetchUserBySource(ctx, Source::kLdap, FetchWorld::Query("auto", "t-1"));
  cancel();
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ(started->TaskID, "t-1");
  EXPECT_FALSE(started->Finished);
  // Nothing is known before the count: the first answer and the record
  // published while the count waits both say 0.
  EXPECT_EQ(started->Total, 0);
  EXPECT_EQ(w.Progress("t-1").Total, 0);
  EXPECT_EQ(w.Lock(Source::kLdap), "t-1");
  EXPECT_FALSE(w.cfg->Exits(cfgs::kLdapLastImportFailErrCode.Text()));

  // While it runs, further fetches are refused and the lock stays with it.
  for (int i = 0; i < 2; ++i) {
    auto again = w.service->FetchUserBySource(w.ctx, Source::kLdap, FetchWorld::Query());
    ASSERT_FALSE(again);
    EXPECT_TRUE(errs::IsCode(again.error(), kCodeImportTaskIsRunning)) << again.error().Text();
  }
  EXPECT_EQ(w.Lock(Source::kLdap), "t-1");

  count_may_start.Open();
  w.svc().WaitTasks();
  const models::ImportTaskMeta m = w.Progress("t-1");
  EXPECT_TRUE(m.Finished);
  EXPECT_FALSE(m.Confirm);
  EXPECT_EQ(m.Total, 2500);
  EXPECT_EQ(m.Progress, 2500);
  EXPECT_EQ(m.Success, 2500) << w.Failures();
  EXPECT_EQ(m.Error, "");
  EXPECT_EQ(m.ErrorCode, "");
  EXPECT_EQ(PageSizes(*w.logger), (std::vector<int64_t>{1000, 1000, 500}));
  EXPECT_EQ(w.Rows(Source::kLdap).size(), 2500u);
  EXPECT_EQ(w.Lock(Source::kLdap), "");
  EXPECT_EQ(Setting(*w.cfg, cfgs::kLdapLastImportFailMsg), "");
  EXPECT_FALSE(w.cfg->Exits(cfgs::kLdapLastImportFailErrCode.Text()));

  // A manual fetch of the directory always hands over to the automatic
  // confirm (the directory's settings keep profile_master at 1), which then
  // holds the lock; one that cannot start leaves the lock free.
  auto manual = w.FetchAndWait(Source::kLdap, FetchWorld::Query("manual", "t-2"));
  EXPECT_TRUE(manual.Confirm);
  EXPECT_EQ(manual.Success, 2500) << w.Failures();
  EXPECT_FALSE(manual.Finished);
  EXPECT_EQ(w.Lock(Source::kLdap), "t-2");
  auto calls = w.Confirms();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].source, Source::kLdap);
  EXPECT_EQ(calls[0].trigger, "manual");
  EXPECT_EQ(calls[0].task_id, "t-2");
  EXPECT_EQ(calls[0].options.ProfileMaster, 1);
  EXPECT_EQ(calls[0].options.ScheduleImportType, "full_import");
  EXPECT_EQ(w.Rows(Source::kLdap).size(), 2500u);
  ASSERT_TRUE(w.cache->Del(w.ctx, {ImportLockKey("LDAP")}));

  w.confirm_error = "confirm refused";
  auto refused = w.FetchAndWait(Source::kLdap, FetchWorld::Query("manual", "t-3"));
  // A hand-over that cannot start finishes the fetch with its failure.
  EXPECT_TRUE(refused.Confirm);
  EXPECT_TRUE(refused.Finished);
  EXPECT_EQ(refused.Error, "confirm refused");
  EXPECT_EQ(refused.ErrorCode, "CODE_DIRECTORY_ERROR");
  EXPECT_EQ(w.Lock(Source::kLdap), "");
  EXPECT_TRUE(w.logger->Has("[importData] AutoConfirm err: confirm refused"));
}

TEST(FetchTask, ManualCloudFetchConfirmsOnlyWhenAnOptionAsks) {
  struct Case {
    const char* name;
    std::string trigger;
    std::optional<models::ProvisionSettings> options;
    bool want_confirm;
  };
  models::ProvisionSettings new_users;
  new_users.ConfirmNewUser = 1;
  const Case cases[] = {
      {"stored switches all 0", "manual", std::nullopt, false},
      {"the request's confirm_new_user", "manual", new_users, true},
      {"trigger auto never confirms", "auto", new_users, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchWorld w(&::tavix::testing::SharedSlapd());
    auto cloud = std::make_shared<CursorSource>();
    cloud->count = 1;
    cloud->pages = {{V{"c0"}, ""}};
    w.sources[Source::kGsuite] = cloud;
    w.Build();
    w.SetOptions(Source::kGsuite, [](po::ImportOptions& o) {
      o.ProfileMaster = 0;
      o.ConfirmMatchUser = 0;
      o.ConfirmNewUser = 0;
      o.ConfirmPartialUser = 0;
    });
    auto q = FetchWorld::Query(c.trigger);
    if (c.options) q.Options = *c.options;
    const auto m = w.FetchAndWait(Source::kGsuite, q);
    EXPECT_EQ(m.Confirm, c.want_confirm);
    auto calls = w.Confirms();
    ASSERT_EQ(calls.size(), c.want_confirm ? 1u : 0u);
    if (c.want_confirm) {
      EXPECT_EQ(calls[0].options.ConfirmNewUser, 1);
      EXPECT_EQ(calls[0].options.ScheduleImportType, "rule_import");
    }
  }
}

TEST(FetchTask, TreatsEntriesGoneFromTheDirectory) {
  // A directory of its own (entries are deleted, the server is killed), as
  // small as keeps applied, pending and remaining users apart.
  constexpr int kUsers = 1500;
  SlapdServer slapd({::tavix::testing::MakeSeedLdif({.users = kUsers}).first, ""});
  FetchWorld w(&slapd);
  auto gated = GateDirectory(w);
  w.Build();
  w.SetOptions(Source::kLdap, nullptr);
  const auto first = w.FetchAndWait(Source::kLdap, FetchWorld::Query());
  ASSERT_EQ(first.Success, kUsers) << w.Failures();

  // Users 0..699 leave the directory; 0..299 of them were applied.
  std::map<std::string, std::string> third_by_mail;
  for (auto& [third, row] : w.Rows(Source::kLdap)) third_by_mail[row.Email.String()] = third;
  ASSERT_EQ(third_by_mail.size(), static_cast<size_t>(kUsers));
  auto third = [&](int i) { return third_by_mail.at(::tavix::testing::SeedUserMail(i)); };
  V applied;
  for (int i = 0; i < 300; ++i) applied.push_back(third(i));
  {
    auto rows = w.Rows(Source::kLdap);
    V ids;
    for (const auto& t : applied) ids.push_back(rows.at(t).UniqueID);
    ASSERT_TRUE(w.store->UpdateStatusByIDs(w.ctx, ids, po::kImportUserApplied));
  }
  const std::string dns = (w.dir / "gone.txt").string();
  {
    std::ofstream f(dns);
    for (int i = 0; i < 700; ++i) f << ::tavix::testing::SeedUserDn(i) << "\n";
  }
  auto del = ::tavix::testing::RunCommand({"ldapdelete", "-x", "-H", slapd.Url(), "-D",
                                           SlapdServer::kAdminDn, "-w", SlapdServer::kAdminPassword,
                                           "-f", dns});
  ASSERT_EQ(del.exit_code, 0) << del.output;

  // Between the count and the pages an import-now read of a narrower scope
  // refreshes the directory's list: the pages still come from the count's.
  gated->before_page = [&](int64_t page) -> Status {
    if (page != 0) return Ok();
    auto m = w.directory->GetLdapIntegrationConfig(w.ctx);
    if (!m) return Fail(m.error());
    model::LdapIntegrationConfig narrow = *m;
    narrow.ConnectAllOus = false;
    narrow.ConnectUserIds = V{third(1000)};
    w.directory->SetCachedAttrMapping(narrow);
    auto q = FetchWorld::Query();
    q.Source = Source::kLdap;
    auto now = w.directory_import->Fetch(w.ctx, q);
    w.directory->SetCachedAttrMapping(*m);
    if (!now) return Fail(now.error());
    EXPECT_EQ(now->size(), 1u);
    return Ok();
  };
  const auto second = w.FetchAndWait(Source::kLdap, FetchWorld::Query("auto", "t-gone"));
  EXPECT_EQ(second.Error, "");
  EXPECT_EQ(second.Total, kUsers - 700);
  EXPECT_EQ(second.Success, kUsers - 700) << w.Failures();
  EXPECT_TRUE(w.logger->Has("[importData] needDelIDs: 700"));
  auto rows = w.Rows(Source::kLdap);
  EXPECT_EQ(rows.size(), static_cast<size_t>(kUsers - 400));
  for (int i = 0; i < kUsers; ++i) {
    const auto it = rows.find(third(i));
    if (i < 300) {
      ASSERT_NE(it, rows.end()) << i;
      EXPECT_EQ(it->second.Status, po::kImportUserPending) << i;
      EXPECT_EQ(it->second.Action, po::kActionDeactivate) << i;
    } else if (i < 700) {
      EXPECT_EQ(it, rows.end()) << i;
    } else {
      ASSERT_NE(it, rows.end()) << i;
      EXPECT_NE(it->second.Action, po::kActionDeactivate) << i;
    }
  }

  // A directory that goes away while it is counted ends the fetch with a
  // coded error and leaves every row as it was.
  gated->before_page = nullptr;
  gated->before_count = [&] {
    slapd.Kill();
    return Ok();
  };
  const auto dead = w.FetchAndWait(Source::kLdap, FetchWorld::Query("auto", "t-dead"));
  EXPECT_TRUE(dead.Finished);
  EXPECT_NE(dead.ErrorCode, "");
  EXPECT_EQ(w.cfg->GetString(cfgs::kLdapLastImportFailErrCode).value(), dead.ErrorCode);
  // The failed fetch is a run of its own in the import history.
  auto record = dao::NewImportRecordDao(w.db)->Get(Context::Background(), "t-dead");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->Status, po::kImportRecordFailed);
  EXPECT_EQ((*record)->ErrorMsg, dead.ErrorCode);
  EXPECT_EQ((*record)->Trigger, "auto");
  EXPECT_EQ((*record)->NewUserNum, 0);
  auto after = w.Rows(Source::kLdap);
  ASSERT_EQ(after.size(), rows.size());
  for (const auto& [id, row] : rows) {
    EXPECT_EQ(after.at(id).Status, row.Status);
    EXPECT_EQ(after.at(id).Action, row.Action);
  }
}

TEST(FetchTask, CutDatabaseConnectionsMarkNobodyGone) {
  // Two pages: the connections are cut before the second.
  constexpr int kUsers = 1500;
  FetchWorld w(&::tavix::testing::SharedSeededSlapd(kUsers));
  auto gated = GateDirectory(w);
  w.Build();
  w.SetOptions(Source::kLdap, nullptr);
  ASSERT_EQ(w.FetchAndWait(Source::kLdap, FetchWorld::Query()).Success, kUsers) << w.Failures();
  gated->before_page = [&](int64_t page) {
    if (page == 1) CutConnections(w.schema.name);
    return Ok();
  };
  const auto m = w.FetchAndWait(Source::kLdap, FetchWorld::Query("auto", "t-cut"));
  EXPECT_TRUE(m.Finished);
  if (!m.Error.empty()) {
    EXPECT_NE(m.ErrorCode, "");
  }
  auto rows = w.Rows(Source::kLdap);
  EXPECT_EQ(rows.size(), static_cast<size_t>(kUsers));
  for (const auto& [id, row] : rows) EXPECT_NE(row.Action, po::kActionDeactivate) << id;
}

// The planner's statistics are renewed once 1000 rows were written, on a
// thread of their own: a slow renewal holds no page, and the task ends only
// once the renewals did. A fetch that writes nothing renews nothing.
TEST(FetchTask, ASlowStatisticsRenewalHoldsNoPage) {
  FetchWorld w(&::tavix::testing::SharedSlapd());
  auto source = std::make_shared<CursorSource>();
  source->cursor = false;
  source->count = 5000;
  for (int p = 0; p < 5; ++p) source->pages.push_back({NumberedIds(fmt::format("p{}-", p), 1000), ""});
  std::atomic<int64_t> asked{0};  // the last page asked for
  auto gated = std::make_shared<GatedSource>([source]() -> ImportDataSource& { return *source; });
  gated->before_page = [&](int64_t page) {
    asked = page;
    return Ok();
  };
  w.sources[Source::kLdap] = gated;
  w.Build();
  w.SetOptions(Source::kLdap, [](po::ImportOptions& o) { o.ProfileMaster = 0; });
  std::atomic<int> renewals{0};
  std::atomic<bool> read_on{false};
  w.store->on_analyze = [&] {
    if (renewals++ > 0) return;
    // The first renewal lasts until the last page was asked for (10 s at the most).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (asked < 4 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    read_on = asked >= 4;
  };

  const auto m = w.FetchAndWait(Source::kLdap, FetchWorld::Query());
  EXPECT_TRUE(read_on);
  EXPECT_GE(renewals, 2);  // during the pages, and once after them
  EXPECT_EQ(m.ErrorCode, "") << m.Error;
  EXPECT_EQ(m.Success, 5000);
  EXPECT_EQ(w.Rows(Source::kLdap).size(), 5000u);

  // The same users read again write no row, and renew nothing.
  renewals = 0;
  const auto again = w.FetchAndWait(Source::kLdap, FetchWorld::Query());
  EXPECT_EQ(again.ErrorCode, "") << again.Error;
  EXPECT_EQ(again.Success, 5000);
  EXPECT_EQ(renewals, 0);
}

TEST(FetchTask, PagesCursorSourcesUntilTheirTokenEnds) {
  struct Case {
    const char* name;
    int64_t count;
    std::vector<CursorSource::Page> pages;
    size_t want_rows;  // the source's users staged (the gone row aside)
    int64_t want_reads;
    bool want_error;
    int64_t want_failed = 0;  // entries failed for an identifier read before
  };
  const Case cases[] = {
      {"600 users counted 500",
       500,
       {{NumberedIds("a", 500), "t1"}, {NumberedIds("a", 100, 500), ""}},
       600,
       2,
       false},
      {"a repeated id is staged once, its second entry failed",
       4,
       {{V{"u0", "u1", "u2"}, "t1"}, {V{"u2", "u3"}, ""}},
       4,
       2,
       false,
       1},
      {"an empty first token stops", 1000, {{V{"u0", "u1"}, ""}, {V{"u2"}, ""}}, 2, 1, false},
      {"a repeated token fails",
       4,
       {{V{"u0"}, "t1"}, {V{"u1"}, "t1"}, {V{"u2"}, "t1"}},
       2,
       2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchWorld w(&::tavix::testing::SharedSlapd());
    auto cloud = std::make_shared<CursorSource>();
    cloud->count = c.count;
    cloud->pages = c.pages;
    cloud->dn_per_page = true;
    w.sources[Source::kGsuite] = cloud;
    w.Build();
    w.SetOptions(Source::kGsuite, [](po::ImportOptions& o) { o.ProfileMaster = 0; });
    w.Put(Source::kGsuite, "old-1", po::kImportUserPending);

    const auto m = w.FetchAndWait(Source::kGsuite, FetchWorld::Query());
    EXPECT_EQ(cloud->reads, c.want_reads);
    auto rows = w.Rows(Source::kGsuite);
    EXPECT_EQ(rows.size() - rows.count("old-1"), c.want_rows);
    for (const auto& [id, row] : rows) {
      if (id != "old-1") {
        EXPECT_EQ(row.Type, "rule_import") << id;
      }
    }
    if (c.want_error) {
      EXPECT_EQ(m.ErrorCode, errs::kCodeError);
      EXPECT_NE(m.Error.find("repeated the page token"), std::string::npos) << m.Error;
      EXPECT_EQ(rows.count("old-1"), 1u);  // nobody treated as gone
    } else {
      EXPECT_EQ(m.Error, "");
      // The total grows with the users handled, so progress never passes it.
      const int64_t handled =
          std::max<int64_t>(c.count, static_cast<int64_t>(c.want_rows) + c.want_failed);
      EXPECT_EQ(m.Total, handled);
      EXPECT_EQ(m.Progress, handled);
      // The twin fails, and so does a shortfall against the count.
      EXPECT_EQ(m.Success, static_cast<int64_t>(c.want_rows));
      EXPECT_EQ(m.Failed, handled - static_cast<int64_t>(c.want_rows));
      EXPECT_EQ(rows.count("old-1"), 0u);
    }
    if (c.want_failed > 0) {
      // The twin's failure names the identifier and both entries.
      EXPECT_TRUE(w.logger->Has(
          "Record err: the unique identifier u2 of uid=u2,page=1 is already that of uid=u2,page=0"))
          << w.Failures();
    }
    auto stamped = w.cfg->GetInt64(cfgs::kCloudDirectoryLastImportedAt);
    ASSERT_TRUE(stamped && *stamped);
    EXPECT_EQ(**stamped,
              std::chrono::duration_cast<std::chrono::seconds>(w.clock->Now().time_since_epoch())
                  .count());
  }
}

TEST(FetchTask, CloudSourceWithoutProfileMasterDropsOnlyUnappliedRowsInChunks) {
  FetchWorld w(&::tavix::testing::SharedSlapd());
  auto cloud = std::make_shared<CursorSource>();  // counts 0: every row is gone
  w.sources[Source::kEntraID] = cloud;
  w.Build();
  w.SetOptions(Source::kEntraID, [](po::ImportOptions& o) { o.ProfileMaster = 0; });
  w.PutMany(Source::kEntraID, NumberedIds("applied-", 1250), po::kImportUserApplied);
  w.PutMany(Source::kEntraID, NumberedIds("pending-", 1250), po::kImportUserPending);
  // A row of another source under a gone id stays.
  w.Put(Source::kLdap, "pending-7", po::kImportUserPending);

  const auto m = w.FetchAndWait(Source::kEntraID, FetchWorld::Query());
  EXPECT_EQ(m.Error, "");
  EXPECT_EQ(cloud->reads, 0);
  EXPECT_EQ(w.store->QueriedChunks(), (std::vector<size_t>{1000, 1000, 500}));
  auto rows = w.Rows(Source::kEntraID);
  EXPECT_EQ(rows.size(), 1250u);
  for (const auto& [id, row] : rows) {
    EXPECT_TRUE(id.starts_with("applied-")) << id;
    EXPECT_EQ(row.Status, po::kImportUserApplied) << id;
    EXPECT_EQ(row.Action, po::kActionNew) << id;
  }
  EXPECT_EQ(w.Rows(Source::kLdap).count("pending-7"), 1u);
}

TEST(FetchTask, ProgressCountsWhatTheNextConfirmDoes) {
  // Two applied users fetched again unchanged, one still pending as new, one
  // new, and one new to the staging but on the platform already (a merge).
  FetchWorld w(&::tavix::testing::SharedSlapd());
  auto cloud = std::make_shared<CursorSource>();
  cloud->cursor = false;
  cloud->count = 5;
  cloud->pages = {{V{"applied-0", "applied-1", "pending-0", "fresh-0", "known-0"}, ""}};
  w.sources[Source::kEntraID] = cloud;
  w.Build();
  w.SetOptions(Source::kEntraID, [](po::ImportOptions& o) { o.ProfileMaster = 0; });
  w.PutMany(Source::kEntraID, NumberedIds("applied-", 2), po::kImportUserApplied);
  w.Put(Source::kEntraID, "pending-0", po::kImportUserPending);
  w.platform.AddUser({{"unique_id", "p1"},
                      {"email", "known-0@cloud.test"},
                      {"user_email", "known-0@cloud.test"},
                      {"first_name", "First"},
                      {"last_name", "known-0"},
                      {"status", "ACTIVE"}});

  const auto m = w.FetchAndWait(Source::kEntraID, FetchWorld::Query());
  EXPECT_EQ(m.Error, "");
  EXPECT_EQ(m.Success, 5) << w.Failures();
  EXPECT_EQ(m.New, 2);
  EXPECT_EQ(m.Update, 0);
  EXPECT_EQ(w.Rows(Source::kEntraID).at("known-0").Action, po::kActionMerge);

  // Once all are applied, a fetch of the unchanged source counts nobody new.
  std::vector<std::string> ids;
  for (const auto& [id, row] : w.Rows(Source::kEntraID)) ids.push_back(row.UniqueID);
  ASSERT_TRUE(w.store->UpdateStatusByIDs(w.ctx, ids, po::kImportUserApplied));
  const auto again = w.FetchAndWait(Source::kEntraID, FetchWorld::Query());
  EXPECT_EQ(again.Success, 5) << w.Failures();
  EXPECT_EQ(again.New, 0);
  EXPECT_EQ(again.Update, 0);
}

TEST(FetchTask, FailuresEndTheFetchAndMarkNobodyGone) {
  struct Case {
    const char* name;
    std::function<void(CursorSource&, FetchWorld&)> arrange;
    std::string want_code;
    std::string want_error;
    V want_present;  // staged third-party ids that must stay as they were
  };
  const Case cases[] = {
      {"a failing page keeps the pages before it",
       [](CursorSource& s, FetchWorld&) {
         s.count = 2500;
         s.pages = {{NumberedIds("a", 1000), ""}};
         s.page_error = "page 1 failed";
       },
       std::string(errs::kCodeError), "page 1 failed", NumberedIds("a", 1000)},
      {"a coded count error gives its code and reason",
       [](CursorSource& s, FetchWorld&) { s.count = -1; },
       "CODE_DIRECTORY_SERVER_DOWN",
       "count failed",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchWorld w(&::tavix::testing::SharedSlapd());
    auto source = std::make_shared<CursorSource>();
    source->cursor = false;
    c.arrange(*source, w);
    std::shared_ptr<ImportDataSource> used = source;
    if (source->count < 0) {
      auto gated =
          std::make_shared<GatedSource>([source]() -> ImportDataSource& { return *source; });
      gated->before_count = [] {
        return Status(Fail(errs::NewErrorByMsg("CODE_DIRECTORY_SERVER_DOWN", "count failed")));
      };
      used = gated;
    }
    w.sources[Source::kAd] = used;
    w.Build();
    w.SetOptions(Source::kAd, nullptr);
    w.Put(Source::kAd, "old-applied", po::kImportUserApplied);
    w.Put(Source::kAd, "old-pending", po::kImportUserPending);

    const auto m = w.FetchAndWait(Source::kAd, FetchWorld::Query("auto", "t-f"));
    EXPECT_TRUE(m.Finished);
    EXPECT_EQ(m.ErrorCode, c.want_code);
    EXPECT_EQ(m.Error, c.want_error);
    EXPECT_EQ(Setting(*w.cfg, cfgs::kLdapLastImportFailMsg), c.want_error);
    EXPECT_EQ(Setting(*w.cfg, cfgs::kLdapLastImportFailErrCode), c.want_code);
    EXPECT_EQ(w.Lock(Source::kAd), "");
    auto rows = w.Rows(Source::kAd);
    EXPECT_EQ(rows.size(), c.want_present.size() + 2);
    for (const auto& id : c.want_present) EXPECT_EQ(rows.count(id), 1u) << id;
    EXPECT_EQ(rows.at("old-applied").Action, po::kActionNew);
    EXPECT_EQ(rows.count("old-pending"), 1u);
  }
}

TEST(FetchTask, AThrownJobLeavesItsAppliedRowUnmarked) {
  FetchWorld w(&::tavix::testing::SharedSlapd());
  auto source = std::make_shared<CursorSource>();
  source->cursor = false;
  source->count = 2;
  source->pages = {{V{"x", "y"}, ""}};
  w.sources[Source::kAd] = source;
  w.Build();
  w.SetOptions(Source::kAd, nullptr);
  w.Put(Source::kAd, "x", po::kImportUserApplied);
  w.store->ThrowFor("x");

  const auto m = w.FetchAndWait(Source::kAd, FetchWorld::Query());
  EXPECT_EQ(m.Failed, 1);
  EXPECT_EQ(m.Success, 1);
  EXPECT_EQ(m.Error, "");
  auto rows = w.Rows(Source::kAd);
  ASSERT_EQ(rows.count("x"), 1u);
  EXPECT_EQ(rows.at("x").Status, po::kImportUserApplied);
  EXPECT_EQ(rows.at("x").Action, po::kActionNew);
  EXPECT_EQ(rows.count("y"), 1u);
}

// A world whose manual fetches hand over to the engine's own confirm, the
// mass-deactivation safeguard off.
void ConfirmForReal(FetchWorld& w, Source source) {
  w.real_confirm = true;
  w.Build();
  w.SetOptions(source, nullptr);
  ASSERT_TRUE(w.cfg->SetInt64(cfgs::kLdapSafeguardStatus, 0));
}

// A manual fetch and its confirm: the fetch's progress and the confirm's
// record.
struct Confirmed {
  models::ImportTaskMeta meta;
  po::ImportRecord record;
};
Confirmed FetchAndConfirm(FetchWorld& w, Source source) {
  Confirmed out;
  out.meta = w.FetchAndWait(source, FetchWorld::Query("manual"));
  auto record = dao::NewImportRecordDao(w.db)->Get(w.ctx, out.meta.TaskID);
  if (!record || !*record) throw std::runtime_error("no import record " + out.meta.TaskID);
  out.record = **record;
  return out;
}

size_t LinesWith(const ::tavix::testing::CaptureLogger& log, std::string_view text) {
  size_t n = 0;
  for (const auto& line : log.Lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

void UseUserId(FetchWorld& w, const std::string& attribute) {
  auto s = w.directory->UpdateLdapAttrMapping(
      w.ctx, {{"user", "ldap.user.id", attribute, "string", true, true}});
  ASSERT_TRUE(s) << s.error().Text();
}

// Every directory user (by e-mail, with the id it must be staged under) is
// active on the platform and bound to exactly one live staged row: applied,
// under that id. Answers the platform ids by e-mail.
std::map<std::string, std::string> ExpectOneBoundRowEach(
    FetchWorld& w, Source source, const std::map<std::string, std::string>& id_by_mail) {
  std::map<std::string, std::vector<po::ImportUser>> rows_of;  // platform user -> rows
  for (auto& [third, row] : w.Rows(source)) rows_of[row.MatchWorkerID].push_back(row);
  std::map<std::string, std::string> out;
  for (const auto& [mail, id] : id_by_mail) {
    auto user = w.platform.UserByEmail(mail);
    if (!user) {
      ADD_FAILURE() << "no platform user " << mail;
      continue;
    }
    const std::string uid = user->value("unique_id", "");
    out[mail] = uid;
    EXPECT_EQ(user->value("status", ""), "ACTIVE") << mail;
    const auto& rows = rows_of[uid];
    EXPECT_EQ(rows.size(), 1u) << mail;
    if (rows.empty()) continue;
    EXPECT_EQ(rows[0].ThirdPartyID, id) << mail;
    EXPECT_EQ(rows[0].Status, po::kImportUserApplied) << mail;
  }
  return out;
}

TEST(FetchTask, AChangedIdentifierAttributeReKeysTheStagedUsers) {
  constexpr int kUsers = 12;
  SlapdServer slapd({::tavix::testing::MakeSeedLdif({.users = kUsers}).first, ""});
  FetchWorld w(&slapd);
  ConfirmForReal(w, Source::kLdap);
  const auto first = FetchAndConfirm(w, Source::kLdap);
  ASSERT_EQ(first.record.NewUserNum, kUsers) << w.Failures();
  std::map<std::string, std::string> uuid_by_mail, uid_by_mail;
  for (auto& [third, row] : w.Rows(Source::kLdap)) uuid_by_mail[row.Email.String()] = third;
  for (int i = 0; i < kUsers; ++i) {
    uid_by_mail[::tavix::testing::SeedUserMail(i)] = ::tavix::testing::SeedUserUid(i);
  }
  const auto platform_ids = ExpectOneBoundRowEach(w, Source::kLdap, uuid_by_mail);

  // The identifier becomes uid while user 0 leaves the directory: he alone
  // is gone.
  const std::string gone_mail = ::tavix::testing::SeedUserMail(0);
  auto del = ::tavix::testing::RunCommand({"ldapdelete", "-x", "-H", slapd.Url(), "-D",
                                           SlapdServer::kAdminDn, "-w", SlapdServer::kAdminPassword,
                                           ::tavix::testing::SeedUserDn(0)});
  ASSERT_EQ(del.exit_code, 0) << del.output;
  uuid_by_mail.erase(gone_mail);
  uid_by_mail.erase(gone_mail);
  UseUserId(w, "uid");
  EXPECT_TRUE(w.logger->Has("user identifier attribute entryUUID replaced by uid"));
  const auto to_uid = FetchAndConfirm(w, Source::kLdap);
  EXPECT_EQ(to_uid.meta.Failed, 0) << w.Failures();
  EXPECT_EQ(to_uid.record.NewUserNum, 0);
  EXPECT_EQ(to_uid.record.MergeUserNum, 0);
  EXPECT_EQ(to_uid.record.DeactivateUserNum, 1);
  EXPECT_EQ(LinesWith(*w.logger, "[importData] reKeyIDs: 11"), 1u);
  EXPECT_EQ(w.platform.UserByEmail(gone_mail)->value("status", ""), "DEACTIVATED");
  EXPECT_EQ(ExpectOneBoundRowEach(w, Source::kLdap, uid_by_mail).size(), kUsers - 1u);

  // And back: the rows keep their unique ids and platform users throughout.
  std::map<std::string, std::string> unique_by_mail;
  for (auto& [third, row] : w.Rows(Source::kLdap))
    unique_by_mail[row.Email.String()] = row.UniqueID;
  UseUserId(w, "entryUUID");
  const auto back = FetchAndConfirm(w, Source::kLdap);
  EXPECT_EQ(back.meta.Failed, 0) << w.Failures();
  EXPECT_EQ(back.record.NewUserNum, 0);
  EXPECT_EQ(back.record.DeactivateUserNum, 0);
  EXPECT_EQ(LinesWith(*w.logger, "[importData] reKeyIDs: 11"), 2u);
  for (const auto& [mail, uid] : ExpectOneBoundRowEach(w, Source::kLdap, uuid_by_mail)) {
    EXPECT_EQ(uid, platform_ids.at(mail)) << mail;
  }
  for (auto& [third, row] : w.Rows(Source::kLdap)) {
    EXPECT_EQ(row.UniqueID, unique_by_mail.at(row.Email.String())) << third;
  }

  // A source already doubled by an earlier change: the old rows marked for
  // deactivation, new rows under uid waiting to merge the same users. One
  // fetch mends it.
  UseUserId(w, "uid");
  std::vector<po::ImportUser> doubled;
  V marked;
  for (auto& [third, row] : w.Rows(Source::kLdap)) {
    const std::string mail = row.Email.String();
    if (mail == gone_mail) continue;
    marked.push_back(row.UniqueID);
    po::ImportUser n = row;
    n.UniqueID = "doubled-" + third;
    n.ThirdPartyID = uid_by_mail.at(mail);
    n.Status = po::kImportUserPending;
    n.MatchStatus = po::kMatchExact;
    n.Action = po::kActionMerge;
    doubled.push_back(std::move(n));
  }
  ASSERT_TRUE(w.store->UpdateActionByIDs(w.ctx, marked, po::kActionDeactivate));
  for (const Status& s : w.store->InsertPage(doubled)) ASSERT_TRUE(s) << s.error().Text();
  const auto mended = FetchAndConfirm(w, Source::kLdap);
  EXPECT_EQ(mended.meta.Failed, 0) << w.Failures();
  EXPECT_EQ(mended.record.NewUserNum, 0);
  EXPECT_EQ(mended.record.DeactivateUserNum, 0);
  EXPECT_EQ(LinesWith(*w.logger, "[importData] reKeyIDs: 11"), 3u);
  ExpectOneBoundRowEach(w, Source::kLdap, uid_by_mail);
  for (auto& [third, row] : w.Rows(Source::kLdap)) {
    EXPECT_EQ(row.UniqueID.rfind("doubled-", 0), std::string::npos) << third;
  }
}

TEST(FetchTask, AnAmbiguousTakeOverFailsTheUserAndKeepsBothRows) {
  // Two rows of unknown ids share user 0's DN: neither is his, and neither
  // is gone on a guess.
  FetchWorld w(&::tavix::testing::SharedSeededSlapd(3));
  w.Build();
  w.SetOptions(Source::kLdap, nullptr);
  // The ids came from an attribute the entries lack: a row is the user's
  // by its DN and e-mail.
  ASSERT_TRUE(directory::StorePreviousUserId(
      *w.cfg, model::FieldAttribute{"ldap.user.id", "carLicense", "string"}));
  const std::string attribute =
      nlohmann::json{{"dn", ::tavix::testing::SeedUserDn(0)}, {"status", 0}}.dump();
  for (const char* id : {"old-a", "old-b"}) {
    po::ImportUser row =
        FetchWorld::OldRow(Source::kLdap, id, po::kImportUserApplied, po::kActionNew);
    row.Attribute = db::CipherText(attribute);
    row.Email = db::CipherText(::tavix::testing::SeedUserMail(0));
    row.MatchWorkerID = std::string("worker-") + id;
    row.MatchStatus = po::kMatchBound;
    ASSERT_TRUE(w.store->Insert(row));
  }
  const auto m = w.FetchAndWait(Source::kLdap, FetchWorld::Query());
  EXPECT_EQ(m.Success, 2);
  EXPECT_EQ(m.Failed, 1);
  EXPECT_TRUE(w.logger->Has("ambiguous match: old-a and old-b")) << w.Failures();
  EXPECT_TRUE(w.logger->Has("[importData] reKeyIDs: 0"));
  auto rows = w.Rows(Source::kLdap);
  EXPECT_EQ(rows.size(), 4u);
  for (const char* id : {"old-a", "old-b"}) {
    ASSERT_EQ(rows.count(id), 1u) << id;
    EXPECT_EQ(rows.at(id).Status, po::kImportUserApplied) << id;
    EXPECT_EQ(rows.at(id).Action, po::kActionNew) << id;
  }
}

// A small Active Directory of the scripted responder: users with binary
// objectGUIDs and escaped commas in their DNs.
constexpr const char* kAdRoot = "DC=corp,DC=example";
constexpr const char* kAdStaff = "OU=Staff,DC=corp,DC=example";
std::string AdGuid(int i) {
  std::string raw(16, '\0');
  raw[0] = static_cast<char>(i);
  for (size_t b = 1; b < 16; ++b) raw[b] = static_cast<char>(0xa0 + b);
  return raw;
}
std::string AdAccount(int i) { return fmt::format("jdoe{:02d}", i); }
::tavix::testing::ResponderScript SmallAd(int users) {
  ::tavix::testing::ResponderScript s;
  s.directory.push_back({kAdRoot, {{"objectClass", {"top", "domain", "domainDNS"}}}});
  s.directory.push_back(
      {kAdStaff, {{"objectClass", {"top", "organizationalUnit"}}, {"objectGUID", {AdGuid(200)}}}});
  for (int i = 0; i < users; ++i) {
    s.directory.push_back({fmt::format("CN=Doe\\, Jo {:02d},{}", i, kAdStaff),
                           {{"objectClass", {"top", "person", "organizationalPerson", "user"}},
                            {"objectGUID", {AdGuid(i)}},
                            {"sAMAccountName", {AdAccount(i)}},
                            {"mail", {AdAccount(i) + "@corp.example"}},
                            {"givenName", {"Jo"}},
                            {"sn", {fmt::format("Doe {:02d}", i)}},
                            {"userAccountControl", {"512"}}}});
  }
  return s;
}

// The world's directory is the responder's Active Directory, with every
// unit connected; its manual fetches confirm.
void UseAd(FetchWorld& w, const ::tavix::testing::LdapResponder& ad) {
  auto base = ::tavix::testing::SlapdBase(ad.host(), ad.port(), kAdRoot, "AD");
  base.LdapImpl = "ad";
  base.BindDn = "CN=svc-tavix,CN=Users,DC=corp,DC=example";
  auto mapping = ::tavix::testing::ConnectAllMapping(base, FetchWorld::kStatic, *w.logger);
  ASSERT_TRUE(::tavix::testing::StoreDirectory(*w.cfg, base, &mapping));
  ::tavix::testing::UseCached(*w.directory, std::move(mapping));
  ASSERT_TRUE(w.cfg->SetBool(cfgs::kLdapIsActivated, true));
  ConfirmForReal(w, Source::kAd);
}

TEST(FetchTask, AChangedIdentifierOfActiveDirectoryReKeysBothWays) {
  constexpr int kUsers = 6;
  ::tavix::testing::LdapResponder ad(SmallAd(kUsers));
  FetchWorld w(nullptr);
  UseAd(w, ad);

  std::map<std::string, std::string> guid_by_mail, account_by_mail;
  for (int i = 0; i < kUsers; ++i) {
    guid_by_mail[AdAccount(i) + "@corp.example"] = model::GuidText(AdGuid(i));
    account_by_mail[AdAccount(i) + "@corp.example"] = AdAccount(i);
  }
  const auto first = FetchAndConfirm(w, Source::kAd);
  ASSERT_EQ(first.record.NewUserNum, kUsers) << w.Failures();
  const auto platform_ids = ExpectOneBoundRowEach(w, Source::kAd, guid_by_mail);

  struct Change {
    const char* attribute;
    const std::map<std::string, std::string>& ids;
  };
  const Change changes[] = {{"sAMAccountName", account_by_mail}, {"objectGUID", guid_by_mail}};
  size_t round = 0;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.attribute);
    UseUserId(w, c.attribute);
    const auto next = FetchAndConfirm(w, Source::kAd);
    EXPECT_EQ(next.meta.Failed, 0) << w.Failures();
    EXPECT_EQ(next.record.NewUserNum, 0);
    EXPECT_EQ(next.record.MergeUserNum, 0);
    EXPECT_EQ(next.record.DeactivateUserNum, 0);
    EXPECT_EQ(LinesWith(*w.logger, "[importData] reKeyIDs: 6"), ++round);
    EXPECT_EQ(ExpectOneBoundRowEach(w, Source::kAd, c.ids), platform_ids);
  }
}

// Applies an LDIF change to the test's own slapd (`tool`: ldapadd or
// ldapmodify; the referral objects' control is on, so they are written as
// entries).
void ChangeDirectory(FetchWorld& w, SlapdServer& slapd, const char* tool, const std::string& ldif) {
  const std::string file = (w.dir / "change.ldif").string();
  { std::ofstream(file) << ldif; }
  auto run = ::tavix::testing::RunCommand({tool, "-x", "-M", "-H", slapd.Url(), "-D",
                                           SlapdServer::kAdminDn, "-w", SlapdServer::kAdminPassword,
                                           "-f", file});
  ASSERT_EQ(run.exit_code, 0) << run.output;
}

void DeleteEntry(SlapdServer& slapd, const std::string& dn) {
  auto del =
      ::tavix::testing::RunCommand({"ldapdelete", "-x", "-M", "-H", slapd.Url(), "-D",
                                    SlapdServer::kAdminDn, "-w", SlapdServer::kAdminPassword, dn});
  ASSERT_EQ(del.exit_code, 0) << del.output;
}

// The entry `dn` deleted and added anew with the LDIF lines `entry`.
void ReplaceEntry(FetchWorld& w, SlapdServer& slapd, const std::string& dn,
                  const std::string& entry) {
  DeleteEntry(slapd, dn);
  ChangeDirectory(w, slapd, "ldapadd", fmt::format("dn: {}\n{}", dn, entry));
}

std::string PlatformStatus(FetchWorld& w, const std::string& mail) {
  auto user = w.platform.UserByEmail(mail);
  return user ? user->value("status", "") : "none";
}

// Under an unchanged identifier a reused DN (the leaver's name coming back)
// belongs to someone new: the leaver goes, the new hire gets an account of
// his own.
TEST(FetchTask, ANewPersonAtALeaversDnIsANewUser) {
  constexpr int kUsers = 12;
  SlapdServer slapd({::tavix::testing::MakeSeedLdif({.users = kUsers}).first, ""});
  FetchWorld w(&slapd);
  ConfirmForReal(w, Source::kLdap);
  ASSERT_EQ(FetchAndConfirm(w, Source::kLdap).record.NewUserNum, kUsers) << w.Failures();

  ReplaceEntry(w, slapd, ::tavix::testing::SeedUserDn(10),
               fmt::format("objectClass: inetOrgPerson\nuid: {}\ncn: New Hire\nsn: Hire\n"
                           "givenName: New\nmail: new.hire@tavix.test\nemployeeNumber: 900\n",
                           ::tavix::testing::SeedUserUid(10)));
  const auto next = FetchAndConfirm(w, Source::kLdap);
  EXPECT_EQ(next.meta.Failed, 0) << w.Failures();
  EXPECT_EQ(next.record.NewUserNum, 1);
  EXPECT_EQ(next.record.MergeUserNum, 0);
  EXPECT_EQ(next.record.DeactivateUserNum, 1);
  EXPECT_TRUE(w.logger->Has("[importData] reKeyIDs: 0"));
  EXPECT_EQ(PlatformStatus(w, ::tavix::testing::SeedUserMail(10)), "DEACTIVATED");
  EXPECT_EQ(PlatformStatus(w, "new.hire@tavix.test"), "ACTIVE");
  for (int i = 0; i < kUsers; ++i) {
    if (i != 10) {
      EXPECT_EQ(PlatformStatus(w, ::tavix::testing::SeedUserMail(i)), "ACTIVE") << i;
    }
  }
}

// After a change of the identifier attribute, the users the directory
// returns but the staging refuses (here a second entry of one identifier)
// keep the rows of their old ids: they fail with their reasons, and nobody
// is deactivated.
TEST(FetchTask, AUserTheStagingRefusesKeepsItsOldRow) {
  constexpr int kUsers = 12;
  SlapdServer slapd({::tavix::testing::MakeSeedLdif({.users = kUsers}).first, ""});
  FetchWorld w(&slapd);
  ConfirmForReal(w, Source::kLdap);
  UseUserId(w, "employeeNumber");
  ASSERT_EQ(FetchAndConfirm(w, Source::kLdap).record.NewUserNum, kUsers) << w.Failures();

  // Four users come to share one address, which becomes the identifier.
  const int shared[] = {3, 5, 7, 9};
  std::string ldif;
  for (int i : shared) {
    ldif += fmt::format("dn: {}\nchangetype: modify\nreplace: mail\nmail: team@example.com\n\n",
                        ::tavix::testing::SeedUserDn(i));
  }
  ChangeDirectory(w, slapd, "ldapmodify", ldif);
  UseUserId(w, "mail");
  const auto next = FetchAndConfirm(w, Source::kLdap);
  EXPECT_EQ(next.meta.Failed, 3) << w.Failures();
  EXPECT_EQ(LinesWith(*w.logger, "the unique identifier team@example.com of uid="), 3u)
      << w.Failures();
  EXPECT_EQ(next.record.NewUserNum, 0);
  EXPECT_EQ(next.record.DeactivateUserNum, 0);
  EXPECT_TRUE(w.logger->Has("[importData] reKeyIDs: 9")) << w.Failures();
  EXPECT_TRUE(w.logger->Has("[importData] rows kept under the old identifier: 3"));
  for (int i = 0; i < kUsers; ++i) {
    auto mail = ::tavix::testing::SeedUserMail(i);
    if (w.platform.UserByEmail(mail)) {
      EXPECT_EQ(PlatformStatus(w, mail), "ACTIVE") << i;
    }
  }
  EXPECT_EQ(PlatformStatus(w, "team@example.com"), "ACTIVE");
  size_t staged = 0;
  for (auto& [third, row] : w.Rows(Source::kLdap)) {
    ++staged;
    EXPECT_NE(row.Action, po::kActionDeactivate) << third;
  }
  EXPECT_EQ(staged, static_cast<size_t>(kUsers));
  // The old ids wait for their users: the next fetch keeps them again.
  const auto again = FetchAndConfirm(w, Source::kLdap);
  EXPECT_EQ(again.meta.Failed, 3) << w.Failures();
  EXPECT_EQ(again.record.DeactivateUserNum, 0);
}

// A referral in the scope (here the entry of a user replaced by a referral
// object) is a part of the directory the answer does not show: it is
// logged, and the user stored under it stays.
TEST(FetchTask, AReferralKeepsTheUsersUnderIt) {
  constexpr int kUsers = 6;
  SlapdServer slapd({::tavix::testing::MakeSeedLdif({.users = kUsers}).first, ""});
  FetchWorld w(&slapd);
  ConfirmForReal(w, Source::kLdap);
  ASSERT_EQ(FetchAndConfirm(w, Source::kLdap).record.NewUserNum, kUsers) << w.Failures();

  const std::string dn = ::tavix::testing::SeedUserDn(4);
  ReplaceEntry(w, slapd, dn,
               fmt::format("objectClass: referral\nobjectClass: extensibleObject\nuid: {}\n"
                           "ref: ldap://elsewhere.tavix.test/{}\n",
                           ::tavix::testing::SeedUserUid(4), dn));
  const auto next = FetchAndConfirm(w, Source::kLdap);
  EXPECT_EQ(next.meta.Failed, 0) << w.Failures();
  EXPECT_EQ(next.record.DeactivateUserNum, 0);
  EXPECT_TRUE(w.logger->Has("[importData] referrals: 1"));
  EXPECT_TRUE(w.logger->Has("[importData] kept under referrals: 1"));
  for (const auto& line : w.logger->Lines()) {
    if (line.find("[importData] referral ") == std::string::npos) continue;
    EXPECT_EQ(line.find(dn), std::string::npos) << "the referral's DN is masked: " << line;
  }
  EXPECT_EQ(PlatformStatus(w, ::tavix::testing::SeedUserMail(4)), "ACTIVE");
  // Once the directory shows the part again without the user, he is gone.
  DeleteEntry(slapd, dn);
  const auto gone = FetchAndConfirm(w, Source::kLdap);
  EXPECT_EQ(gone.record.DeactivateUserNum, 1);
  EXPECT_EQ(PlatformStatus(w, ::tavix::testing::SeedUserMail(4)), "DEACTIVATED");
}

// A user whose new identifier PostgreSQL refuses (not valid UTF-8) fails
// with the database's reason and keeps the row of its old identifier.
TEST(FetchTask, AnActiveDirectoryUserTheStagingRefusesKeepsItsOldRow) {
  constexpr int kUsers = 6;
  auto script = SmallAd(kUsers);
  for (auto& [name, values] : script.directory[2 + 2].attributes) {
    if (name == "sAMAccountName")
      values = {
          "jdoe\xff\xfe"
          "02"};
  }
  ::tavix::testing::LdapResponder ad(script);
  FetchWorld w(nullptr);
  UseAd(w, ad);
  ASSERT_EQ(FetchAndConfirm(w, Source::kAd).record.NewUserNum, kUsers) << w.Failures();

  UseUserId(w, "sAMAccountName");
  const auto next = FetchAndConfirm(w, Source::kAd);
  EXPECT_EQ(next.meta.Failed, 1) << w.Failures();
  EXPECT_NE(w.Failures().find("invalid byte sequence"), std::string::npos) << w.Failures();
  EXPECT_EQ(next.record.NewUserNum, 0);
  EXPECT_EQ(next.record.DeactivateUserNum, 0);
  EXPECT_TRUE(w.logger->Has("[importData] reKeyIDs: 5"));
  for (int i = 0; i < kUsers; ++i) {
    EXPECT_EQ(PlatformStatus(w, AdAccount(i) + "@corp.example"), "ACTIVE") << i;
  }
  EXPECT_EQ(w.Rows(Source::kAd).count(model::GuidText(AdGuid(2))), 1u);
}

// The integration edit of the identifier attribute, which names users,
// groups and units alike; the other fields stay.
void EditIdentifier(FetchWorld& w, const std::string& attribute) {
  auto m = w.directory->GetLdapIntegrationConfig(w.ctx);
  ASSERT_TRUE(m) << m.error().Text();
  model::UpdateLdapIntegrationConfig form;
  form.GroupObjectClass = m->GroupObjectClass;
  form.GroupObjectFilter = m->GroupObjectFilter;
  form.GroupSearchBase = m->GroupSearchBaseDn;
  form.LdapImpl = m->LdapImpl;
  form.MemberAttribute = m->MemberAttr;
  form.UniqueIdentifierAttribute = attribute;
  form.UserObjectClass = m->UserObjectClass;
  form.UserObjectFilter = m->UserObjectFilter;
  form.UserSearchBase = m->UserSearchBaseDn;
  auto attribute_of = [&](const char* object, std::string_view title) {
    for (const auto& [key, field] : m->AttributeSchema->Find(object)->Attributes) {
      if (field.Title == title) return field.AttributeName;
    }
    return std::string();
  };
  form.UpdateTimeAttribute = attribute_of("user", "ldap.user.update_time");
  form.GroupNameAttribute = attribute_of("group", "ldap.group.name");
  auto next = w.directory->TransferIntegrationConfig(w.ctx, form);
  ASSERT_TRUE(next) << next.error().Text();
  auto s = w.directory->UpdateLdapIntegrationConfig(w.ctx, std::move(*next));
  ASSERT_TRUE(s) << s.error().Text();
}

// The small directory with a group of users 0 to 3 in its unit.
constexpr const char* kAdTeam = "CN=Team,OU=Staff,DC=corp,DC=example";
::tavix::testing::ResponderScript AdWithTeam() {
  auto s = SmallAd(6);
  std::vector<std::string> members;
  for (int i = 0; i < 4; ++i) members.push_back(s.directory[2 + i].dn);
  s.directory.push_back({kAdTeam,
                         {{"objectClass", {"top", "group"}},
                          {"objectGUID", {AdGuid(100)}},
                          {"sAMAccountName", {"team"}},
                          {"cn", {"Team"}},
                          {"member", members}}});
  return s;
}

// A connected group or unit is found again after each change of the
// identifier attribute, as the users are: every fetch still reads the
// scope, and nobody is created or deactivated.
TEST(FetchTask, TheImportScopeSurvivesAChangedIdentifier) {
  struct Case {
    const char* name;
    bool group;  // else the unit
    int64_t users;
  };
  for (const Case c : {Case{"a connected group", true, 4}, Case{"a connected unit", false, 6}}) {
    SCOPED_TRACE(c.name);
    ::tavix::testing::LdapResponder ad(AdWithTeam());
    FetchWorld w(nullptr);
    UseAd(w, ad);
    std::string unit_row;
    if (c.group) {
      ASSERT_TRUE(
          w.directory->UpdateAdImportScope(w.ctx, false, {}, {model::GuidText(AdGuid(100))}, {}));
    } else {
      auto units = w.directory_import->ListAdOus(w.ctx, true, define::LdapImplType("ad"), {});
      ASSERT_TRUE(units) << units.error().Text();
      for (const auto& ou : *units) {
        if (ou.DN == kAdStaff) unit_row = ou.UniqueID;
      }
      ASSERT_NE(unit_row, "");
      ASSERT_TRUE(w.directory->UpdateAdImportScope(w.ctx, false, {unit_row}, {}, {}));
    }
    const auto first = FetchAndConfirm(w, Source::kAd);
    ASSERT_EQ(first.record.NewUserNum, c.users) << w.Failures();
    for (const char* attribute : {"sAMAccountName", "objectGUID"}) {
      SCOPED_TRACE(attribute);
      EditIdentifier(w, attribute);
      if (!c.group) {
        // A refresh of the units keeps the connected one available.
        auto units = w.directory_import->ListAdOus(w.ctx, true, define::LdapImplType("ad"), {});
        ASSERT_TRUE(units) << units.error().Text();
      }
      const size_t read = LinesWith(*w.logger, fmt::format("FetchByPage users: {}", c.users));
      const auto next = w.FetchAndWait(Source::kAd, FetchWorld::Query("manual"));
      EXPECT_EQ(next.ErrorCode, "") << next.Error;
      EXPECT_EQ(next.Failed, 0) << w.Failures();
      EXPECT_EQ(LinesWith(*w.logger, fmt::format("FetchByPage users: {}", c.users)), read + 1);
      const auto rows = w.Rows(Source::kAd);
      EXPECT_EQ(rows.size(), static_cast<size_t>(c.users));
      for (const auto& [third, row] : rows) {
        EXPECT_EQ(row.Status, po::kImportUserApplied) << third;
        EXPECT_NE(row.Action, po::kActionDeactivate) << third;
      }
      for (int i = 0; i < c.users; ++i) {
        EXPECT_EQ(PlatformStatus(w, AdAccount(i) + "@corp.example"), "ACTIVE") << i;
      }
    }
    auto scope = w.directory->GetAdImportScope(w.ctx);
    ASSERT_TRUE(scope);
    if (!c.group) {
      EXPECT_NE(scope->OuIds, V{unit_row});
      continue;
    }
    EXPECT_EQ(scope->GroupIds, V{model::GuidText(AdGuid(100))});

    // The same directory answering the group's members in ranges whose
    // first one starts late: the fetch fails with the code, nobody gone.
    auto late = AdWithTeam();
    late.range_limit = 2;
    late.bad_range_from = 0;
    late.bad_range_name = "member;range=1-2";
    ::tavix::testing::LdapResponder moved(late);
    auto base = ::tavix::testing::SlapdBase(moved.host(), moved.port(), kAdRoot, "AD");
    base.LdapImpl = "ad";
    base.BindDn = "CN=svc-tavix,CN=Users,DC=corp,DC=example";
    ASSERT_TRUE(::tavix::testing::StoreDirectory(*w.cfg, base));
    w.directory->ClearCachedConfigBase();
    w.directory->closeConns();
    const auto refused = w.FetchAndWait(Source::kAd, FetchWorld::Query("manual"));
    EXPECT_EQ(refused.ErrorCode, "CODE_DIRECTORY_LDAP_RANGE_INCOMPLETE") << refused.Error;
    for (const auto& [third, row] : w.Rows(Source::kAd)) {
      EXPECT_NE(row.Action, po::kActionDeactivate) << third;
    }

    // A directory out of reach cannot name the scope anew: the edit is
    // refused and nothing of it is stored.
    base.Port = ::tavix::testing::FreeLoopbackPort();
    ASSERT_TRUE(::tavix::testing::StoreDirectory(*w.cfg, base));
    w.directory->ClearCachedConfigBase();
    w.directory->closeConns();
    auto m = w.directory->GetLdapIntegrationConfig(w.ctx);
    ASSERT_TRUE(m);
    const model::LdapIntegrationConfig before = *m;
    m->AttributeSchema->Find("group")->Attributes["id"].AttributeName = "sAMAccountName";
    m->AttributeSchema->Find("group")->Attributes["id"].Type = "string";
    EXPECT_FALSE(w.directory->UpdateLdapIntegrationConfig(w.ctx, *m));
    EXPECT_EQ(*w.directory->GetLdapIntegrationConfig(w.ctx), before);
    EXPECT_EQ(*directory::ReadPreviousUserId(*w.cfg), std::nullopt);
  }
}

TEST(FetchTask, RefusesBeforeStartingOrFailsTheCheckWithoutADirectory) {
  FetchWorld w(nullptr);
  w.Build();
  w.SetOptions(Source::kLdap, nullptr);
  w.SetOptions(Source::kCsv, nullptr);

  const auto m = w.FetchAndWait(Source::kLdap, FetchWorld::Query("auto", "t-nr"));
  EXPECT_TRUE(m.Finished);
  EXPECT_EQ(m.ErrorCode, "CODE_DIRECTORY_NOT_REGISTERED");
  EXPECT_EQ(m.Error, "");
  EXPECT_EQ(Setting(*w.cfg, cfgs::kLdapLastImportFailErrCode), "CODE_DIRECTORY_NOT_REGISTERED");
  EXPECT_EQ(Setting(*w.cfg, cfgs::kLdapLastImportFailMsg), "");
  EXPECT_EQ(w.Lock(Source::kLdap), "");

  auto csv = w.service->FetchUserBySource(w.ctx, Source::kCsv, FetchWorld::Query());
  ASSERT_FALSE(csv);
  EXPECT_EQ(csv.error().Text(), "unsupport source import");
  EXPECT_EQ(w.Lock(Source::kCsv), "");
}

}  // namespace
}  // namespace tavix::importer::testing
