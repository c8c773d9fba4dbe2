// What an administrator does with the running service, end to end: the real
// binary over HTTP against PostgreSQL, a seeded slapd and the substitute user
// platform; a stop in the middle of a fetch and a restart; and the start-ups
// that must fail before anything listens.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "import_flows.h"
#include "lib/strings/quote.h"
#include "support/ldap_seed.h"
#include "support/pg_harness.h"
#include "support/process.h"
#include "support/seed_setting.h"
#include "support/slapd_harness.h"

namespace tavix::app {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using ::tavix::testing::FreeLoopbackPort;
using ::tavix::testing::PgRows;
using ::tavix::testing::SeedUserMail;
using ::tavix::testing::SlapdServer;
using testing::Curl;
using testing::EditProps;
using testing::LiveStagedRows;
using testing::RunningService;

constexpr int kSmallSeedUsers = 12;

// A small directory of its own: twelve users in nested units, two groups.
SlapdServer& SmallSlapd() {
  static SlapdServer* server = [] {
    auto seed = ::tavix::testing::MakeSeedLdif(
        {.users = kSmallSeedUsers, .groups = 2, .second_base_users = 1});
    return new SlapdServer({.seed_ldif = seed.first, .second_seed_ldif = seed.second});
  }();
  return *server;
}

class ServiceFlows : public testing::ImportFlows {};

TEST_F(ServiceFlows, DirectoryFetchedAndConfirmedOverHttpReachesThePlatform) {
  RunningService service(Options(true));
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  ASSERT_TRUE(service.process().WaitForOutput("APP STARTED")) << service.process().output();
  SetUpDirectory(service, SmallSlapd());

  json settings = {{"confirm_new_user", 1}, {"active_new_user", 1}, {"allow_exact_match", 1}};
  json saved = Call(service, "POST", "/api/v1/admin/import/ldap/provision_settings", settings);
  ASSERT_EQ(saved.value("code", -1), 1) << last_.body;
  json read = Call(service, "GET", "/api/v1/admin/import/ldap/provision_settings");
  ASSERT_EQ(read.value("code", -1), 1) << last_.body;
  EXPECT_EQ(read["data"].value("confirm_new_user", -1), 1) << last_.body;

  // The fetch hands its task over to the confirm the settings ask for.
  const std::string task_id = StartFetch(service);
  ASSERT_FALSE(task_id.empty());
  ASSERT_TRUE(service.process().WaitForOutput("[ImportConfirm] Done:", std::chrono::seconds(120)))
      << service.process().output();
  json meta = WaitFinished(service, task_id);
  EXPECT_TRUE(meta.value("confirm", false)) << meta.dump();
  EXPECT_EQ(meta.value("error", "?"), "") << meta.dump();

  json result = Call(service, "GET", "/api/v1/admin/import/result/" + task_id);
  ASSERT_EQ(result.value("code", -1), 1) << last_.body;
  EXPECT_EQ(result["data"].value("new_users", -1), kSmallSeedUsers) << last_.body;
  EXPECT_EQ(result["data"].value("create_failed", -1), 0) << last_.body;
  for (int i = 0; i < kSmallSeedUsers; ++i) {
    auto user = platform_.UserByEmail(SeedUserMail(i));
    ASSERT_TRUE(user.has_value()) << SeedUserMail(i);
    EXPECT_EQ(user->value("status", ""), "ACTIVE") << user->dump();
  }
  EXPECT_EQ(LiveStagedRows(service), std::make_pair(kSmallSeedUsers, kSmallSeedUsers));

  // An operation of each serving controller answers through the front.
  struct Operation {
    std::string controller;
    std::string path;
  };
  for (const Operation& op : std::vector<Operation>{
           {"directory", "/api/v1/admin/ldap/config/base"},
           {"import", "/api/v1/admin/import/ldap/provision_settings"},
           {"system", "/api/v1/admin/system/status"},
           {"identity provider", "/api/v1/idp/identity_provider"},
           {"test", "/test/api/v1/status"},
       }) {
    json a = Call(service, "GET", op.path);
    EXPECT_EQ(last_.status, 200) << op.controller << ": " << last_.body;
    EXPECT_FALSE(a.is_discarded()) << op.controller << ": " << last_.body;
    EXPECT_EQ(last_.body.find("has not yet been implemented"), std::string::npos)
        << op.controller << ": " << last_.body;
  }
  EXPECT_EQ(Call(service, "GET", "/api/v1/admin/ldap/config/base").value("code", -1), 1)
      << last_.body;
  StopCleanly(service);
}

// The text copy on standard output (on, as in every service test) with debug
// off: an import leaves no debug line there and no DN, name or e-mail of the
// directory in clear, and the copy carries exactly the messages of "all.log",
// masked the same way.
TEST_F(ServiceFlows, StandardOutputCopyHoldsTheFilesMessagesMaskedAlike) {
  RunningService service(Options(true));
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  SetUpDirectory(service, SmallSlapd());
  json settings = {{"confirm_new_user", 1}, {"active_new_user", 1}};
  ASSERT_EQ(Call(service, "POST", "/api/v1/admin/import/ldap/provision_settings", settings)
                .value("code", -1),
            1)
      << last_.body;
  const std::string task_id = StartFetch(service);
  ASSERT_FALSE(task_id.empty());
  ASSERT_TRUE(service.process().WaitForOutput("[ImportConfirm] Done:", std::chrono::seconds(120)))
      << service.process().output();
  EXPECT_EQ(WaitFinished(service, task_id).value("error", "?"), "");
  StopCleanly(service);
  ASSERT_TRUE(platform_.UserByEmail(SeedUserMail(0)).has_value());

  const std::string& out = service.process().output();
  EXPECT_EQ(out.find("level=debug"), std::string::npos) << out;
  for (int i = 0; i < kSmallSeedUsers; ++i) {
    for (const std::string& planted :
         {::tavix::testing::SeedUserDn(i), SeedUserMail(i), fmt::format("User {:04d}", i)}) {
      EXPECT_EQ(out.find(planted), std::string::npos) << planted << " in clear";
    }
  }
  // Messages as the copy quotes them, against those of the records.
  std::multiset<std::string> copied, recorded;
  re2::StringPiece in(out);
  std::string msg;
  while (RE2::FindAndConsume(&in, R"re( level=\w+ msg=("(?:[^"\\]|\\.)*"))re", &msg)) {
    copied.insert(msg);
  }
  std::ifstream all(service.dir() / "log" / "all.log");
  for (std::string line; std::getline(all, line);) {
    json record = json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << line;
    EXPECT_NE(record.value("level", ""), "debug") << line;
    recorded.insert(strings::Quote(record.value("message", "")));
  }
  EXPECT_GT(recorded.size(), 10u);
  EXPECT_EQ(copied, recorded);
  bool masked = false;
  for (const auto& m : recorded) masked = masked || m.find("***") != std::string::npos;
  EXPECT_TRUE(masked) << "no masked value on any line";
}

TEST_F(ServiceFlows, StopDuringAFetchThenTheNextFetchStagesEachUserOnce) {
  // 1,500 users: a second page after the one the stop follows.
  constexpr int kUsers = 1500;
  auto& slapd = ::tavix::testing::SharedSeededSlapd(kUsers);
  // Every user is on the platform already: the confirm that follows a fetch
  // binds them by their addresses instead of creating them one by one.
  for (int i = 0; i < kUsers; ++i) {
    platform_.AddUser({{"email", SeedUserMail(i)},
                       {"user_email", SeedUserMail(i)},
                       {"first_name", "User"},
                       {"last_name", fmt::format("{:04d}", i)}});
  }
  RunningService service(QuietOptions());
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  SetUpDirectory(service, slapd);
  const std::string stopped_task = StartFetch(service);
  ASSERT_FALSE(stopped_task.empty());
  // Stopped once the first page is staged.
  json meta = WaitTask(service, stopped_task, std::chrono::seconds(120),
                       [](const json& m) { return m.value("progress", 0) >= 1000; });
  ASSERT_FALSE(meta.value("finished", true)) << meta.dump();
  StopCleanly(service);
  ASSERT_FALSE(::testing::Test::HasFailure());

  // The source's lock went with the process: the next fetch runs to its end.
  service.Restart();
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  const std::string task_id = StartFetch(service);
  ASSERT_FALSE(task_id.empty());
  meta = WaitFinished(service, task_id, std::chrono::seconds(300));
  EXPECT_EQ(meta.value("error", "?"), "") << meta.dump();
  EXPECT_EQ(meta.value("error_code", "?"), "") << meta.dump();
  EXPECT_EQ(meta.value("failed", -1), 0) << meta.dump();
  EXPECT_EQ(LiveStagedRows(service), std::make_pair(kUsers, kUsers));
  StopCleanly(service);
}

TEST_F(ServiceFlows, StoredScheduledImportIsRegisteredBeforeTheFrontExists) {
  RunningService service(Options(true));
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  SetUpDirectory(service, SmallSlapd());
  json saved = Call(service, "POST", "/api/v1/admin/import/ldap/provision_settings",
                    {{"schedule_import", 7}});  // once a day
  ASSERT_EQ(saved.value("code", -1), 1) << last_.body;
  auto rows = PgRows(service.database(),
                     "SELECT count(*) FROM cron_task WHERE task = 'ScheduleImport' AND "
                     "deleted_at IS NULL");
  ASSERT_EQ(rows, (std::vector<std::vector<std::string>>{{"1"}}));
  StopCleanly(service);

  service.Restart();
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  ASSERT_TRUE(service.process().WaitForOutput("APP STARTED")) << service.process().output();
  const std::string& out = service.process().output();
  const auto read = out.find("[CRON] initTask len: 1");
  const auto done = out.find("[CRON] initTask done");
  const auto front = out.find("App started");
  ASSERT_NE(read, std::string::npos) << out;
  ASSERT_NE(done, std::string::npos) << out;
  ASSERT_NE(front, std::string::npos) << out;
  EXPECT_LT(read, done);
  EXPECT_LT(done, front) << out;
  EXPECT_EQ(out.find("[CRON] AddTask:"), std::string::npos) << out;
  EXPECT_EQ(out.find("[CRON] getJob:"), std::string::npos) << out;
  StopCleanly(service);
}

TEST_F(ServiceFlows, StartUpFailuresEndWithStatusOneBeforeAnythingListens) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> break_it;
    std::string logged;  // in the failure line
  };
  // The step that re-registers the scheduled imports comes after both.
  const std::string later_step = "[CRON] initTask";
  const std::vector<Case> cases = {
      {"database unreachable",
       [](const std::filesystem::path& props) {
         EditProps(props,
                   "  port: " + std::to_string(::tavix::testing::SharedPgServer().port) + "\n",
                   "  port: " + std::to_string(FreeLoopbackPort()) + "\n");
       },
       ""},
      {"the environment setting cannot be read",
       [](const std::filesystem::path& props) {
         // Every read of the stored setting fails in the database; the
         // other settings read as before.
         ::tavix::testing::SeedLocalSetting(props, "vqs.enable", "true");
         PgRows(::tavix::testing::ServiceDatabase(props), R"(
           ALTER TABLE leveldb RENAME TO leveldb_rows;
           CREATE FUNCTION refuse_read() RETURNS bytea LANGUAGE plpgsql
             AS $$ BEGIN RAISE EXCEPTION 'read refused'; END $$;
           CREATE VIEW leveldb AS
             SELECT id, key,
                    CASE WHEN key LIKE '%vqs.enable' THEN refuse_read() ELSE value END AS value,
                    status, create_time, update_time
             FROM leveldb_rows;)");
       },
       "read refused"},
  };
  const RunningService::Options platform_options = Options(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningService::Options options = platform_options;
    auto point_at_platform = platform_options.before_start;
    options.before_start = [&](const std::filesystem::path& props) {
      point_at_platform(props);
      c.break_it(props);
    };
    RunningService service(options);
    EXPECT_EQ(service.process().Wait(std::chrono::seconds(60)), 1) << service.process().output();
    const std::string& out = service.process().output();
    const auto failed = out.find("run Directory failed ");
    ASSERT_NE(failed, std::string::npos) << out;
    EXPECT_NE(out.find(c.logged, failed), std::string::npos) << out.substr(failed);
    EXPECT_FALSE(service.SawReadiness());
    EXPECT_EQ(out.find(later_step), std::string::npos) << out;
    EXPECT_EQ(out.find("App started"), std::string::npos) << out;
    EXPECT_EQ(Curl(service.Url("/api/v1/admin/ldap/config/base")).status, 0);
  }
}

}  // namespace
}  // namespace tavix::app

namespace tavix::app {
namespace TAVIX_TEST_UNIT {

TEST_F(ServiceFlows, ARunningFetchsTaskIdIsNoPassForAConfirmRequest) {
  RunningService service(Options(true));
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  ASSERT_TRUE(service.process().WaitForOutput("APP STARTED")) << service.process().output();
  SetUpDirectory(service, SmallSlapd());
  json saved = Call(service, "POST", "/api/v1/admin/import/ldap/provision_settings",
                    {{"confirm_new_user", 1}, {"active_new_user", 1}, {"allow_exact_match", 1}});
  ASSERT_EQ(saved.value("code", -1), 1) << last_.body;

  // Another session holds the staging table, so the fetch waits in its page.
  auto holder = HoldStagingTable(service);
  const std::string task_id = StartFetch(service);
  ASSERT_FALSE(task_id.empty());
  WaitTask(service, task_id, std::chrono::seconds(60),
           [](const json& meta) { return meta.value("total", 0) == kSmallSeedUsers; });

  // The request names the running fetch's task: refused like any other.
  Call(service, "POST", "/api/v1/admin/import/ldap/confirm",
       {{"task_id", task_id}, {"all_users", true}});
  EXPECT_NE(last_.body.find("CODE_DIRECTORY_IMPORT_TASK_IS_RUNNING"), std::string::npos)
      << last_.body;

  ReleaseStagingTable(service, *holder);
  json meta = WaitFinished(service, task_id);
  EXPECT_EQ(meta.value("failed", -1), 0) << meta.dump();
  json result = Call(service, "GET", "/api/v1/admin/import/result/" + task_id);
  ASSERT_EQ(result.value("code", -1), 1) << last_.body;
  EXPECT_EQ(result["data"].value("new_users", -1), kSmallSeedUsers) << last_.body;
  EXPECT_EQ(result["data"].value("failed", -1), 0) << last_.body;
  // One confirm ran under the task, and each user was staged and created once.
  auto records =
      PgRows(service.database(),
             "SELECT count(*), min(status) FROM import_record WHERE unique_id = '" + task_id + "'");
  EXPECT_EQ(records, (std::vector<std::vector<std::string>>{{"1", "3"}}));
  EXPECT_EQ(LiveStagedRows(service), std::make_pair(kSmallSeedUsers, kSmallSeedUsers));
  size_t created = 0;
  for (const auto& call : platform_.Calls()) created += call.method == "user_addUserSL" ? 1 : 0;
  EXPECT_EQ(created, static_cast<size_t>(kSmallSeedUsers));
  StopCleanly(service);
}

// The platform gone once the fetch has read its users and before the confirm
// creates any: nobody is created, and the result, record and progress say
// so instead of counting the selection as done.
TEST_F(ServiceFlows, APlatformGoneBeforeTheCreationsFailsEveryUserAndTheRun) {
  RunningService service(Options(true));
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  ASSERT_TRUE(service.process().WaitForOutput("APP STARTED")) << service.process().output();
  SetUpDirectory(service, SmallSlapd());
  ASSERT_EQ(Call(service, "POST", "/api/v1/admin/import/ldap/provision_settings",
                 {{"confirm_new_user", 1}, {"active_new_user", 1}, {"allow_exact_match", 1}})
                .value("code", -1),
            1)
      << last_.body;
  auto holder = HoldStagingTable(service);
  const std::string task_id = StartFetch(service);
  ASSERT_FALSE(task_id.empty());
  // The fetch has read the platform's users and waits to write its page.
  ASSERT_TRUE(service.process().WaitForOutput("[importData] start init job ctx done",
                                              std::chrono::seconds(60)))
      << service.process().output();
  platform_.StopUnix();
  ReleaseStagingTable(service, *holder);
  // The run ends while the platform is away; it is back for the requests
  // that read the outcome (they are checked against it).
  ASSERT_TRUE(
      service.process().WaitForOutput("[ImportConfirm] action failed", std::chrono::seconds(240)))
      << service.process().output();
  platform_.ListenUnix(socket_);
  json meta = WaitTask(service, task_id, std::chrono::seconds(300), [](const json& m) {
    return m.value("confirm", false) && m.value("finished", false);
  });
  for (int i = 0; i < kSmallSeedUsers; ++i) {
    EXPECT_FALSE(platform_.UserByEmail(SeedUserMail(i)).has_value()) << SeedUserMail(i);
  }
  EXPECT_EQ(RunNumbers(service, task_id, meta),
            fmt::format("progress total {0} success 0 failed {0} create_failed {0} error_code "
                        "'CODE_DIRECTORY_ADD_USER_FAILED'; result new 0 success 0 failed {0}; "
                        "record status 2 new 0 error_msg 'CODE_DIRECTORY_ADD_USER_FAILED'",
                        kSmallSeedUsers));
  StopCleanly(service);
}

// Directory users that share an address, exactly or but for its case: the
// first of each is created, the other fails with the address taken (the
// platform tells the cases apart, the next fetch's matching would not), and
// the numbers count what the platform holds.
TEST_F(ServiceFlows, UsersSharingAnAddressAreCreatedOnceAndTheOthersFail) {
  constexpr int kUsers = 6;
  auto seed =
      ::tavix::testing::MakeSeedLdif({.users = kUsers, .groups = 1, .second_base_users = 0});
  auto share = [&](int from, const std::string& to) {
    const std::string line = "mail: " + SeedUserMail(from) + "\n";
    auto at = seed.first.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    seed.first.replace(at, line.size(), "mail: " + to + "\n");
  };
  std::string upper = SeedUserMail(2);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  share(1, SeedUserMail(0));
  share(3, upper);
  SlapdServer slapd({.seed_ldif = seed.first, .second_seed_ldif = seed.second});

  RunningService service(Options(true));
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  SetUpDirectory(service, slapd);
  ASSERT_EQ(Call(service, "POST", "/api/v1/admin/import/ldap/provision_settings",
                 {{"confirm_new_user", 1}, {"active_new_user", 1}, {"allow_exact_match", 1}})
                .value("code", -1),
            1)
      << last_.body;
  const std::string task_id = StartFetch(service);
  ASSERT_FALSE(task_id.empty());
  json meta = WaitTask(service, task_id, std::chrono::seconds(120), [](const json& m) {
    return m.value("confirm", false) && m.value("finished", false);
  });
  size_t created = 0;
  for (const auto& call : platform_.Calls()) created += call.method == "user_addUserSL" ? 1 : 0;
  EXPECT_EQ(created, 4u);
  for (int i : {0, 4, 5}) EXPECT_TRUE(platform_.UserByEmail(SeedUserMail(i))) << SeedUserMail(i);
  EXPECT_NE(platform_.UserByEmail(SeedUserMail(2)).has_value(),
            platform_.UserByEmail(upper).has_value());
  EXPECT_EQ(RunNumbers(service, task_id, meta),
            "progress total 6 success 4 failed 2 create_failed 2 error_code ''; result new 4 "
            "success 4 failed 2; record status 3 new 4 error_msg '2 users could not be imported: "
            "see the import log'");
  StopCleanly(service);
}

// A run cut short by the end of its process (kill -9 in the middle of its
// creations) is recorded as failed, interrupted, by the next start; a run
// of the new process is not touched.
TEST_F(ServiceFlows, ARunLeftRunningByAKilledProcessFailsAtTheNextStart) {
  RunningService service(Options(true));
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  SetUpDirectory(service, SmallSlapd());
  platform_.AddHook("user_addUserSL", {.kind = ::tavix::testing::PlatformHook::Kind::kDelay,
                                       .delay = std::chrono::milliseconds(500)});
  const std::string task_id = StartFetch(service);
  ASSERT_FALSE(task_id.empty());
  const auto record = [&] {
    auto rows =
        PgRows(service.database(),
               "SELECT status, error_msg FROM import_record WHERE unique_id = '" + task_id + "'");
    return rows.size() == 1 ? rows[0] : std::vector<std::string>{};
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!testing::Called(platform_, "user_addUserSL") &&
         std::chrono::steady_clock::now() < deadline) {
    service.process().WaitForOutput("\x01", std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(testing::Called(platform_, "user_addUserSL"));
  service.process().Signal(SIGKILL);
  service.process().Wait();
  ASSERT_EQ(record().size(), 2u);
  EXPECT_EQ(record()[0], "1");
  platform_.ClearHooks();

  service.Restart();
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  EXPECT_EQ(record(), (std::vector<std::string>{"2", "CODE_DIRECTORY_IMPORT_INTERRUPTED"}));
  // The next run goes on under a lock the killed process no longer holds.
  const std::string next = StartFetch(service);
  ASSERT_FALSE(next.empty());
  json meta = WaitTask(service, next, std::chrono::seconds(120), [](const json& m) {
    return m.value("confirm", false) && m.value("finished", false);
  });
  EXPECT_EQ(meta.value("error_code", "?"), "") << meta.dump();
  StopCleanly(service);
}

}  // namespace
}  // namespace tavix::app
