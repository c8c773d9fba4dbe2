// The unit and group listings and the import rules of the directory import
// service, against a real slapd, the stores on PostgreSQL and the substitute
// user platform.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "data/dao/ad_ou_dao.h"
#include "data/dao/import_rule_dao.h"
#include "data/po/schema_env.h"
#include "directory/directory_import_service.h"
#include "directory/directory_import_service_impl.h"
#include "directory/kind_defaults.h"
#include "directory/list_page.h"
#include "frame/cfgs/config_keys.h"
#include "frame/metadata/request_context.h"
#include "gateway/strategy/strategy_doubles.h"
#include "lib/errors/errs.h"
#include "support/build_paths.h"
#include "support/capture_logger.h"
#include "support/engine_stack.h"
#include "support/fake_local_configs.h"
#include "support/ldap_responder.h"
#include "support/recording_dialer.h"
#include "support/slapd_harness.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::directory {
namespace TAVIX_TEST_UNIT {

using tavix::testing::CaptureLogger;
using tavix::testing::LdapResponder;
using tavix::testing::RecordingDialer;
using tavix::testing::ResponderScript;
using tavix::testing::SlapdServer;
using V = std::vector<std::string>;

const std::string kStatic = std::string(TAVIX_SOURCE_DIR) + "/static";
// Sales lies below Users, while Groups and eng sit beside it. A search from ou=Users therefore
// finds exactly two of the four units, which several tests rely on.
const std::string kUsersOu = "ou=Users,dc=tavix,dc=test";
const std::string kSalesOu = "ou=Sales,ou=Users,dc=tavix,dc=test";
const std::string kGroupsOu = "ou=Groups,dc=tavix,dc=test";
const std::string kEngOu = "ou=eng,dc=tavix,dc=test";
const std::string kAnn = "uid=ann,ou=Sales,ou=Users,dc=tavix,dc=test";

// Builds the LDIF with each parent ahead of its children, since an entry can only be added below
// an existing one. The order of the units also matters to PagesOfUnits, which expects Users,
// Sales, Groups, eng.
std::string Directory() {
  std::string s =
      "dn: dc=tavix,dc=test\nobjectClass: dcObject\nobjectClass: organization\ndc: tavix\n"
      "o: Tavix\n\n";
  for (const auto& [dn, ou] : std::vector<std::pair<std::string, std::string>>{
           {kUsersOu, "Users"}, {kSalesOu, "Sales"}, {kGroupsOu, "Groups"}, {kEngOu, "eng"}}) {
    s += "dn: " + dn + "\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
  }
  s += "dn: " + kAnn +
       "\nobjectClass: inetOrgPerson\nuid: ann\ncn: Ann\nsn: Lee\nmail: ann@tavix.test\n\n";
  // A, B and C are nested to give full names and ancestors. The mixed case of beta, Alpha and
  // gamma shows how the listing sorts.
  for (const std::string dn :
       {"cn=A," + kGroupsOu, "cn=B,cn=A," + kGroupsOu, "cn=C,cn=B,cn=A," + kGroupsOu,
        "cn=beta," + kGroupsOu, "cn=Alpha," + kGroupsOu, "cn=gamma," + kGroupsOu}) {
    // The name is cut out of the DN: in "cn=Alpha,ou=..." the comma is at index 8, so 5 characters
    // from index 3 give "Alpha". Every group names Ann because groupOfNames requires at least one
    // member.
    s += "dn: " + dn + "\nobjectClass: groupOfNames\ncn: " + dn.substr(3, dn.find(',') - 3) +
         "\nmember: " + kAnn + "\n\n";
  }
  return s;
}

V Sorted(V v) {
  std::sort(v.begin(), v.end());
  return v;
}
// Keeps the order of the listing, so comparisons of names check the order too. Dns sorts, for
// checks where the order of the rows does not matter.
V Names(const std::vector<model::AdOu>& ous) {
  V out;
  for (const auto& ou : ous) out.push_back(ou.Name);
  return out;
}
// Stored units carry no names: they are told apart by DN.
V Dns(const std::vector<model::AdOu>& ous) {
  V out;
  for (const auto& ou : ous) out.push_back(ou.DN);
  return Sorted(out);
}
V Names(const std::vector<model::ThirdPartGroup>& groups) {
  V out;
  for (const auto& g : groups) out.push_back(g.Name);
  return out;
}

// The slapd is shared by the suite and only read, while each test gets its own database schema,
// configuration, user platform and service. SetUp wires these together and points the service at
// the shared slapd. A test calls UseServer to change the server, the search root, the directory
// type or the mapping, and AwaitBackground before it checks what a background task has done.
class ImportListingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { slapd_ = new SlapdServer({.seed_ldif = Directory()}); }
  static void TearDownTestSuite() { delete slapd_; }

  void SetUp() override {
    tavix::testing::ServePlatform(platform_, *props_, socket_);
    // The recording dialer wraps the real one, so tests can count binds and searches and hold up a
    // chosen search while still talking to a real server.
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
    DirectoryImportServiceOptions options;
    // Runs on the thread of the background task, so the count changes under the lock that
    // AwaitBackground also takes.
    options.on_background_task = [this] {
      std::lock_guard lock(mu_);
      ++background_done_;
      cv_.notify_all();
    };
    svc_ = stack_.DirectoryImport(options);
    ASSERT_TRUE(cfg_->SetBool(cfgs::kLdapIsActivated, true));
    UseServer(slapd_->host(), slapd_->port());
  }

  // Closes the open connections, stores the new server settings and caches a mapping that connects
  // everything. `edit` can narrow that mapping. A failed ASSERT in here ends only this helper and
  // not the calling test.
  void UseServer(const std::string& host, int port, const std::string& root = "dc=tavix,dc=test",
                 const std::string& type = "LDAP",
                 const std::function<void(model::LdapIntegrationConfig&)>& edit = {}) {
    directory_->closeConns();
    auto b = tavix::testing::SlapdBase(host, port, root, type);
    ASSERT_TRUE(tavix::testing::StoreDirectory(*cfg_, b));
    tavix::testing::UseCached(*directory_,
                              tavix::testing::ConnectAllMapping(b, kStatic, *logger_, edit));
  }

  // Waits until `n` background tasks have ended since the start.
  void AwaitBackground(int n) {
    // The count is a running total and is not reset, so a test that starts three tasks in turn
    // waits for 1, then 2, then 3. The predicate is checked before sleeping, so a task that has
    // already ended is not missed.
    std::unique_lock lock(mu_);
    ASSERT_TRUE(
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return background_done_ >= n; }));
  }

  // Reads the unit table directly through the DAO, past the service. A failed read marks the test
  // as failed and gives an empty list, so callers need not check.
  std::vector<model::AdOu> Stored() {
    auto r = ous_->List(ctx_);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<model::AdOu>{};
  }

  static SlapdServer* slapd_;
  // Some initialisers below use members declared before them: db_ takes the service out of
  // schema_, socket_ needs dir_, and env_ needs cfg_ and logger_. Members are initialised in
  // declaration order, so these must keep their relative places.
  po::testing::SchemaDb schema_ = po::testing::NewSchemaDb("dirlist");
  std::shared_ptr<db::DatabaseService> db_{std::move(schema_.service)};
  tavix::testing::TempDir dir_{"dirlist"};
  std::string socket_ = (dir_ / "qrv.sock").string();
  tavix::testing::SubstituteUserPlatform platform_;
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
  std::mutex mu_;
  std::condition_variable cv_;
  int background_done_ = 0;  // guarded by mu_
  Context ctx_ = Context::Background();
};
SlapdServer* ImportListingsTest::slapd_ = nullptr;

TEST_F(ImportListingsTest, SyncBringsTheTableInLineWithTheDirectory) {
  const define::LdapImplType ldap("ldap");
  // The last argument holds the ids of connected units. It is empty here, and every unit is found,
  // so all four are stored as available.
  auto all = svc_->ListAdOus(ctx_, true, ldap, {});
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(Dns(*all), Sorted({kUsersOu, kSalesOu, kGroupsOu, kEngOu}));
  for (const auto& ou : *all) EXPECT_EQ(ou.Status, model::AdOu::kStatusAvailable) << ou.DN;

  // Only the units under ou=Users are found now: eng, connected, stays at
  // status 2; Groups, not connected, goes.
  std::string eng_id;
  // The connected unit is named by its stored UniqueID, which is known only after the first sync.
  for (const auto& ou : *all) {
    if (ou.DN == kEngOu) eng_id = ou.UniqueID;
  }
  UseServer(slapd_->host(), slapd_->port(), kUsersOu);
  auto narrowed = svc_->ListAdOus(ctx_, true, ldap, {eng_id});
  ASSERT_TRUE(narrowed) << narrowed.error().Text();
  std::map<std::string, int64_t> status;
  for (const auto& ou : *narrowed) status[ou.DN] = ou.Status;
  EXPECT_EQ(status, (std::map<std::string, int64_t>{
                        {kUsersOu, 1}, {kSalesOu, 1}, {kEngOu, model::AdOu::kStatusNotFound}}));

  // Google Workspace hides its top "Users" and "Groups" units, not the units
  // below them.
  UseServer(slapd_->host(), slapd_->port());
  auto google = svc_->ListAdOus(ctx_, true, define::LdapImplType("google-ldap"), {});
  ASSERT_TRUE(google) << google.error().Text();
  EXPECT_EQ(Dns(*google), Sorted({kSalesOu, kEngOu}));
  // Asked for as plain ldap and without a refresh, Users and Groups are still missing. The hiding
  // took effect when the Google sync wrote the table, which also removed the Users row left from
  // the narrowed sync.
  auto shown = svc_->ListAdOus(ctx_, false, ldap, {});
  ASSERT_TRUE(shown);
  EXPECT_EQ(Dns(*shown), Sorted({kSalesOu, kEngOu}));  // stored, no refresh
}

// The first page of the search succeeds and the second fails, so a sync that wrote units page by
// page would already have changed the table. The error must reach the caller and the rows must
// stay equal.
TEST_F(ImportListingsTest, FailedSyncLeavesTheTableAsItWas) {
  ASSERT_TRUE(ous_->SaveOnly(ctx_, {{.DN = kSalesOu, .OuID = "sales"}}));
  const auto before = Stored();
  ResponderScript script;
  script.entries = 150;  // two pages of units
  script.fail_search = 1;
  script.fail_search_page = 2;
  script.fail_search_code = 51;
  LdapResponder responder(script);
  UseServer(responder.host(), responder.port());
  auto r = svc_->ListAdOus(ctx_, true, define::LdapImplType("ldap"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "LDAP Result Code 51 \"Busy\": ldap error");
  EXPECT_EQ(Stored(), before);
}

// The order of the two halves matters: a deactivated directory answers from the table as long as
// it has rows, and only an empty table leads to the error.
TEST_F(ImportListingsTest, RefreshOfADeactivatedDirectory) {
  ASSERT_TRUE(cfg_->SetBool(cfgs::kLdapIsActivated, false));
  ASSERT_TRUE(ous_->SaveOnly(ctx_, {{.DN = kSalesOu, .OuID = "sales"}}));
  auto stored = svc_->ListAdOus(ctx_, true, define::LdapImplType("ldap"), {});
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->size(), 1u);
  // A refresh was asked for, but no bind took place, so the answer came from the stored row alone.
  EXPECT_EQ(dialer_->binds, 0);

  // With nothing stored the sync is tried anyway (and meets the state).
  ASSERT_TRUE(ous_->DeleteAll(ctx_));
  auto empty = svc_->ListAdOus(ctx_, true, define::LdapImplType("ldap"), {});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errs::IsCode(empty.error(), "CODE_DIRECTORY_U_LDAP_DEACTIVATED"));
}

TEST_F(ImportListingsTest, PagesOfUnits) {
  struct Case {
    const char* name;
    std::optional<std::string> query;
    int64_t num, size;
    V names;
    int64_t total;
  };
  // With four units and a size of 3, page 1 holds three and page 2 holds 4 - 3 = 1. The total
  // counts the units that match the query before the page is cut, so it stays 4 past the end and
  // for size 0.
  const std::vector<Case> cases = {
      {"first", std::nullopt, 1, 3, {"Users", "Sales", "Groups"}, 4},
      {"last, partial", std::nullopt, 2, 3, {"eng"}, 4},
      {"past the end", std::nullopt, 3, 3, {}, 4},
      {"page 0 reads as page 1", std::nullopt, 0, 3, {"Users", "Sales", "Groups"}, 4},
      {"size 0", std::nullopt, 1, 0, {}, 4},
      {"query in any case", "sAL", 1, 10, {"Sales"}, 1},
      {"query matching nothing", "zz", 1, 10, {}, 0},
  };
  for (const auto& c : cases) {
    model::ListAdOusParams p;
    p.Query = c.query;
    p.Num = c.num;
    p.Size = c.size;
    p.Impl = "ldap";
    auto page = svc_->ListAdOusByPage(ctx_, p);
    ASSERT_TRUE(page) << c.name << ": " << page.error().Text();
    EXPECT_EQ(Names(page->items), c.names) << c.name;
    // The result repeats the page number as it was asked for, so page 0 is reported as 0 although
    // it shows page 1. The second value is the number of items on this page, not the requested
    // size.
    EXPECT_EQ(page->page, (model::PageResult{c.num, static_cast<int64_t>(c.names.size()), c.total}))
        << c.name;
  }
  // The listed units were stored, and come back with their stored ids.
  std::map<std::string, std::string> ids;
  for (const auto& ou : Stored()) ids[ou.DN] = ou.UniqueID;
  EXPECT_EQ(ids.size(), 4u);
  model::ListAdOusParams p;
  p.Num = 1;
  p.Size = 10;
  auto again = svc_->ListAdOusByPage(ctx_, p);
  ASSERT_TRUE(again);
  // A DN that was not stored would read an empty id from the map here, so the comparison also
  // catches a unit missing from the table.
  for (const auto& ou : again->items) EXPECT_EQ(ou.UniqueID, ids[ou.DN]) << ou.DN;
}

// The page is cut to one unit, so Sales can reach the table only through the background refresh.
// The table may be read only after AwaitBackground, as the call returns before the refresh has
// ended.
TEST_F(ImportListingsTest, PageWithRefreshAnswersFirst) {
  UseServer(slapd_->host(), slapd_->port(), kUsersOu);
  model::ListAdOusParams p;
  p.Num = 1;
  p.Size = 1;
  p.Refresh = true;
  p.Impl = "ldap";
  auto page = svc_->ListAdOusByPage(ctx_, p);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(Names(page->items), V{"Users"});
  AwaitBackground(1);
  EXPECT_EQ(Dns(Stored()), Sorted({kUsersOu, kSalesOu}));  // the refresh stored the rest
}

// The service goes while its refresh waits on a slow directory: it waits for
// the refresh, which ends and stores the units, instead of leaving it to run
// on what is gone.
TEST_F(ImportListingsTest, ServiceGoingDuringARefreshWaitsForIt) {
  UseServer(slapd_->host(), slapd_->port(), kUsersOu);
  model::ListAdOusParams p;
  p.Num = 1;
  p.Size = 1;
  p.Impl = "ldap";
  // A plain page is read first to learn which search operation it uses and how many of them it
  // takes. The hook below depends on that number.
  dialer_->ClearSearches();
  ASSERT_TRUE(svc_->ListAdOusByPage(ctx_, p));
  const auto page_reads = dialer_->Searches();
  ASSERT_FALSE(page_reads.empty());
  const std::string op = page_reads.front().op;
  const int per_read = static_cast<int>(dialer_->Searches(op).size());

  // in_directory reports that the refresh has reached its search, and answer lets that search go
  // on. The hook holds both by reference, so they must outlive the refresh.
  std::latch in_directory(1), answer(1);
  // The second call makes per_read searches for its own page, so search per_read + 1 belongs to
  // the refresh. Blocking an earlier one would hang this thread inside the call, before it could
  // ever release the latch.
  dialer_->BeforeSearch(op, per_read + 1, [&] {
    in_directory.count_down();
    answer.wait();
  });
  p.Refresh = true;
  ASSERT_TRUE(svc_->ListAdOusByPage(ctx_, p));
  // Without this wait the service could be destroyed before the refresh had reached the directory,
  // and the test would not cover a refresh in progress.
  in_directory.wait();

  // The reset runs on its own thread because it blocks until the refresh ends, and the refresh
  // ends only after this thread counts down answer.
  std::jthread stop([&] {
    svc_.reset();
    logger_->Info("test: the service is gone");
  });
  // The directory answers once the service waits for the refresh (or, were
  // the refresh left running, once the service is gone).
  for (size_t n = 1;; ++n) {
    // Each round waits for one more log line and then looks again, so the loop follows the log
    // without sleeping for a fixed time.
    logger_->AwaitLines(n);
    if (logger_->Has("waiting for 1 background tasks") || logger_->Has("the service is gone")) {
      break;
    }
  }
  answer.count_down();
  stop.join();
  EXPECT_TRUE(logger_->Has("waiting for 1 background tasks")) << logger_->All();
  // The service is gone by now, but the fixture holds its own pointer to the DAO and can still
  // read the table.
  EXPECT_EQ(Dns(Stored()), Sorted({kUsersOu, kSalesOu}));
}

// One sync and twenty page listings write the same four units at once. None of them may fail, and
// no unit may be stored twice.
TEST_F(ImportListingsTest, PageListingsRacingASyncStoreEachUnitOnce) {
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  threads.emplace_back([&] {
    if (!svc_->ListAdOus(ctx_, true, define::LdapImplType("ldap"), {})) ++failures;
  });
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      model::ListAdOusParams p;
      p.Num = 1;
      p.Size = 10;
      if (!svc_->ListAdOusByPage(ctx_, p)) ++failures;
    });
  }
  // Destroying a jthread joins it, so after this line all calls have ended and both the failure
  // count and the table can be checked.
  threads.clear();
  EXPECT_EQ(failures, 0);
  // Dns keeps repeats, so a unit stored twice would make the list longer than the expected four.
  EXPECT_EQ(Dns(Stored()), Sorted({kUsersOu, kSalesOu, kGroupsOu, kEngOu}));
}

TEST(LinkGroups, FullNamesAndAncestorsFromTheTopDown) {
  auto group = [](std::string id, std::string dn) {
    model::LdapGroup g;
    g.ID = id;
    g.Name = id;
    g.DN = std::move(dn);
    return g;
  };
  // C comes before both of its ancestors, so parents must be found wherever they stand in the
  // input. The result keeps the input order.
  auto linked = LinkGroups({group("C", "cn=C,cn=B,cn=A,dc=corp"), group("A", "cn=A,dc=corp"),
                            group("B", "cn=B,cn=A,dc=corp"), group("D", "cn=D,cn=X,dc=corp")});
  ASSERT_EQ(linked.size(), 4u);
  // The last two values are the parent id and the list of upper ids. That list leaves out the
  // topmost group and ends with the group itself: C has {B, C}, B has {B} and A has none.
  EXPECT_EQ(linked[0], (model::ThirdPartGroup{
                           "C", "C", "cn=C,cn=B,cn=A,dc=corp", "A / B / C", "B", {"B", "C"}}));
  EXPECT_EQ(linked[1], (model::ThirdPartGroup{"A", "A", "cn=A,dc=corp", "A", "", {}}));
  EXPECT_EQ(linked[2], (model::ThirdPartGroup{"B", "B", "cn=B,cn=A,dc=corp", "A / B", "A", {"B"}}));
  EXPECT_EQ(linked[3].FullName, "D");  // its parent is no group
}

TEST(CutPage, NeverOverflows) {
  const std::vector<int> items = {1, 2, 3, 4, 5};
  // Page 3 of size 2 starts at index 4 and holds only 5, while page 4 would start at index 6, past
  // the end. Page numbers below 1 read as 1 and a negative size gives nothing. With the extreme
  // values, a plain (num - 1) * size or start + size would overflow int64_t, which is undefined
  // behaviour for signed numbers.
  const std::tuple<int64_t, int64_t, std::vector<int>> cases[] = {
      {1, 2, {1, 2}},
      {3, 2, {5}},
      {4, 2, {}},
      {-5, 2, {1, 2}},
      {1, -1, {}},
      {INT64_MAX, INT64_MAX, {}},
      {2, INT64_MAX, {}},
      {1, INT64_MAX, {1, 2, 3, 4, 5}},
      {INT64_MIN, 3, {1, 2, 3}},
  };
  for (const auto& [num, size, want] : cases) {
    EXPECT_EQ(CutPage(items, num, size), want) << num << " " << size;
  }
}

TEST_F(ImportListingsTest, PagesOfGroupsSortedAndSearched) {
  model::ListAdGroupsParams p;
  p.Num = 1;
  p.Size = 10;
  auto all = svc_->ListAdGroupsByPage(ctx_, p);
  ASSERT_TRUE(all) << all.error().Text();
  // The sort ignores case: in byte order, C would come before beta.
  EXPECT_EQ(Names(all->items), (V{"A", "Alpha", "B", "beta", "C", "gamma"}));
  EXPECT_EQ(all->page.Total, 6);
  for (const auto& g : all->items) {
    if (g.Name == "C") {
      EXPECT_EQ(g.FullName, "A / B / C");
      EXPECT_EQ(g.UpIds.size(), 2u);
    }
  }
  p.Query = "ALP";
  auto alpha = svc_->ListAdGroupsByPage(ctx_, p);
  ASSERT_TRUE(alpha);
  EXPECT_EQ(Names(alpha->items), V{"Alpha"});
  EXPECT_EQ(alpha->page, (model::PageResult{1, 1, 1}));
  // The query matches "A / B" and "A / B / C" in any case, but not the group A, whose full name is
  // just "A".
  p.Query = "a / b";  // the full name counts too
  auto nested = svc_->ListAdGroupsByPage(ctx_, p);
  ASSERT_TRUE(nested);
  EXPECT_EQ(Names(nested->items), (V{"B", "C"}));

  // The import's groups copy the four fields.
  auto fetched = svc_->FetchGroup(ctx_, {});
  ASSERT_TRUE(fetched) << fetched.error().Text();
  ASSERT_EQ(fetched->size(), 6u);
  for (const auto& g : all->items) {
    // The fetched groups are matched by ID, so their order is not part of the check.
    auto it = std::find_if(fetched->begin(), fetched->end(), [&](auto& f) { return f.ID == g.ID; });
    ASSERT_NE(it, fetched->end());
    EXPECT_EQ(*it, (model::ImportGroupDTO{g.ID, g.Name, g.UpID, g.UpIds}));
  }
}

// Adds what import rules need to the listings fixture: a small group tree on the user platform and
// the ids of the directory groups by name. The tests write a rule as a pair of group names and let
// Rule and Key fill in the ids.
class ImportRulesTest : public ImportListingsTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because it creates the service that lists the groups
    // below.
    ImportListingsTest::SetUp();
    model::ListAdGroupsParams p;
    p.Num = 1;
    p.Size = 10;
    auto groups = svc_->ListAdGroupsByPage(ctx_, p);
    ASSERT_TRUE(groups) << groups.error().Text();
    // The seed gives the groups no ids, so they are read back from a listing and looked up by
    // name.
    for (const auto& g : groups->items) group_id_[g.Name] = g.ID;
    platform_.AddGroup({{"unique_id", "top"}, {"name", "Everyone"}, {"up_id", ""}});
    platform_.AddGroup(
        {{"unique_id", "p1"}, {"name", "Sales"}, {"up_id", "top"}, {"up_ids", {"top"}}});
    platform_.AddGroup(
        {{"unique_id", "p2"}, {"name", "Ops"}, {"up_id", "top"}, {"up_ids", {"top"}}});
  }
  // An unknown directory group name throws from at(), but the platform group is taken as it is,
  // which lets a test build a rule for a group that does not exist.
  model::ImportRule Rule(const std::string& group, const std::string& platform_group) {
    model::ImportRule r;
    r.ThirdPartGroupID = group_id_.at(group);
    r.QRVGroupID = platform_group;
    return r;
  }
  // Hides the Stored() of the base class, so in these tests it means the saved rules of one
  // directory type and not the units. Key builds the same "group-platform" text for comparison.
  V Stored(const std::string& type = "LDAP") {
    V out;
    auto rules = rules_->ListByType(ctx_, type);
    EXPECT_TRUE(rules);
    for (const auto& r : rules.value_or(std::vector<model::ImportRule>{})) {
      out.push_back(r.ThirdPartGroupID + "-" + r.QRVGroupID);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Key(const std::string& group, const std::string& platform_group) {
    return group_id_.at(group) + "-" + platform_group;
  }
  std::map<std::string, std::string> group_id_;
};

TEST_F(ImportRulesTest, ListingDropsRulesWhoseGroupsAreGone) {
  model::ImportRule gone;
  gone.ThirdPartGroupID = "no-such-group";
  gone.QRVGroupID = "p1";
  // Of the three rules one is valid, one names a missing platform group and one a missing
  // directory group. Saving accepts all of them, and the stale ones are found only when the rules
  // are listed.
  ASSERT_TRUE(svc_->SaveImportRules(ctx_, {Rule("Alpha", "p1"), Rule("beta", "gone"), gone}));
  // The save starts a background task of its own. Waiting for it here means that the second task
  // awaited below is the clean-up started by the listing.
  AwaitBackground(1);
  ASSERT_EQ(Stored().size(), 3u);

  // The listing leaves out the stale rules at once, but their rows go in the background, so the
  // table is checked only after the second wait.
  auto listed = svc_->ListImportRules(ctx_);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->Rules.size(), 1u);
  EXPECT_EQ(listed->Rules[0].ThirdPartGroupName, "Alpha");  // names from the fetched groups
  EXPECT_EQ(listed->Rules[0].QRVGroupName, "Sales");
  EXPECT_EQ(listed->ThirdPartGroups.size(), 6u);
  EXPECT_EQ(listed->QRVTopGroup, "top");
  bool full_name = false;
  for (const auto& g : listed->QRVGroups) full_name |= g.FullName == "Everyone / Sales";
  EXPECT_TRUE(full_name);
  EXPECT_TRUE(logger_->Has("qrv group has been deleted: {UniqueID:"));
  EXPECT_TRUE(logger_->Has("third-part group has been deleted: {UniqueID:"));
  AwaitBackground(2);
  EXPECT_EQ(Stored(), V{Key("Alpha", "p1")});  // both stale rows soft-deleted
}

// A rule may be deleted only when its group is known to be gone. Here a platform failure, a scope
// without groups and another directory type each make groups or rules unavailable for other
// reasons, and the saved rules must survive all three.
TEST_F(ImportRulesTest, NothingDeletedWhenTheListingCannotTell) {
  ASSERT_TRUE(svc_->SaveImportRules(ctx_, {Rule("Alpha", "p1"), Rule("beta", "p2")}));
  AwaitBackground(1);
  // The user platform fails: the listing fails.
  platform_.AddHook("userGroup_getAllUserGroup", {.message = "down"});
  EXPECT_FALSE(svc_->ListImportRules(ctx_));
  platform_.ClearHooks();
  // A users-only scope searches no group: the rules are left out, not deleted.
  UseServer(slapd_->host(), slapd_->port(), "dc=tavix,dc=test", "LDAP", [](auto& m) {
    m.ConnectAllOus = false;
    m.ConnectUserIds = V{"someone"};
  });
  auto listed = svc_->ListImportRules(ctx_);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_TRUE(listed->Rules.empty());
  // Rules of the other directory type are neither listed nor changed.
  UseServer(slapd_->host(), slapd_->port(), "dc=tavix,dc=test", "AD");
  auto ad = svc_->ListImportRules(ctx_);
  ASSERT_TRUE(ad);
  EXPECT_TRUE(ad->Rules.empty());
  ASSERT_TRUE(svc_->SaveImportRules(ctx_, {Rule("gamma", "p1")}));
  AwaitBackground(2);
  EXPECT_EQ(Stored("AD"), V{Key("gamma", "p1")});
  // Saving for AD replaced nothing here: both LDAP rules are still stored after all the listings
  // above.
  EXPECT_EQ(Stored(), Sorted(V{Key("Alpha", "p1"), Key("beta", "p2")}));
  // The two saves account for both tasks, so none of the three listings added one.
  EXPECT_EQ(background_done_, 2);  // no clean-up was started
}

TEST_F(ImportRulesTest, SavingPostsOneEventPerChangedRule) {
  const Context user = metadata::AppendUserID(ctx_, "admin-1");
  ASSERT_TRUE(svc_->SaveImportRules(user, {Rule("Alpha", "p1"), Rule("beta", "p2")}));
  AwaitBackground(1);
  // Saving the same set again still runs a background task, which is why the next wait is for 2,
  // but it must post no event.
  ASSERT_TRUE(svc_->SaveImportRules(user, {Rule("Alpha", "p1"), Rule("beta", "p2")}));
  AwaitBackground(2);
  // Reads all events published since the start of the test, so the expected lists below grow and
  // are not reset between saves.
  auto types = [&] {
    V out;
    for (const auto& e : platform_.PublishedLogs()) {
      out.push_back(e["event"]["type"].get<std::string>());
      EXPECT_EQ(e["target"][0]["display_name"], "LDAP");
      EXPECT_EQ(e["tag"], "directory");
    }
    return out;
  };
  EXPECT_EQ(types(), (V{"identity.directory.rule.add", "identity.directory.rule.add"}));
  // A save replaces the whole set. Alpha-p1 is kept and posts nothing, gamma-p1 and A-p2 are new,
  // and beta-p2 is no longer listed and so is deleted. This adds two add events and one delete
  // event to the first two, five in all, with the adds ahead of the delete.
  ASSERT_TRUE(
      svc_->SaveImportRules(user, {Rule("Alpha", "p1"), Rule("gamma", "p1"), Rule("A", "p2")}));
  AwaitBackground(3);
  EXPECT_EQ(types(), (V{"identity.directory.rule.add", "identity.directory.rule.add",
                        "identity.directory.rule.add", "identity.directory.rule.add",
                        "identity.directory.rule.delete"}));
  auto has = svc_->CheckHasRules(ctx_);
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
}

}  // namespace
}  // namespace tavix::directory
