// The start-up migration against the substitute platform over HTTP as the
// cloud-side service, PostgreSQL for the local settings and the staged rows,
// the real strategy manager, and doubles of the import, identity-provider and
// directory import services, all on the fake clock.
#include "app/wevlo/wevlo_update_middleware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "data/dao/import_user_dao.h"
#include "data/db/database_service.h"
#include "data/leveldb/postgres_level_db.h"
#include "data/po/schema_env.h"
#include "frame/cfgs/config_keys.h"
#include "support/capture_logger.h"
#include "support/fake_clock.h"
#include "support/fake_idp_service.h"
#include "support/fake_import_service.h"
#include "support/strategy_doubles.h"
#include "support/user_platform.h"

namespace tavix::app {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using std::chrono::seconds;
using ::tavix::testing::CaptureLogger;
using ::tavix::testing::FakeClock;
using ::tavix::testing::PlatformCall;
using ::tavix::testing::PlatformHook;
using ::tavix::testing::SubstituteUserPlatform;

// Polls (at most 10 s of real time) for what the migration's thread does.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// The settings on PostgreSQL, whose reads of one key can be made to fail.
class FlakyConfigs : public cfgs::LocalConfigs {
 public:
  explicit FlakyConfigs(std::shared_ptr<cfgs::LocalConfigs> real) : real_(std::move(real)) {}
  Result<std::optional<std::string>> Read(std::string_view key) override {
    {
      std::lock_guard l(mu);
      if (failing_key && *failing_key == key) return Fail("connection refused");
    }
    return real_->Read(key);
  }
  Status Set(std::string_view key, std::string_view text) override { return real_->Set(key, text); }
  Status DeleteConfig(std::string_view key) override { return real_->DeleteConfig(key); }
  bool Exits(std::string_view key) override { return real_->Exits(key); }
  Status DumpTo(std::ostream& w) override { return real_->DumpTo(w); }
  void FailReads(std::optional<std::string> key) {
    std::lock_guard l(mu);
    failing_key = std::move(key);
  }

 private:
  std::mutex mu;
  std::optional<std::string> failing_key;  // guarded by mu
  std::shared_ptr<cfgs::LocalConfigs> real_;
};

models::ScimGroup ScimGroup(std::string id, std::string group_id, std::string external_id) {
  models::ScimGroup g;
  g.ID = std::move(id);
  g.GroupID = std::move(group_id);
  g.ExternalID = std::move(external_id);
  g.DisplayName = g.ID;
  return g;
}

models::ScimUser ScimUser(std::string user_id, int64_t status) {
  models::ScimUser u;
  u.ID = "scim-" + user_id;
  u.UserID = std::move(user_id);
  u.Status = status;
  return u;
}

struct World {
  World() {
    po::testing::UseEncryption(false);
    cloud.ListenHttp();
    props->Set("vqs.api", cloud.HttpBaseUrl());
    auto real_cfg = cfgs::NewLocalConfigs(
        logger, leveldb::NewPostgresLevelDB(logger, db::ProvideOrmDB(*db), nullptr));
    cfg = std::make_shared<FlakyConfigs>(real_cfg);
    env = env::NewEnvManager(cfg, logger);
    manager = gateway::NewServiceStrategyManager(cfg, props, logger, env,
                                                 std::make_shared<gateway::testing::NoSettings>());
    manager->SetProviders(directory_groups, std::make_shared<gateway::testing::FakeShadow>());
    importer->pm_info =
        models::ProfileMasterInfo{.ID = "pm-1", .Name = "Microsoft Active Directory"};
    UseVqs(true);
  }
  ~World() { unit.reset(); }

  void UseVqs(bool on) {
    ASSERT_TRUE(cfg->SetBool(cfgs::kVqsEnable, on));
    env->InvalidateCache();
  }
  void UseDirectory(bool on) { ASSERT_TRUE(cfg->SetBool(cfgs::kLdapIsActivated, on)); }
  void RecordParts(const std::string& list) {
    ASSERT_TRUE(cfg->SetJsonText(cfgs::kWevloUpdateTypes, list));
  }
  std::string RecordedParts() { return cfg->GetJsonText(cfgs::kWevloUpdateTypes)->value_or(""); }

  // Builds the unit, runs it and lets the 10-second timer fire.
  void Start() {
    unit = NewWevloUpdateMiddleware(logger, cfg, import_users, env, manager, importer, idp,
                                    directory_groups, clock);
    auto st = unit->Run(Context::Background());
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    clock->AwaitWaiters(1);
    ASSERT_EQ(clock->UntilNextDeadline(), seconds(10));
    Fire(seconds(10));
  }
  // Moves the clock to the loop's wake-up and waits until it has woken.
  void Fire(clock::Duration d) {
    clock->Advance(d);
    ASSERT_TRUE(Eventually([&] {
      auto next = clock->UntilNextDeadline();
      return !next || *next > clock::Duration::zero();
    }));
  }
  // Waits until the attempt under way has failed and the loop waits again;
  // answers the wait.
  clock::Duration AwaitRetryWait() {
    std::optional<clock::Duration> next;
    EXPECT_TRUE(Eventually([&] {
      next = clock->UntilNextDeadline();
      return next && *next > clock::Duration::zero();
    })) << logger->All();
    return next.value_or(clock::Duration::zero());
  }
  // The next attempt, after the wait the loop is in.
  void NextAttempt() { Fire(AwaitRetryWait()); }
  // Lets the attempt under way end and ends the loop, as the process stop does.
  void Finish() { unit.reset(); }

  std::vector<PlatformCall> CallsOf(const std::string& method) const {
    std::vector<PlatformCall> out;
    for (auto& c : cloud.Calls()) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }
  // The unit's own lines, each as "<level> <text>".
  std::vector<std::string> UnitLines() const {
    constexpr std::string_view kName = "Default-wevlo_update_middleware: ";
    std::vector<std::string> out;
    for (const auto& e : logger->Entries()) {
      auto at = e.message.find(kName);
      if (at == std::string::npos) continue;
      out.push_back(std::string(log::LevelText(e.level)) + " " +
                    e.message.substr(at + kName.size()));
    }
    return out;
  }
  size_t Count(std::string_view text) const {
    auto lines = UnitLines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  po::testing::SchemaDb schema = po::testing::NewSchemaDb("wevlo");
  std::shared_ptr<db::DatabaseService> db{std::move(schema.service)};
  SubstituteUserPlatform cloud;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<props::AppPropsImpl> props = std::make_shared<props::AppPropsImpl>();
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  std::shared_ptr<FlakyConfigs> cfg;
  std::shared_ptr<env::EnvManager> env;
  std::shared_ptr<gateway::ServiceStrategyManager> manager;
  std::shared_ptr<dao::ImportUserDao> import_users = dao::NewImportUserDao(db);
  std::shared_ptr<gateway::testing::FakeDirectoryImport> directory_groups =
      std::make_shared<gateway::testing::FakeDirectoryImport>();
  std::shared_ptr<::tavix::testing::FakeImportService> importer =
      std::make_shared<::tavix::testing::FakeImportService>();
  std::shared_ptr<idp::testing::FakeIdpService> idp =
      std::make_shared<idp::testing::FakeIdpService>();
  std::shared_ptr<WevloUpdateMiddleware> unit;
};

TEST(WevloUpdate, OnTheLocalPlatformNothingIsScheduled) {
  World w;
  w.UseVqs(false);
  w.unit = NewWevloUpdateMiddleware(w.logger, w.cfg, w.import_users, w.env, w.manager, w.importer,
                                    w.idp, w.directory_groups, w.clock);
  ASSERT_TRUE(w.unit->Run(Context::Background()).has_value());
  EXPECT_EQ(w.clock->Waiters(), 0);
  EXPECT_EQ(w.UnitLines(), (std::vector<std::string>{"info wevlo update middleware started",
                                                     "info vqs is not enabled, skip full sync"}))
      << w.logger->All();
  ASSERT_TRUE(w.unit->Shutdown(Context::Background()).has_value());
  EXPECT_TRUE(w.logger->Has("wevlo update middleware stopped"));
  w.Finish();
  EXPECT_EQ(w.cloud.CallCount(), 0u);
}

TEST(WevloUpdate, AFailingEnvironmentCheckFailsTheStart) {
  World w;
  w.cfg->FailReads(std::string(cfgs::kVqsEnable.Text()));
  w.env->InvalidateCache();
  w.unit = NewWevloUpdateMiddleware(w.logger, w.cfg, w.import_users, w.env, w.manager, w.importer,
                                    w.idp, w.directory_groups, w.clock);
  auto st = w.unit->Run(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("connection refused"), std::string::npos);
  EXPECT_EQ(w.Count("warning check vqs enabled failed: "), 1u) << w.logger->All();
  EXPECT_EQ(w.clock->Waiters(), 0);
}

TEST(WevloUpdate, WithBothPartsRecordedTheAttemptOnlySkips) {
  World w;
  w.RecordParts(R"(["group","user"])");
  w.Start();
  w.Finish();
  EXPECT_EQ(w.Count("group and user have both updated, skip wevlo update"), 1u) << w.logger->All();
  EXPECT_EQ(w.cloud.CallCount(), 0u);
  EXPECT_EQ(w.idp->groups_calls + w.idp->users_calls, 0);
  EXPECT_TRUE(w.importer->pm_info_asked.empty());
  EXPECT_EQ(w.RecordedParts(), R"(["group","user"])");
}

// SCIM source: each SCIM group's platform group gets its external id, or the
// SCIM id when it has none; the count then compares every platform group
// with an external id against every SCIM group.
TEST(WevloUpdate, ScimGroupsGiveTheirPlatformGroupsAnExternalId) {
  World w;
  struct Case {
    std::string platform_id;
    std::optional<std::string> platform_external;  // nothing: no such platform group
    models::ScimGroup scim;
    std::optional<std::string> want;  // the platform group's external id afterwards
    bool written;
  };
  const std::vector<Case> cases = {
      {"pg-1", "", ScimGroup("scim-1", "pg-1", ""), "scim-1", true},
      {"pg-2", "ext-2", ScimGroup("scim-2", "pg-2", "ext-2"), "ext-2", false},
      {"pg-3", "stale", ScimGroup("scim-3", "pg-3", "ext-3"), "ext-3", true},
      {"pg-4", "", ScimGroup("scim-4", "pg-4", "ext-4"), "ext-4", true},
      {"pg-gone", std::nullopt, ScimGroup("scim-5", "pg-gone", "ext-5"), std::nullopt, false},
      {"", std::nullopt, ScimGroup("scim-6", "", ""), std::nullopt, false},
  };
  for (const auto& c : cases) {
    if (c.platform_external) {
      w.cloud.AddGroup({{"unique_id", c.platform_id},
                        {"name", c.platform_id},
                        {"external_id", *c.platform_external}});
    }
    w.idp->scim_groups.push_back(c.scim);
  }
  // Two platform groups with an external id of another origin make the
  // counts meet.
  w.cloud.AddGroup({{"unique_id", "pg-x"}, {"name", "x"}, {"external_id", "other-x"}});
  w.cloud.AddGroup({{"unique_id", "pg-y"}, {"name", "y"}, {"external_id", "other-y"}});
  w.Start();
  w.Finish();

  std::vector<std::string> written;
  for (const auto& call : w.CallsOf("userGroup_updateUserGroup")) {
    written.push_back(json::parse(call.params).at(0).value("unique_id", ""));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scim.ID);
    if (c.want) {
      EXPECT_EQ(w.cloud.Group(c.platform_id)->value("external_id", ""), *c.want);
    }
    EXPECT_EQ(std::count(written.begin(), written.end(), c.platform_id), c.written ? 1 : 0);
  }
  EXPECT_EQ(w.CallsOf("userGroup_getUserGroup").size(), 5u);
  EXPECT_EQ(w.idp->groups_calls, 2);
  EXPECT_EQ(w.Count("update group external id success"), 1u) << w.logger->All();
  EXPECT_EQ(w.RecordedParts(), R"(["group","user"])");
}

// Directory source: the strategy mirrors the rules' groups, then the platform
// must show as many groups with an external id as the rules name.
TEST(WevloUpdate, DirectoryGroupsAreMirroredAndCountedUntilThePlatformShowsThemAll) {
  World w;
  w.UseDirectory(true);
  w.RecordParts(R"(["user"])");
  w.directory_groups->groups = {{"d-1", "Eng", "", {}}, {"d-2", "Ops", "", {}}};
  w.cloud.AddGroup({{"unique_id", "pg-eng"}, {"name", "Eng"}, {"external_id", ""}});
  // The platform acknowledges the update of the matched group but keeps
  // nothing of it.
  w.cloud.AddHook("userGroup_updateGroups",
                  PlatformHook{.kind = PlatformHook::Kind::kResult, .result = "null", .times = 1});
  w.Start();
  w.AwaitRetryWait();
  EXPECT_EQ(w.Count("group length mismatch, vqsGroupsLength: 1, importGroupLength: 2"), 1u)
      << w.logger->All();
  EXPECT_EQ(w.Count("run wevlo update failed: exist groups external id not set in vqs"), 1u);
  EXPECT_EQ(w.RecordedParts(), R"(["user"])");

  // The next attempt runs the group part again and succeeds.
  w.NextAttempt();
  w.Finish();
  EXPECT_EQ(w.cloud.Group("pg-eng")->value("external_id", ""), "d-1");
  EXPECT_EQ(w.CallsOf("userGroup_updateGroups").size(), 2u);
  EXPECT_EQ(w.directory_groups->queries.size(), 4u);  // the strategy's and the count's, twice
  EXPECT_EQ(w.RecordedParts(), R"(["user","group"])");
  EXPECT_TRUE(w.importer->pm_info_asked.empty());
}

TEST(WevloUpdate, NoDirectoryGroupsIsDoneAtOnce) {
  World w;
  w.UseDirectory(true);
  w.RecordParts(R"(["user"])");
  w.Start();
  w.Finish();
  EXPECT_EQ(w.Count("no ldap groups found, skip group external id update"), 1u);
  EXPECT_EQ(w.CallsOf("userGroup_getAllUserGroup").size(), 1u);  // the strategy's own
  EXPECT_EQ(w.RecordedParts(), R"(["user","group"])");
}

std::vector<std::vector<std::string>> ProfileMasterBatches(const World& w) {
  std::vector<std::vector<std::string>> out;
  for (const auto& call : w.CallsOf("user_updateUsersProfileMaster")) {
    json p = json::parse(call.params).at(0);
    EXPECT_EQ(p.value("pm_id", ""), "pm-1");
    EXPECT_EQ(p.value("pm_name", ""), "Microsoft Active Directory");
    EXPECT_FALSE(p.value("clear_all", true));
    out.push_back(p.at("user_ids").get<std::vector<std::string>>());
  }
  return out;
}

// Directory source: the staged rows pending or applied name the platform
// users; the active ones are attached in batches of 200.
TEST(WevloUpdate, ActiveImportedUsersGetTheProfileMasterInBatches) {
  World w;
  w.UseDirectory(true);
  w.RecordParts(R"(["group"])");
  std::vector<po::ImportUser> rows;
  auto stage = [&](std::string worker, po::ImportUserStatus status) {
    po::ImportUser row;
    row.UniqueID = "row-" + std::to_string(rows.size());
    row.Source = rows.size() % 2 ? define::ImportUserSource::kLdap : define::ImportUserSource::kAd;
    row.ThirdPartyID = row.UniqueID;
    row.Status = status;
    row.MatchWorkerID = std::move(worker);
    rows.push_back(std::move(row));
  };
  std::vector<std::string> active;
  for (int i = 0; i < 450; ++i) {
    std::string id = "w" + std::to_string(i);
    w.cloud.AddUser({{"unique_id", id}, {"status", "ACTIVE"}});
    stage(id, i % 3 ? po::kImportUserApplied : po::kImportUserPending);
    active.push_back(id);
  }
  stage("", po::kImportUserPending);    // a new user: not on the platform yet
  stage("w7", po::kImportUserApplied);  // the same platform user again
  w.cloud.AddUser({{"unique_id", "w-off"}, {"status", "DEACTIVATED"}});
  stage("w-off", po::kImportUserApplied);
  w.cloud.AddUser({{"unique_id", "w-ignored"}, {"status", "ACTIVE"}});
  stage("w-ignored", po::kImportUserIgnored);
  for (const auto& st : w.import_users->InsertPage(rows)) ASSERT_TRUE(st.has_value());

  w.Start();
  w.Finish();
  auto listed = w.CallsOf("user_listUserByIDs");
  ASSERT_EQ(listed.size(), 1u);
  auto asked = json::parse(listed[0].params).at(0).get<std::vector<std::string>>();
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> want_asked = active;
  want_asked.push_back("w-off");
  std::sort(want_asked.begin(), want_asked.end());
  EXPECT_EQ(asked, want_asked);

  auto batches = ProfileMasterBatches(w);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 200u);
  EXPECT_EQ(batches[1].size(), 200u);
  EXPECT_EQ(batches[2].size(), 50u);
  std::vector<std::string> sent;
  for (const auto& b : batches) sent.insert(sent.end(), b.begin(), b.end());
  std::sort(sent.begin(), sent.end());
  std::sort(active.begin(), active.end());
  EXPECT_EQ(sent, active);
  EXPECT_EQ(w.cloud.User("w0")->value("pm_id", ""), "pm-1");
  EXPECT_EQ(w.cloud.User("w-off")->value("pm_id", ""), "");
  EXPECT_EQ(w.RecordedParts(), R"(["group","user"])");
}

TEST(WevloUpdate, ActiveScimUsersGetTheProfileMaster) {
  World w;
  w.RecordParts(R"(["group"])");
  w.idp->scim_users = {ScimUser("u-1", 1), ScimUser("u-2", 2), ScimUser("u-3", 1), ScimUser("", 1)};
  for (const char* id : {"u-1", "u-2", "u-3"}) w.cloud.AddUser({{"unique_id", id}});
  w.Start();
  w.Finish();
  EXPECT_EQ(ProfileMasterBatches(w), (std::vector<std::vector<std::string>>{{"u-1", "u-3"}}));
  EXPECT_TRUE(w.CallsOf("user_listUserByIDs").empty());
  EXPECT_EQ(w.RecordedParts(), R"(["group","user"])");
}

// A part that succeeded is recorded even when the other fails, and never runs
// again; a setting that cannot be read stops the attempt before anything runs
// or is written.
TEST(WevloUpdate, RecordedPartsAreNeverRepeated) {
  World w;
  w.idp->groups_error = "scim store down";
  w.idp->scim_users = {ScimUser("u-1", 1)};
  w.cloud.AddUser({{"unique_id", "u-1"}});
  w.Start();
  w.AwaitRetryWait();
  EXPECT_EQ(w.RecordedParts(), R"(["user"])");
  EXPECT_EQ(w.Count("warning get scim groups failed: scim store down"), 1u);
  EXPECT_EQ(w.Count("update user pm id success"), 1u);
  EXPECT_EQ(w.Count("run wevlo update failed: scim store down"), 1u) << w.logger->All();

  // The record cannot be read: nothing runs and the record stays.
  w.cfg->FailReads(std::string(cfgs::kWevloUpdateTypes.Text()));
  w.NextAttempt();
  w.AwaitRetryWait();
  EXPECT_EQ(w.Count("run wevlo update failed: connection refused"), 1u) << w.logger->All();
  EXPECT_EQ(w.idp->groups_calls, 1);
  w.cfg->FailReads(std::nullopt);
  EXPECT_EQ(w.RecordedParts(), R"(["user"])");

  // Without SCIM groups the group part is done at once; the user part is not
  // repeated.
  {
    std::lock_guard l(w.idp->mu);
    w.idp->groups_error.reset();
  }
  w.NextAttempt();
  w.Finish();
  EXPECT_EQ(w.Count("no scim groups found, skip group external id update"), 1u);
  EXPECT_EQ(w.RecordedParts(), R"(["user","group"])");
  EXPECT_EQ(w.importer->pm_info_asked.size(), 1u);
  EXPECT_EQ(w.idp->users_calls, 1);
  EXPECT_EQ(w.CallsOf("user_updateUsersProfileMaster").size(), 1u);
}

// Both parts failing: the attempt's error lists both.
TEST(WevloUpdate, TwoFailuresAreKeptTogether) {
  World w;
  w.idp->groups_error = "scim store down";
  w.importer->pm_info.reset();
  w.Start();
  w.AwaitRetryWait();
  EXPECT_EQ(w.Count("run wevlo update failed: Multiple Errors: scim store down,no profile master"),
            1u)
      << w.logger->All();
  EXPECT_EQ(w.RecordedParts(), "");
}

TEST(WevloUpdate, BackOffWaitsGrowToFiveMinutesAndSixtyFailuresEndTheLoop) {
  World w;
  w.RecordParts(R"(["user"])");
  w.idp->groups_error = "scim store down";
  w.Start();
  for (int attempt = 1; attempt < 60; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto base = seconds(std::min(int64_t{1} << std::min(attempt, 9), int64_t{300}));
    auto wait = w.AwaitRetryWait();
    EXPECT_GE(wait, base);
    EXPECT_LE(wait, base + seconds(9));
    w.Fire(wait);
  }
  ASSERT_TRUE(Eventually([&] { return w.idp->groups_calls == 60 && w.clock->Waiters() == 0; }));
  w.clock->Advance(std::chrono::hours(24));
  w.Finish();
  EXPECT_EQ(w.idp->groups_calls, 60);
  EXPECT_EQ(w.Count("run wevlo update failed: "), 60u);
}

TEST(WevloUpdate, AProcessStopDuringAWaitEndsTheLoopWithoutAnotherAttempt) {
  World w;
  w.RecordParts(R"(["user"])");
  w.idp->groups_error = "scim store down";
  w.Start();
  for (int attempt = 1; attempt < 9; ++attempt) w.NextAttempt();
  EXPECT_GE(w.AwaitRetryWait(), seconds(300));
  w.Finish();
  EXPECT_EQ(w.idp->groups_calls, 9);
  EXPECT_EQ(w.Count("run wevlo update failed: "), 9u);
}

}  // namespace
}  // namespace tavix::app
