// Matching and staging of fetched users against PostgreSQL and the
// substitute user platform over its unix socket.
#include "importer/sync_job.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "data/po/schema_env.h"
#include "frame/cfgs/config_keys.h"
#include "importer/import_service_impl.h"
#include "importer/job_engine.h"
#include "support/capture_logger.h"
#include "support/fake_clock.h"
#include "support/fake_local_configs.h"
#include "support/pg_harness.h"
#include "support/strategy_doubles.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::importer {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using ::tavix::testing::CaptureLogger;
using ::tavix::testing::PlatformHook;
using ::tavix::testing::SubstituteUserPlatform;
using Source = define::ImportUserSource;

const Context kCtx = Context::Background();
using Names = std::pair<std::string, std::string>;

// One service wired to its own database handle, a substitute platform on a unix socket and fake
// directories. A test adds platform users, sets options and seeds stored rows, then calls Stage
// and reads the outcome with Row.
struct World {
  explicit World(Source source = Source::kLdap) : source(source) {
    // The platform listens on the same path that the property names, which is how the service's
    // client finds it. Both are in place before the strategy manager is built.
    platform.ListenUnix(socket);
    props->Set("path.qrv_go.jsonrpc_sock", socket);
    settings_dao = dao::NewImportSettingsDao(db);
    manager = gateway::NewServiceStrategyManager(cfg, props, logger, env, settings_dao);
    // The directories are fakes: fetched users are handed to the job directly by the tests, not
    // read from a source.
    manager->SetProviders(std::make_shared<gateway::testing::FakeDirectoryImport>(),
                          std::make_shared<gateway::testing::FakeShadow>());
    store = dao::NewImportUserDao(db);
    ImportServiceDeps d;
    d.cfg = cfg;
    d.props = props;
    d.logger = logger;
    d.import_user_dao = store;
    d.strategy_manager = manager;
    d.cache = cache::NewMemoryCache(logger);
    d.import_settings_dao = settings_dao;
    // `cron` is never assigned and stays null in this world, so the scheduled import is switched
    // off at the end of the constructor.
    d.cron_task_service = cron;
    d.env_manager = env;
    d.cloud_api = rest::CloudApiOptions{};
    auto s = NewImportUserService(std::move(d));
    if (!s) throw std::runtime_error(s.error().Text());
    service = std::move(*s);
    // No scheduled import: the cron service is not under test here.
    SetOptions([](po::ImportOptions& o) { o.ScheduleImport = -1; });
  }
  // Ends the service first, while the stores, the platform and the directory of the socket still
  // exist.
  ~World() { service.reset(); }

  importService& svc() { return static_cast<importService&>(*service); }

  // Reads the source's settings row, creating it if there is none, changes it in place and writes
  // it back. Each call starts from what is stored, so the changes of several calls add up and the
  // disabled schedule is kept.
  void SetOptions(const std::function<void(po::ImportOptions&)>& change) {
    auto row = settings_dao->GetOrInit(false, source);
    ASSERT_TRUE(row.has_value()) << row.error().Text();
    change(row->Options);
    ASSERT_TRUE(settings_dao->Update(*row));
  }
  // Building the context reads the platform's users and groups, so a test must add its users and
  // hooks before this call. Later additions are not in the context's user store.
  SyncJobContextPtr Context() {
    auto c = GetSyncJobContext(svc(), "full_import", source);
    if (!c) throw std::runtime_error(c.error().Text());
    return *c;
  }
  // Runs one job on a context of its own, so each call sees the platform as it is at that moment.
  models::ImportResultUser Stage(const model::ImportUserDTO& user) {
    return SyncJob(Context(), user).Do(kCtx);
  }
  // Looks the row up by the id it has in the source, within this world's source. No row gives an
  // empty optional; a failed query throws, so the two cannot be mixed up.
  std::optional<po::ImportUser> Row(const std::string& third_id) {
    auto r = store->GetByThirdID(source, third_id);
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }
  // Seeds a stored row under the world's source, whatever source it came with. A row without a
  // unique id gets one from its third-party id: "u1" becomes "row-u1".
  void Put(po::ImportUser row) {
    row.Source = source;
    if (row.UniqueID.empty()) row.UniqueID = "row-" + row.ThirdPartyID;
    ASSERT_TRUE(store->Insert(row)) << "seeding";
  }

  // The order of the members matters here: `db` takes over the service made by `schema`, and
  // `socket` is a path inside `dir`. Destruction runs in reverse, so the platform goes before the
  // directory that holds its socket.
  Source source;
  po::testing::SchemaDb schema = po::testing::NewSchemaDb("syncjob");
  std::shared_ptr<db::DatabaseService> db{std::move(schema.service)};
  ::tavix::testing::TempDir dir{"syncjob"};
  std::string socket = (dir / "qrv.sock").string();
  SubstituteUserPlatform platform;
  std::shared_ptr<::tavix::testing::FakeLocalConfigs> cfg =
      std::make_shared<::tavix::testing::FakeLocalConfigs>();
  std::shared_ptr<props::AppPropsImpl> props = std::make_shared<props::AppPropsImpl>();
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  std::shared_ptr<env::EnvManager> env = env::NewEnvManager(cfg, logger);
  std::shared_ptr<dao::ImportSettingsDao> settings_dao;
  std::shared_ptr<gateway::ServiceStrategyManager> manager;
  std::shared_ptr<dao::ImportUserDao> store;
  std::shared_ptr<CronTaskService> cron;
  std::unique_ptr<ImportService> service;
};

// By default the result agrees with PlatformUser in its names and with the state table's stored
// row in names and attribute. A test that overrides one argument thus creates exactly one
// difference.
model::ImportUserDTO Fetched(std::string id, std::string email, std::string first = "Ann",
                             std::string last = "Lee") {
  model::ImportUserDTO u;
  u.ID = std::move(id);
  u.Email = std::move(email);
  u.FirstName = std::move(first);
  u.LastName = std::move(last);
  u.Attribute =
      models::Any::Object{{"dn", models::Any("cn=ann,ou=ab")}, {"status", models::Any(0)}};
  return u;
}

// Puts the address in both e-mail fields. Tests that need the fields to differ write the JSON
// themselves.
json PlatformUser(std::string id, std::string email, std::string status = "ACTIVE") {
  return {{"unique_id", id},     {"email", email},     {"user_email", email},
          {"first_name", "Ann"}, {"last_name", "Lee"}, {"status", status}};
}

TEST(SyncJob, StagesEachCaseOfTheStateTable) {
  struct Case {
    const char* name;
    std::vector<json> platform;
    // Empty for a user fetched for the first time; otherwise the row that an earlier import left
    // behind.
    std::optional<po::ImportUser> stored;
    model::ImportUserDTO fetched;
    std::function<void(po::ImportOptions&)> options;
    // The table gives these as plain numbers. Status 1 is pending, 2 applied and 3 ignored; match
    // 1 is a user found, 3 is none and 4 is a binding; action 1 is a new user and 5 an update.
    po::ImportUserStatus want_status;
    po::MatchStatus want_match;
    po::ImportAction want_action;
    std::string want_worker;
    Source source = Source::kLdap;
  };
  // Builds a stored row for u1 whose names, e-mail and attribute equal those of the default
  // fetched user. Without other arguments nothing has changed in the source, and the outcome
  // depends on the state given and on the platform.
  auto stored = [](po::ImportUserStatus status, po::MatchStatus match, po::ImportAction action,
                   std::string worker,
                   std::string attribute = R"({"dn":"cn=ann,ou=ab","status":0})") {
    po::ImportUser r;
    r.ThirdPartyID = "u1";
    r.FirstName = db::CipherText(std::string("Ann"));
    r.LastName = db::CipherText(std::string("Lee"));
    r.Email = db::CipherText(std::string("ann@example.com"));
    r.Attribute = db::CipherText(std::move(attribute));
    r.Status = status;
    r.MatchStatus = match;
    r.Action = action;
    r.MatchWorkerID = std::move(worker);
    r.Type = "full_import";
    r.GroupIDs = std::vector<std::string>{};
    return r;
  };
  // A fetched user switched off in the source. The status field and the copy inside the attribute
  // are set together.
  auto disabled = [] {
    auto u = Fetched("u1", "ann@example.com");
    u.SourceStatus = model::UserAttributeStatus::kDisabled;
    (*u.Attribute)["status"] = models::Any(1);
    return u;
  };
  // Each entry lists the platform users, the stored row, the fetched user, the options and then
  // the wanted status, match, action and worker. An ignored row, for example, stays at 3 while the
  // source status is 0 on both sides; with 1 stored and 0 fetched it returns to pending as action
  // 1. An applied row bound to "gone" is matched again: it takes p2 if that user has the e-mail,
  // otherwise it loses its worker and counts as new.
  const Case cases[] = {
      {"new, no match", {}, std::nullopt, Fetched("u1", "ann@example.com"), nullptr, 1, 3, 1, ""},
      {"new, matching an active user",
       {PlatformUser("p1", "ann@example.com")},
       std::nullopt,
       Fetched("u1", "ann@example.com"),
       nullptr,
       1,
       1,
       2,
       "p1"},
      {"new, matching a deactivated user",
       {PlatformUser("p1", "ann@example.com", "DEACTIVATED")},
       std::nullopt,
       Fetched("u1", "ann@example.com"),
       nullptr,
       1,
       1,
       7,
       "p1"},
      {"pending, matching a deactivated user",
       {PlatformUser("p1", "ann@example.com", "DEACTIVATED")},
       stored(1, 1, 7, "p1"),
       Fetched("u1", "ann@example.com"),
       nullptr,
       1,
       1,
       2,
       "p1"},
      {"new and disabled in the source, matched",
       {PlatformUser("p1", "ann@example.com")},
       std::nullopt,
       disabled(),
       nullptr,
       1,
       1,
       4,
       "p1"},
      {"pending and bound: the binding stays",
       {PlatformUser("p9", "other@example.com")},
       stored(1, 4, 2, "p9"),
       Fetched("u1", "ann@example.com"),
       nullptr,
       1,
       4,
       2,
       "p9"},
      {"pending and bound, an update a stopped confirm left stays an update",
       {PlatformUser("p9", "other@example.com")},
       stored(1, 4, 5, "p9"),
       Fetched("u1", "ann@example.com"),
       nullptr,
       1,
       4,
       5,
       "p9"},
      {"ignored, same source status",
       {},
       stored(3, 3, 4, ""),
       Fetched("u1", "ann@example.com"),
       nullptr,
       3,
       3,
       4,
       ""},
      {"ignored, source status changed",
       {},
       stored(3, 3, 4, "", R"({"dn":"cn=ann,ou=ab","status":1})"),
       Fetched("u1", "ann@example.com"),
       nullptr,
       1,
       3,
       1,
       ""},
      {"applied, profile master off (a cloud source)",
       {},
       stored(2, 1, 1, "gone"),
       Fetched("u1", "new@example.com"),
       [](po::ImportOptions& o) { o.ProfileMaster = 0; },
       2,
       1,
       1,
       "gone",
       Source::kGsuite},
      {"applied, bound user gone, re-matched",
       {PlatformUser("p2", "ann@example.com")},
       stored(2, 1, 1, "gone"),
       Fetched("u1", "ann@example.com"),
       nullptr,
       1,
       1,
       2,
       "p2"},
      {"applied, bound user gone, no match",
       {},
       stored(2, 1, 1, "gone"),
       Fetched("u1", "ann@example.com"),
       nullptr,
       1,
       3,
       1,
       ""},
      {"applied, bound user deactivated",
       {PlatformUser("p1", "ann@example.com", "DEACTIVATED")},
       stored(2, 1, 1, "p1"),
       Fetched("u1", "ann@example.com"),
       nullptr,
       1,
       1,
       7,
       "p1"},
      {"applied, already 7, bound user deactivated and refusing updates",
       {[] {
         // Compare the case before: a deactivated user sent the applied row back to pending with
         // action 7. Here the row already has action 7 and the user refuses updates, so it stays
         // applied.
         json u = PlatformUser("p1", "ann@example.com", "DEACTIVATED");
         u["allow_directory_update_attributes"] = false;
         return u;
       }()},
       stored(2, 1, 7, "p1"),
       Fetched("u1", "ann@example.com"),
       nullptr,
       2,
       1,
       7,
       "p1"},
      {"applied, everything agrees",
       {PlatformUser("p1", "ann@example.com")},
       stored(2, 1, 1, "p1"),
       Fetched("u1", "ann@example.com"),
       nullptr,
       2,
       1,
       1,
       "p1"},
      {"applied, source changed and the platform agrees",
       {[] {
         // The fetched name changed from Lee to Li, but the platform already says Li. The row
         // records action 5, yet stays applied because the platform has nothing to be updated.
         json u = PlatformUser("p1", "ann@example.com");
         u["last_name"] = "Li";
         return u;
       }()},
       stored(2, 1, 1, "p1"),
       Fetched("u1", "ann@example.com", "Ann", "Li"),
       nullptr,
       2,
       1,
       5,
       "p1"},
      {"applied, the platform disagrees",
       {PlatformUser("p1", "ann@example.com")},
       stored(2, 1, 1, "p1"),
       Fetched("u1", "ann@example.com", "Ann", "Li"),
       nullptr,
       1,
       1,
       5,
       "p1"},
      {"applied, a user refusing updates is not made pending by names",
       {[] {
         // The platform says Lee and the fetch says Li, as in the case before, where the row went
         // back to status 1. The refusal keeps it at 2, while the action still becomes 5.
         json u = PlatformUser("p1", "ann@example.com");
         u["allow_directory_update_attributes"] = false;
         return u;
       }()},
       stored(2, 1, 1, "p1"),
       Fetched("u1", "ann@example.com", "Ann", "Li"),
       nullptr,
       2,
       1,
       5,
       "p1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, made for the case's source. Users, options and the stored row all
    // go in before Stage, which reads them.
    World w(c.source);
    for (const json& u : c.platform) w.platform.AddUser(u);
    if (c.options) w.SetOptions(c.options);
    if (c.stored) w.Put(*c.stored);
    auto result = w.Stage(c.fetched);
    EXPECT_EQ(result.FailMsg, "");
    // The result names what the next confirm does with the row: its action
    // while pending, nothing once applied or ignored.
    EXPECT_EQ(result.Action, c.want_status == po::kImportUserPending ? c.want_action : 0);
    auto row = w.Row("u1");
    ASSERT_TRUE(row.has_value());
    // A restaged row keeps its unique id, so for a seeded row this is "row-u1" and not a new id.
    EXPECT_EQ(result.ImportUserID, row->UniqueID);
    EXPECT_EQ(row->Status, c.want_status);
    EXPECT_EQ(row->MatchStatus, c.want_match);
    EXPECT_EQ(row->Action, c.want_action);
    EXPECT_EQ(row->MatchWorkerID, c.want_worker);
  }
}

TEST(SyncJob, AUserRefusingUpdatesIsMadePendingByAGroupDifference) {
  World w;
  w.SetOptions([](po::ImportOptions& o) { o.ImportRuleAssignScope = 1; });
  json u = PlatformUser("p1", "ann@example.com");
  // With this flag a difference in names left the row applied in the state table, so what makes it
  // pending here has to be the group.
  u["allow_directory_update_attributes"] = false;
  w.platform.AddUser(u);
  po::ImportUser row;
  row.ThirdPartyID = "u1";
  row.FirstName = db::CipherText(std::string("Ann"));
  row.LastName = db::CipherText(std::string("Lee"));
  row.Email = db::CipherText(std::string("ann@example.com"));
  row.Attribute = db::CipherText(std::string(R"({"dn":"cn=ann,ou=ab","status":0})"));
  row.Status = 2;
  row.MatchStatus = 1;
  row.Action = 1;
  row.MatchWorkerID = "p1";
  row.Type = "full_import";
  w.Put(row);
  auto fetched = Fetched("u1", "ann@example.com");
  // The one difference from the stored row: it has no groups, the fetched user has g1. Names,
  // e-mail and attribute are equal on both sides.
  fetched.QrvGroupsIds = std::vector<std::string>{"g1"};
  ASSERT_EQ(w.Stage(fetched).FailMsg, "");
  auto staged = w.Row("u1");
  // The row goes from applied back to pending, and its action from new to update.
  EXPECT_EQ(staged->Status, 1);
  EXPECT_EQ(staged->Action, 5);
}

TEST(SyncJob, KeysAndNames) {
  World w;
  // The three users cover the choice of key: `user_email` first, then `email` when that is empty,
  // then the id when both are. The users must be in place before the context below is built.
  w.platform.AddUser(PlatformUser("p1", "Ann.Lee@Example.com"));
  w.platform.AddUser({{"unique_id", "p2"}, {"email", "bob@example.com"}, {"user_email", ""}});
  w.platform.AddUser({{"unique_id", "p3"}, {"email", ""}, {"user_email", ""}});
  auto ctx = w.Context();
  struct Case {
    const char* email;
    const char* want;
  } cases[] = {
      {"  ann.lee@example.COM ", "p1"},
      {"bob@example.com", "p2"},  // found under its `email`
      {"p3", "p3"},               // neither: under its id
      {"carol@example.com", ""},
  };
  for (const auto& c : cases) {
    auto [u, status] = GetImportMatchStatus(ctx->Users, Fetched("x", c.email), 0);
    // No user found is read as an empty id, so the unmatched case can be compared with "" like the
    // others.
    EXPECT_EQ(u ? u->unique_id() : std::string_view(), c.want) << c.email;
    EXPECT_EQ(status, *c.want ? po::kMatchExact : po::kMatchNone) << c.email;
  }

  // Stages a user whose first name is a blank and whose last name is empty, so both must be
  // derived from the e-mail. The part before the @ is split at the dot and each piece capitalized:
  // "aa.bb" gives Aa and Bb.
  auto names = [&](std::string id, std::string email) {
    auto r = w.Stage(Fetched(id, email, " ", ""));
    return std::pair(r.FirstName, r.LastName);
  };
  EXPECT_EQ(names("n1", "aa.bb@example.com"), Names("Aa", "Bb"));
  // The first letter takes two bytes in UTF-8, so capitalizing byte by byte would leave it small
  // or break it.
  EXPECT_EQ(names("n2", "émile.zola@example.com"), Names("Émile", "Zola"));
  // The derived name is written to the row as well, not just returned in the result.
  EXPECT_EQ(w.Row("n2")->FirstName.String(), "Émile");
  // An id of blanks counts as empty, and the user fails with a message of its own.
  EXPECT_EQ(w.Stage(Fetched("  ", "x@example.com")).FailMsg, "empty id");
}

// The store of platform users: every user found by its e-mail key, id and
// names through growth of its indexes, a later user taking over an e-mail or
// an id, the first one keeping a name, and each user's fields as given.
TEST(PlatformUsers, FindsEachUserAsAddedByEveryKey) {
  auto user = [](std::string id, std::string email, std::string user_email, std::string first,
                 std::string last) {
    model::User u;
    u.UserId = std::move(id);
    u.Email = std::move(email);
    u.UserEmail = std::move(user_email);
    u.FirstName = std::move(first);
    u.LastName = std::move(last);
    u.Status = "ACTIVE";
    return u;
  };
  PlatformUsers users;
  constexpr int kMany = 3000;  // several times the indexes' first room
  for (int i = 0; i < kMany; ++i) {
    auto n = std::to_string(i);
    // The `email` field is left empty and the address has a capital U, so the look-ups below
    // depend on `user_email` and on case folding.
    users.Add(user("p" + n, "", "U" + n + "@Example.com", "First" + n, "Last" + n));
  }
  model::User twin = user("p-late", "u7@example.com", "", "first7", "LAST7");
  twin.Status = "DEACTIVATED";
  twin.AllowDirectoryUpdateAttributes = false;
  users.Add(twin);                                                 // the e-mail of p7, a name of p7
  users.Add(user("p8", "again@example.com", "", "Same", "Same"));  // the id of p8
  // Both late users are entries of their own even though their keys collide with older ones: 3000
  // and 2 make 3002. A collision changes what a key leads to, not what is stored.
  ASSERT_EQ(users.size(), static_cast<size_t>(kMany + 2));
  for (int i = 0; i < kMany; ++i) {
    // The e-mail of p7 and the id of p8 now lead to later users, so these two are checked
    // separately after the loop.
    if (i == 7 || i == 8) continue;
    auto n = std::to_string(i);
    const auto* u = users.ByEmail(EmailKey(" u" + n + "@EXAMPLE.COM "));
    ASSERT_NE(u, nullptr) << n;
    EXPECT_EQ(u->unique_id(), "p" + n);
    // Pointers are compared, not fields: the id and the name must lead to the very entry that the
    // e-mail found.
    EXPECT_EQ(users.ById("p" + n), u);
    EXPECT_EQ(users.ByName("first" + n, "last" + n), u);
    EXPECT_EQ(u->email(), "");
    EXPECT_EQ(u->user_email(), "U" + n + "@Example.com");
    EXPECT_EQ(u->first_name(), "First" + n);
    // A flag that was never given stays unset and must not turn into false, which would mean that
    // the user refuses updates.
    EXPECT_FALSE(u->allow_directory_update_attributes().has_value());
  }
  const auto* late = users.ByEmail("u7@example.com");
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->unique_id(), "p-late");
  EXPECT_EQ(late->user_email(), "u7@example.com");  // its `email`, as none was given
  EXPECT_EQ(late->status(), "DEACTIVATED");
  EXPECT_EQ(late->allow_directory_update_attributes(), std::optional<bool>(false));
  // p-late has the same name apart from case, but unlike e-mails and ids a name stays with the
  // user added first.
  EXPECT_EQ(users.ByName("First7", "Last7")->unique_id(), "p7");
  const auto* p8 = users.ById("p8");
  ASSERT_NE(p8, nullptr);
  EXPECT_EQ(p8->first_name(), "Same");
  EXPECT_EQ(p8->last_name(), "Same");
  // The older p8 lost its id to the later one, yet its entry remains and its own e-mail still
  // finds it.
  EXPECT_EQ(users.ByEmail("u8@example.com")->first_name(), "First8");  // still by its e-mail
  EXPECT_EQ(users.ByEmail("nobody@example.com"), nullptr);
  EXPECT_EQ(users.ById("p-none"), nullptr);

  // Built with false, the store answers no look-up by name, even for a user it holds, while e-mail
  // and id work as before.
  PlatformUsers no_names(false);
  no_names.Add(user("q1", "q1@example.com", "", "Ann", "Lee"));
  EXPECT_EQ(no_names.ByName("Ann", "Lee"), nullptr);
  EXPECT_EQ(no_names.ById("q1")->email(), "q1@example.com");
}

// Stored JSON and fetched values must be compared by meaning. Other member order and spacing is no
// change, so action 1 stays. The changed values use the same characters in another order, "ab"
// against "ba" and 12 against 21, so a comparison of lengths or of sorted characters would miss
// them.
TEST(SyncJob, AttributesCompareAsDecodedValues) {
  struct Case {
    const char* name;
    std::string stored;
    models::Any::Object fetched;
    po::ImportAction want;
  } cases[] = {
      {"members reordered",
       R"({"status":0, "dn":"cn=ann,ou=ab"})",
       {{"dn", models::Any("cn=ann,ou=ab")}, {"status", models::Any(0)}},
       1},
      {"a changed DN",
       R"({"dn":"cn=ann,ou=ba","status":0})",
       {{"dn", models::Any("cn=ann,ou=ab")}, {"status", models::Any(0)}},
       5},
      {"a changed status",
       R"({"dn":"cn=ann,ou=ab","status":12})",
       {{"dn", models::Any("cn=ann,ou=ab")}, {"status", models::Any(21)}},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.platform.AddUser(PlatformUser("p1", "ann@example.com"));
    po::ImportUser row;
    // Apart from the attribute this row agrees with both the fetched user and the platform user,
    // so a change to action 5 can come from the attribute alone.
    row.ThirdPartyID = "u1";
    row.FirstName = db::CipherText(std::string("Ann"));
    row.LastName = db::CipherText(std::string("Lee"));
    row.Email = db::CipherText(std::string("ann@example.com"));
    row.Attribute = db::CipherText(c.stored);
    row.Status = 2;
    row.MatchStatus = 1;
    row.Action = 1;
    row.MatchWorkerID = "p1";
    row.Type = "full_import";
    w.Put(row);
    auto fetched = Fetched("u1", "ann@example.com");
    fetched.Attribute = c.fetched;
    ASSERT_EQ(w.Stage(fetched).FailMsg, "");
    EXPECT_EQ(w.Row("u1")->Action, c.want);
  }
}

TEST(SyncJob, PlatformReadsAreTriedThreeTimes) {
  World w;
  // Two failures and then an answer: the third try succeeds, so the context is built and the
  // failures show only in the log.
  w.platform.AddHook("user_listSimpleUsers", PlatformHook{.message = "busy", .times = 2});
  auto ctx = GetSyncJobContext(w.svc(), "full_import", Source::kLdap);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();

  // Three failures use up every try, so building the context fails. The first hook is spent by now
  // and does not disturb this call.
  w.platform.AddHook("userGroup_listAllUserInGroups", PlatformHook{.message = "down", .times = 3});
  auto failed = GetSyncJobContext(w.svc(), "full_import", Source::kLdap);
  ASSERT_FALSE(failed.has_value());
  // The lines are taken once, after both contexts, so the counts below cover the two together.
  auto lines = w.logger->Lines();
  auto count = [&](std::string_view text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("[importData] GetAllSimpleUserList index: "), 2);
  EXPECT_EQ(count("[importData] ListAllUserInGroups err: "), 3);
  // Each failed try logs one line and giving up logs one more, which carries the try number. The
  // two texts differ right after the method's name, so neither count includes the other's lines.
  EXPECT_EQ(count("[importData] ListAllUserInGroups runInx: 3, err: "), 1);
}

TEST(SyncJob, OneRowPerUserWhenAThousandJobsRunAtOnce) {
  World w;
  // Just the first 100 of the 1000 fetched users have a platform user, so matched and unmatched
  // users are staged side by side.
  for (int i = 0; i < 100; ++i) {
    w.platform.AddUser(
        PlatformUser("p" + std::to_string(i), "u" + std::to_string(i) + "@example.com"));
  }
  // All jobs of both rounds share this one context, so its state is used by many threads at once.
  auto ctx = w.Context();
  JobPool pool(JobPoolOptions{.size = 1000, .logger = w.logger});
  // The first round inserts the rows. The second fetches the same users and has to find those rows
  // instead of adding to them.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<Job>> jobs;
    for (int i = 0; i < 1000; ++i) {
      jobs.push_back(std::make_unique<SyncJob>(
          ctx, Fetched("u" + std::to_string(i), "u" + std::to_string(i) + "@example.com")));
    }
    auto recorder = w.svc().NewRecorder("t", false);
    ASSERT_TRUE(RunJobs(pool, w.logger, kCtx, std::move(jobs), recorder));
    // The recorder is new in each round, so the second round counts 1000 again and not 2000.
    EXPECT_EQ(recorder->Meta().Success, 1000);
  }
  auto count = w.store->Count(dao::ImportUserQuery{.Source = Source::kLdap});
  ASSERT_TRUE(count.has_value());
  // Two rounds of 1000 jobs leave 1000 rows: neither jobs running together nor the repeat created
  // a duplicate.
  EXPECT_EQ(*count, 1000);
}

TEST(SyncJob, ARestagedPageWritesOnlyTheRowsThatChange) {
  World w;
  w.platform.AddUser(PlatformUser("p1", "a@example.com"));
  std::vector<model::ImportUserDTO> page = {
      Fetched("a", "a@example.com"), Fetched("b", "b@example.com"), Fetched("c", "c@example.com")};
  auto first = StagePage(*w.Context(), page);
  // Each row's version: a row written again gets a new one.
  auto versions = [&] {
    std::map<std::string, std::string> out;
    // xmin is PostgreSQL's own column with the transaction that wrote the current version of a
    // row. Any UPDATE changes it, even one that sets equal values, so it reveals writes that the
    // contents would not show.
    for (const auto& r : ::tavix::testing::PgRows(
             w.schema.name, "SELECT third_party_id, xmin::text FROM import_user")) {
      out[r[0]] = r[1];
    }
    return out;
  };
  auto before = versions();
  ASSERT_EQ(before.size(), 3u);

  // The only change between the two passes; a and b are staged again exactly as before.
  page[2].LastName = "Moved";
  auto again = StagePage(*w.Context(), page);
  ASSERT_EQ(again.size(), 3u);
  for (size_t i = 0; i < again.size(); ++i) {
    SCOPED_TRACE(page[i].ID);
    EXPECT_EQ(again[i].FailMsg, "");
    // All three users still get a result with the id of their row, including the two for which
    // nothing is written.
    EXPECT_EQ(again[i].ImportUserID, first[i].ImportUserID);
  }
  auto after = versions();
  // The same xmin as before means that the row was not touched by any write in between.
  EXPECT_EQ(after["a"], before["a"]);
  EXPECT_EQ(after["b"], before["b"]);
  EXPECT_NE(after["c"], before["c"]);
  EXPECT_EQ(w.Row("c")->LastName.String(), "Moved");
  EXPECT_EQ(w.Row("a")->MatchWorkerID, "p1");
}

TEST(SyncJob, APageFailsItsBadRowsAloneAndWritesTheOthers) {
  // The database refuses to write rows of ids starting "refused-"; an id
  // that is not UTF-8 cannot even be looked up.
  const std::string bad = "x\xff\xfe";
  struct Case {
    const char* name;
    std::vector<model::ImportUserDTO> page;
    // The ids that must fail; every other user of the page must be written in full.
    std::set<std::string> want_failed;
  };
  const Case cases[] = {
      {"the insert refuses one new row",
       {Fetched("n1", "n1@example.com"), Fetched("refused-new", "r@example.com"),
        Fetched("n3", "n3@example.com"), Fetched("old1", "moved1@example.com")},
       {"refused-new"}},
      {"the update refuses one changed row",
       {Fetched("n1", "n1@example.com"), Fetched("refused-old", "moved2@example.com"),
        Fetched("old1", "moved1@example.com"), Fetched("n2", "n2@example.com")},
       {"refused-old"}},
      {"the look-up refuses one id, another has none",
       {Fetched("n1", "n1@example.com"), Fetched(bad, "x@example.com"),
        Fetched("old1", "moved1@example.com"), Fetched(" ", "blank@example.com")},
       {bad, " "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    for (std::string id : {"old1", "refused-old"}) {
      po::ImportUser row;
      row.ThirdPartyID = id;
      row.FirstName = db::CipherText(std::string("Ann"));
      row.LastName = db::CipherText(std::string("Lee"));
      row.Email = db::CipherText(id + "@example.com");
      row.Attribute = db::CipherText(std::string("null"));
      row.Status = po::kImportUserPending;
      row.MatchStatus = po::kMatchNone;
      row.Action = po::kActionNew;
      row.Type = "full_import";
      w.Put(row);
    }
    // The trigger comes after the seeding, or the row "refused-old" could not be inserted. An
    // exception in it fails the whole statement, so if several rows are written in one statement,
    // a single bad row takes the good ones down too. The page has to recover from that.
    for (const char* sql : {R"(CREATE FUNCTION refuse_row() RETURNS trigger AS $$
        BEGIN
          IF NEW.third_party_id LIKE 'refused-%' THEN RAISE EXCEPTION 'row refused'; END IF;
          RETURN NEW;
        END $$ LANGUAGE plpgsql)",
                            "CREATE TRIGGER refuse_row BEFORE INSERT OR UPDATE ON import_user "
                            "FOR EACH ROW EXECUTE FUNCTION refuse_row()"}) {
      auto made = w.db->OrmDB()->Exec(sql);
      ASSERT_TRUE(made.has_value()) << made.error().Text();
    }

    auto results = StagePage(*w.Context(), c.page);
    // One result for each user, in the order of the page and failures included, which is what lets
    // the loop pair them by index.
    ASSERT_EQ(results.size(), c.page.size());
    for (size_t i = 0; i < c.page.size(); ++i) {
      const model::ImportUserDTO& user = c.page[i];
      const models::ImportResultUser& r = results[i];
      SCOPED_TRACE(user.ID);
      EXPECT_EQ(r.ThirdUserID, user.ID);
      if (c.want_failed.contains(user.ID)) {
        EXPECT_NE(r.FailMsg, "");
        // A failed user gets no row id, even if a row of an earlier import exists for it.
        EXPECT_EQ(r.ImportUserID, "");
        // A refused update leaves the old row as it was, with its seeded e-mail. Row is called
        // just for ids that the database accepts; for the malformed one its query would fail and
        // throw.
        if (user.ID == "refused-old") {
          EXPECT_EQ(w.Row(user.ID)->Email.String(), "refused-old@example.com");
        }
        if (user.ID == "refused-new") {
          // The text raised by the trigger must reach the user's message, so the failure is
          // reported with its real cause.
          EXPECT_NE(r.FailMsg.find("row refused"), std::string::npos) << r.FailMsg;
          EXPECT_FALSE(w.Row(user.ID).has_value());
        }
        // The checks below are for users that were written.
        continue;
      }
      EXPECT_EQ(r.FailMsg, "");
      auto row = w.Row(user.ID);
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ(row->UniqueID, r.ImportUserID);
      // For old1 this is the new address, which shows that the update went through although a
      // neighbour on the page failed.
      EXPECT_EQ(row->Email.String(), user.Email);
      EXPECT_EQ(row->Status, po::kImportUserPending);
    }
  }
}

}  // namespace
}  // namespace tavix::importer
