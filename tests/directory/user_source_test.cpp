// The directory user data source: the cache, the pages, the rules and the
// task snapshots, against a real slapd of 1,500 users, the stores on
// PostgreSQL and the substitute user platform (local and cloud-side).
#include <gtest/gtest.h>

#include <set>

#include "data/dao/ad_ou_dao.h"
#include "data/dao/import_rule_dao.h"
#include "data/po/schema_env.h"
#include "directory/directory_import_service.h"
#include "directory/directory_import_service_impl.h"
#include "directory/kind_defaults.h"
#include "frame/cfgs/config_keys.h"
#include "gateway/strategy/strategy_doubles.h"
#include "lib/errors/errs.h"
#include "support/build_paths.h"
#include "support/capture_logger.h"
#include "support/engine_stack.h"
#include "support/fake_clock.h"
#include "support/fake_local_configs.h"
#include "support/ldap_seed.h"
#include "support/recording_dialer.h"
#include "support/slapd_harness.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::directory {
namespace TAVIX_TEST_UNIT {

using tavix::testing::CaptureLogger;
using tavix::testing::RecordingDialer;
using tavix::testing::SlapdServer;
using V = std::vector<std::string>;

// Asks the import service for counts, whole lists and pages, and checks them together with the
// number of searches that reached the directory. Reads without a task share one cached list, so a
// count and its pages cost one search. Reads with a task ID follow a read of their own, which page
// 0 starts and whose pages must be taken in order. The suite shares one slapd, while platforms,
// settings, database schema and service are new for each test. Build, UseScope and UseVqs change
// the service, the mapping or the platform in the middle of a test.
constexpr int kUsers = 1500;
// A group holds 1500 / 3 = 500 users, the number that the rule and the cloud-side group tests
// expect.
constexpr int kGroups = 3;
const std::string kStatic = std::string(TAVIX_SOURCE_DIR) + "/static";

// An empty task reads through the shared cache; a task ID makes it a read that belongs to that
// task.
model::ImportDataSourceQuery Query(std::string task = "", std::string type = "full_import") {
  model::ImportDataSourceQuery q;
  q.Source = define::ImportUserSource::kLdap;
  q.ImportType = std::move(type);
  q.TaskID = std::move(task);
  return q;
}
// Page numbers start at 0 here. The default size cuts the 1,500 users into 1,000 and 500.
model::NextPager Page(int64_t num, int64_t size = 1000) {
  model::NextPager p;
  p.PageNum = num;
  p.PageSize = size;
  return p;
}

class UserSourceTest : public ::testing::Test {
 protected:
  // The tests read this server and change just the mapping and the settings around it, so one
  // instance can serve them all.
  static void SetUpTestSuite() {
    auto ldif = tavix::testing::MakeSeedLdif({kUsers, kGroups, 0});
    slapd_ = new SlapdServer({ldif.first, ldif.second});
  }
  static void TearDownTestSuite() { delete slapd_; }

  void SetUp() override {
    tavix::testing::ServePlatform(local_, *props_, socket_);
    tavix::testing::ServeCloud(cloud_, *props_);
    // Wraps the real dialer, so searches and binds still reach slapd and can be counted
    // afterwards.
    dialer_ = std::make_shared<RecordingDialer>(NewDialer(logger_));
    stack_ = tavix::testing::BuildStack({.cfg = cfg_,
                                         .props = props_,
                                         .logger = logger_,
                                         .env = env_,
                                         .db = db_,
                                         .dialer = dialer_,
                                         .static_path = kStatic,
                                         .wired_directory = false});
    ous_ = stack_.ous;
    rules_ = stack_.rules;
    directory_ = stack_.directory;
    Build();
    ASSERT_TRUE(cfg_->SetBool(cfgs::kLdapIsActivated, true));
    // No edit leaves the whole directory connected, so a test that sets no scope sees all 1,500
    // users.
    UseScope({});
    auto g = svc_->FetchGroup(ctx_, {});
    ASSERT_TRUE(g) << g.error().Text();
    // Group IDs come from the directory, so tests look them up by name instead of fixing them.
    for (const auto& group : *g) group_id_[group.Name] = group.ID;
    // Drops the searches made by the set-up, so Fetches starts at zero for the test itself.
    dialer_->ClearSearches();
  }
  // Replaces the service and with it the cached user list and the running task reads; stores and
  // settings stay. The fake clock lets a test pass the idle limit without waiting.
  void Build() {
    DirectoryImportServiceOptions options;
    options.clock = clock_;
    svc_ = stack_.DirectoryImport(options);
  }
  // Builds the mapping anew on each call, so edits do not add up and UseScope({}) undoes an
  // earlier narrowing. The running service is kept, along with what it has cached.
  void UseScope(const std::function<void(model::LdapIntegrationConfig&)>& edit) {
    auto b = tavix::testing::SlapdBase(slapd_->host(), slapd_->port());
    ASSERT_TRUE(tavix::testing::StoreDirectory(*cfg_, b));
    tavix::testing::UseCached(*directory_,
                              tavix::testing::ConnectAllMapping(b, kStatic, *logger_, edit));
  }
  void UseVqs(bool on) {
    ASSERT_TRUE(cfg_->SetBool(cfgs::kVqsEnable, on));
    // The environment caches its settings, so without this the service could go on in the former
    // mode.
    env_->InvalidateCache();
  }
  // User reads of the directory so far.
  size_t Fetches() {
    // Counts by the exact user filter, which leaves group searches out. Reads with another user
    // filter are not counted either.
    size_t n = 0;
    for (const auto& s : dialer_->Searches("ListByPaging"))
      n += s.filter == "(objectClass=inetOrgPerson)";
    return n;
  }
  // The star unwraps the store's result; the optional inside is empty as long as no time has been
  // stored.
  std::optional<int64_t> LastImported() { return *cfg_->GetInt64(cfgs::kLdapLastImportedAt); }
  // Works on its own pager, so the next page token is lost; tests that check tokens call
  // FetchByPage themselves.
  Result<std::vector<model::ImportUserDTO>> PageOf(const model::ImportDataSourceQuery& q,
                                                   int64_t num, int64_t size = 1000) {
    auto pager = Page(num, size);
    return svc_->FetchByPage(ctx_, q, pager);
  }

  static SlapdServer* slapd_;
  // Members are initialised in the order of declaration, and later ones use earlier ones: db_
  // takes the service out of schema_, socket_ needs dir_, and env_ needs cfg_ and logger_. Keep
  // that order when adding members.
  po::testing::SchemaDb schema_ = po::testing::NewSchemaDb("dirsource");
  std::shared_ptr<db::DatabaseService> db_{std::move(schema_.service)};
  tavix::testing::TempDir dir_{"dirsource"};
  std::string socket_ = (dir_ / "qrv.sock").string();
  tavix::testing::SubstituteUserPlatform local_;
  tavix::testing::SubstituteUserPlatform cloud_;
  std::shared_ptr<tavix::testing::FakeClock> clock_ = std::make_shared<tavix::testing::FakeClock>();
  std::shared_ptr<tavix::testing::FakeLocalConfigs> cfg_ =
      std::make_shared<tavix::testing::FakeLocalConfigs>();
  std::shared_ptr<props::AppPropsImpl> props_ = std::make_shared<props::AppPropsImpl>();
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<env::EnvManager> env_ = env::NewEnvManager(cfg_, logger_);
  tavix::testing::EngineStack stack_;
  std::shared_ptr<dao::AdOuDao> ous_;
  std::shared_ptr<dao::ImportRuleDao> rules_;
  std::shared_ptr<RecordingDialer> dialer_;
  std::shared_ptr<DirectoryService> directory_;
  std::unique_ptr<DirectoryImportService> svc_;
  std::map<std::string, std::string> group_id_;
  Context ctx_ = Context::Background();
};
SlapdServer* UserSourceTest::slapd_ = nullptr;

TEST_F(UserSourceTest, CountThenPagesReadTheDirectoryOnce) {
  auto n = svc_->Count(ctx_, Query());
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, kUsers);
  EXPECT_TRUE(LastImported().has_value());
  std::vector<size_t> sizes;
  // Page 2 starts at 2,000, past the end, and comes back empty without an error. A task's read
  // fails there instead.
  for (int64_t p : {0, 1, 2}) {
    auto pager = Page(p);
    auto page = svc_->FetchByPage(ctx_, Query(), pager);
    ASSERT_TRUE(page) << page.error().Text();
    sizes.push_back(page->size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 500, 0}));
  EXPECT_EQ(Fetches(), 1u);

  // A fresh service: the first page fetches, the next one does not.
  Build();
  dialer_->ClearSearches();
  ASSERT_TRUE(PageOf(Query(), 0));
  ASSERT_TRUE(PageOf(Query(), 1));
  EXPECT_EQ(Fetches(), 1u);
}

TEST(CutSourcePage, OffsetsAndSizesOfEveryKind) {
  std::vector<model::ImportUserDTO> users(5);
  for (int i = 0; i < 5; ++i) users[i].ID = std::to_string(i);
  // Each case is page number, page size, expected ids and whether the page is the last. Page 2 of
  // size 2 starts at 4 and holds just "4"; page -1 starts at 5 - 2 = 3; page -4 would start at 5 -
  // 8 = -3 and is moved to 0.
  const std::tuple<int64_t, int64_t, V, bool> cases[] = {
      {0, 2, {"0", "1"}, false},
      {2, 2, {"4"}, true},
      {3, 2, {}, true},
      {-1, 2, {"3", "4"}, true},                 // counts back from the end
      {-4, 2, {"0", "1"}, false},                // back beyond the start: from 0
      {0, -1, {"0", "1", "2", "3", "4"}, true},  // a negative size takes the rest
      {INT64_MAX, INT64_MAX, {}, true},          // a product beyond 64 bits
      {INT64_MIN, 2, {"0", "1"}, false},
      {0, 0, {}, false},
  };
  for (const auto& [num, size, want, last] : cases) {
    auto page = CutSourcePage(users, num, size);
    V ids;
    for (const auto& u : page.users) ids.push_back(u.ID);
    EXPECT_EQ(ids, want) << num << " " << size;
    EXPECT_EQ(page.last, last) << num << " " << size;
  }
  EXPECT_TRUE(CutSourcePage({}, 0, 10).users.empty());
}

TEST_F(UserSourceTest, IncludeAndExcludeIds) {
  auto all = svc_->Fetch(ctx_, Query());
  ASSERT_TRUE(all) << all.error().Text();
  auto q = Query();
  q.IncludeIDs = V{(*all)[0].ID, (*all)[7].ID, (*all)[9].ID};
  // The user at index 7 is both included and excluded, and exclusion wins: 3 - 1 = 2 are left.
  // Index 20 was not included, so excluding it changes nothing yet.
  q.ExcludeIDs = V{(*all)[7].ID, (*all)[20].ID};
  auto n = svc_->Count(ctx_, q);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  auto page = PageOf(q, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].ID, (*all)[0].ID);
  EXPECT_EQ((*page)[1].ID, (*all)[9].ID);
  // No include list means everybody, so now both exclusions count: 1500 - 2 = 1498.
  q.IncludeIDs.reset();
  auto without = svc_->Count(ctx_, q);
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, kUsers - 2);
}

TEST_F(UserSourceTest, RuleImportsNeedRulesAndTheirGroups) {
  // The error for missing rules has to be the same on the local and the cloud-side platform.
  for (bool vqs : {false, true}) {
    UseVqs(vqs);
    auto r = svc_->Count(ctx_, Query("", "rule_import"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::IsCode(r.error(), kCodeEmptyImportRule)) << vqs << r.error().Text();
  }
  UseVqs(false);
  // The rule below points to this platform group, so the group has to exist first.
  local_.AddGroup({{"unique_id", "p1"}, {"name", "Sales"}});
  model::ImportRule rule;
  rule.ThirdPartGroupID = group_id_.at("group-01");
  rule.QRVGroupID = "p1";
  ASSERT_TRUE(rules_->SaveRules(ctx_, "LDAP", {rule}));
  auto by_rule = svc_->Fetch(ctx_, Query("", "rule_import"));
  ASSERT_TRUE(by_rule) << by_rule.error().Text();
  EXPECT_EQ(by_rule->size(), static_cast<size_t>(kUsers / kGroups));
  // The users get the platform group named in the rule, not the directory group they were found
  // by.
  for (const auto& u : *by_rule) EXPECT_EQ(u.QrvGroupsIds, V{"p1"}) << u.ID;

  // The rule's group is outside the scope's groups: the listing leaves the
  // rule out, so there is no rule to import by.
  UseScope([](auto& m) {
    // The group list narrows the scope just when not everything is connected, so the flag has to
    // be cleared with it.
    m.ConnectAllOus = false;
    m.ConnectGroupIds = V{"nothing-of-this"};
  });
  auto outside = svc_->Count(ctx_, Query("", "rule_import"));
  ASSERT_FALSE(outside);
  EXPECT_TRUE(errs::IsCode(outside.error(), kCodeEmptyImportRule)) << outside.error().Text();
}

TEST_F(UserSourceTest, NoUserEntriesChangeNothing) {
  // Fills the cache with the full list that the last check expects to find again.
  ASSERT_TRUE(svc_->Count(ctx_, Query()));
  // An arbitrary mark in place of the real time, so that any later write of the import time shows.
  ASSERT_TRUE(cfg_->SetInt64(cfgs::kLdapLastImportedAt, 7));
  UseScope([](auto& m) { m.UserObjectFilter = "(uid=nobody)"; });
  auto r = svc_->Count(ctx_, Query());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::IsCode(r.error(), kCodeEntriesEmpty));
  EXPECT_EQ(LastImported(), 7);
  // A size of -1 takes the whole list. It is served from the cache although the scope in use now
  // matches nobody.
  auto cached = PageOf(Query(), 0, -1);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->size(), static_cast<size_t>(kUsers));  // the old list stays
}

TEST_F(UserSourceTest, CloudSideGroupsByExternalIdWithoutRules) {
  UseVqs(true);
  cloud_.AddGroup(
      {{"unique_id", "cloud-1"}, {"name", "Eng"}, {"external_id", group_id_.at("group-02")}});
  auto users = svc_->Fetch(ctx_, Query());
  ASSERT_TRUE(users) << users.error().Text();
  size_t with_group = 0;
  for (const auto& u : *users) {
    // The cloud group's external_id equals the directory ID of "group-02", so its members are
    // matched without a saved rule.
    if (u.QrvGroupsIds == V{"cloud-1"}) ++with_group;
  }
  EXPECT_EQ(with_group, static_cast<size_t>(kUsers / kGroups));
}

TEST_F(UserSourceTest, AdministratorsSearchPages) {
  // Users whose uid, mail or surname holds "149": 0149, 1149, 1490..1499.
  const int64_t matches = 12;
  model::ListAdUsersParams p;
  p.Query = "149";
  // This listing counts pages from 1: page 2 of size 10 holds the last two of the twelve matches.
  p.Num = 2;
  p.Size = 10;
  auto second = svc_->ListAdUsersByPage(ctx_, p);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->items.size(), 2u);
  EXPECT_EQ(second->page, (model::PageResult{2, 2, matches}));
  p.Num = 3;
  auto third = svc_->ListAdUsersByPage(ctx_, p);
  ASSERT_TRUE(third);
  // A page past the end is empty, not an error, and still reports the full total.
  EXPECT_TRUE(third->items.empty());
  EXPECT_EQ(third->page.Total, matches);
}

TEST_F(UserSourceTest, TaskPagesAreReadFromTheDirectoryAPageAtATime) {
  auto n = svc_->Count(ctx_, Query("task-1"));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, kUsers);
  EXPECT_TRUE(LastImported().has_value());
  EXPECT_EQ(Fetches(), 1u);
  // Page 0 starts the task's read; a later page first has nothing to follow.
  auto early = PageOf(Query("task-1"), 1);
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().Text().find("never started"), std::string::npos) << early.error().Text();

  // Taken before the pages, so the difference below counts the binds of the task's read alone.
  const int dials = dialer_->binds.load();
  std::vector<size_t> sizes;
  V tokens;
  std::set<std::string> ids;
  // Two pages are expected; the bound of five keeps a token that does not run out from looping on.
  for (int64_t p = 0; p < 5; ++p) {
    auto pager = Page(p);
    auto page = svc_->FetchByPage(ctx_, Query("task-1"), pager);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(pager.NextType, "cursor");
    sizes.push_back(page->size());
    tokens.push_back(pager.NextPageToken);
    for (const auto& u : *page) ids.insert(u.ID);
    if (pager.NextPageToken.empty()) break;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 500}));
  // After page 0 the token names the next page, "1"; after the last page it is empty.
  EXPECT_EQ(tokens, (V{"1", ""}));
  // The set drops repeats, so 1,500 entries mean that no user came twice or was left out.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kUsers));
  // One search for the count and one for the pages: the task's pages do not reuse the list the
  // count read.
  EXPECT_EQ(Fetches(), 2u);
  // Over a connection of its own, closed once the read ended.
  EXPECT_EQ(dialer_->binds.load() - dials, 1);
  {
    std::lock_guard lock(dialer_->mu);
    ASSERT_FALSE(dialer_->made.empty());
    EXPECT_FALSE(dialer_->made.back()->Ping());
  }
  auto past = PageOf(Query("task-1"), 2);
  ASSERT_FALSE(past);
  // The task kept nothing for others: a read without a task reads anew.
  dialer_->ClearSearches();
  auto shared = PageOf(Query(), 0);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->size(), 1000u);
  EXPECT_EQ(Fetches(), 1u);
}

TEST_F(UserSourceTest, TaskPagesFollowTheDirectoryInOrder) {
  const auto all = svc_->Fetch(ctx_, Query());
  ASSERT_TRUE(all);
  // The scope narrows between the count and the pages: the pages say what
  // the directory holds now, and end with it.
  auto n = svc_->Count(ctx_, Query("task-1"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kUsers);
  auto narrow = [&](model::LdapIntegrationConfig& m) {
    m.ConnectAllOus = false;
    m.ConnectUserIds = V{(*all)[0].ID};
  };
  // Comes after the count on purpose, so a page served from the counted list would show 1,000
  // users here, not one.
  UseScope(narrow);
  auto pager = Page(0);
  auto page = svc_->FetchByPage(ctx_, Query("task-1"), pager);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].ID, (*all)[0].ID);
  EXPECT_EQ(pager.NextPageToken, "");

  // A page out of order ends the task's read.
  UseScope({});
  ASSERT_TRUE(svc_->Count(ctx_, Query("task-2")));
  ASSERT_TRUE(PageOf(Query("task-2"), 0));
  // After page 0 the read stands at page 1, and the error names that position.
  auto skipped = PageOf(Query("task-2"), 2);
  ASSERT_FALSE(skipped);
  EXPECT_NE(skipped.error().Text().find("at page 1"), std::string::npos) << skipped.error().Text();
  // Page 1 would have been next, but the skip has already ended the read, so it fails as well.
  EXPECT_FALSE(PageOf(Query("task-2"), 1));

  // An idle read goes after 600 s; page 0 starts it again.
  ASSERT_TRUE(PageOf(Query("task-3"), 0));
  // One second past the limit of 600, so the read has expired when page 1 is asked for.
  clock_->Advance(std::chrono::seconds(601));
  EXPECT_FALSE(PageOf(Query("task-3"), 1));
  auto again = PageOf(Query("task-3"), 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1000u);
  // A failed count reads nothing further: its error is the count's.
  UseScope([](auto& m) { m.UserObjectFilter = "(uid=nobody)"; });
  auto none = svc_->Count(ctx_, Query("task-4"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(errs::IsCode(none.error(), kCodeEntriesEmpty));
  auto empty_read = PageOf(Query("task-4"), 0);
  ASSERT_FALSE(empty_read);
  EXPECT_TRUE(errs::IsCode(empty_read.error(), kCodeEntriesEmpty)) << empty_read.error().Text();
}

}  // namespace
}  // namespace tavix::directory
