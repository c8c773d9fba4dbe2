// What the service tells of a run that fails, through the real binary: a
// database connection dropped under the confirm's page read, the same run
// asked for again, its progress after a restart, and a fetch whose
// directory went away.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "data/po/import_record_po.h"
#include "import_flows.h"
#include "support/ldap_seed.h"
#include "support/pg_harness.h"
#include "support/process.h"
#include "support/slapd_harness.h"

namespace tavix::app {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using ::tavix::testing::PgRows;
using ::tavix::testing::SlapdServer;
using testing::RunningService;

constexpr int kUsers = 12;

// The rows of a page answer, whatever its list is called.
json Items(const json& answer) {
  if (!answer.contains("data")) return json::array();
  const json& data = answer["data"];
  if (data.is_array()) return data;
  if (data.is_object()) {
    for (const auto& [key, value] : data.items()) {
      if (value.is_array()) return value;
    }
  }
  return json::array();
}

class ConfirmOutcomes : public testing::ImportFlows {
 protected:
  // Another session takes the staging table so that even its reads wait;
  // returns once the lock is held.
  std::unique_ptr<::tavix::testing::ChildProcess> LockStagingTable(RunningService& service) {
    auto holder = std::make_unique<::tavix::testing::ChildProcess>(std::vector<std::string>{
        "psql", ::tavix::testing::PgConnString(service.database()), "-c",
        "BEGIN; LOCK TABLE import_user IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(300); COMMIT;"});
    WaitRows(service,
             "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE "
             "c.relname = 'import_user' AND l.mode = 'AccessExclusiveLock' AND l.granted");
    return holder;
  }
  // Waits until the count `sql` answers is not 0.
  void WaitRows(RunningService& service, const std::string& sql) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (PgRows(service.database(), sql).at(0).at(0) == "0") {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << sql;
      service.process().WaitForOutput("\x01", std::chrono::milliseconds(20));
    }
  }
  // The messages of the run's log lines, by staged row.
  std::map<std::string, std::string> LogMsgs(RunningService& service, const std::string& task) {
    json lines = Call(service, "POST", "/api/v1/admin/import/ldap/logs?page_num=1&page_size=100",
                      {{"record_id", task}});
    std::map<std::string, std::string> out;
    for (const auto& l : Items(lines)) {
      out[l.value("import_user_id", "")] = l.value("msg", "?");
    }
    return out;
  }
};

TEST_F(ConfirmOutcomes, AFailedRunIsNamedUserByUserAndStaysAsItEnded) {
  auto seed =
      ::tavix::testing::MakeSeedLdif({.users = kUsers, .groups = 1, .second_base_users = 0});
  SlapdServer slapd({.seed_ldif = seed.first, .second_seed_ldif = seed.second});
  RunningService service(Options(true));
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  SetUpDirectory(service, slapd);
  ConfirmNewUsers(service);

  // The confirm's selection writes its record last: that write is held a
  // moment, the staging table is locked meanwhile, and the connection of
  // the creation step's read that waits on it is dropped.
  PgRows(service.database(),
         "CREATE TABLE slow_once (x int); CREATE FUNCTION slow_once() RETURNS trigger AS $$ BEGIN "
         "IF NOT EXISTS (SELECT 1 FROM slow_once) THEN INSERT INTO slow_once VALUES (1); PERFORM "
         "pg_sleep(3); END IF; RETURN NEW; END $$ LANGUAGE plpgsql; CREATE TRIGGER slow_once "
         "BEFORE UPDATE ON import_record FOR EACH ROW EXECUTE FUNCTION slow_once(); SELECT 1");
  const std::string task = StartFetch(service);
  ASSERT_FALSE(task.empty());
  WaitRows(service,
           "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND query LIKE "
           "'%import_record%'");
  auto holder = LockStagingTable(service);
  const std::string waiting =
      "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = "
      "'import_user' AND NOT l.granted";
  WaitRows(service, waiting);
  PgRows(service.database(),
         "SELECT pg_terminate_backend(l.pid) FROM pg_locks l JOIN pg_class c ON c.oid = "
         "l.relation WHERE c.relname = 'import_user' AND NOT l.granted");
  PgRows(service.database(),
         "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
         "AND query LIKE '%pg_sleep(300)%'");
  holder->Wait();

  json meta = WaitTask(service, task, std::chrono::seconds(120), [](const json& m) {
    return m.value("confirm", false) && m.value("finished", false);
  });
  EXPECT_EQ(RunNumbers(service, task, meta),
            fmt::format("progress total {0} success 0 failed {0} create_failed {0} error_code "
                        "'CODE_DIRECTORY_DB'; result new 0 success 0 failed {0}; record status 2 "
                        "new 0 error_msg 'CODE_DIRECTORY_DB'",
                        kUsers));
  EXPECT_FALSE(testing::Called(platform_, "user_addUserSL"));
  auto msgs = LogMsgs(service, task);
  EXPECT_EQ(msgs.size(), static_cast<size_t>(kUsers)) << last_.body;
  for (const auto& [row, msg] : msgs) EXPECT_EQ(msg, "CODE_DIRECTORY_DB") << row;

  // The failed run is not confirmed again under its id: a new fetch is.
  json again = Call(service, "POST", "/api/v1/admin/import/ldap/confirm",
                    {{"task_id", task}, {"all_users", true}});
  EXPECT_EQ(again.value("codeS", ""), "CODE_DIRECTORY_IMPORT_TASK_DONE") << last_.body;
  EXPECT_NE(again.value("msg", "").find("new fetch"), std::string::npos) << last_.body;
  json unknown = Call(service, "POST", "/api/v1/admin/import/ldap/confirm",
                      {{"task_id", "no-such-task"}, {"all_users", true}});
  EXPECT_EQ(unknown.value("codeS", ""), "CODE_DIRECTORY_IMPORT_TASK_DONE") << last_.body;
  EXPECT_EQ(PgRows(service.database(), "SELECT count(*) FROM import_record").at(0).at(0), "1");

  // After a restart the task is no longer in memory: its record answers.
  service.Restart();
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  json after = Call(service, "GET", "/api/v1/admin/import/progress/" + task);
  ASSERT_TRUE(after.contains("data") && after["data"].is_object()) << last_.body;
  EXPECT_TRUE(after["data"].value("finished", false)) << last_.body;
  EXPECT_EQ(after["data"].value("error_code", ""), "CODE_DIRECTORY_DB") << last_.body;
  json never = Call(service, "GET", "/api/v1/admin/import/progress/no-such-task");
  EXPECT_TRUE(never.contains("data") && never["data"].is_null()) << last_.body;

  // A fetch whose directory is gone is a failed run of its own; the listing
  // shows each run's own code.
  slapd.Kill();
  const std::string dead = StartFetch(service);
  ASSERT_FALSE(dead.empty());
  json failed = WaitFinished(service, dead);
  ASSERT_NE(failed.value("error_code", ""), "") << failed.dump();
  auto rows = PgRows(service.database(),
                     "SELECT status, error_msg FROM import_record WHERE "
                     "unique_id = '" +
                         dead + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], std::to_string(po::kImportRecordFailed));
  EXPECT_EQ(rows[0][1], failed.value("error_code", ""));
  json listed =
      Call(service, "POST", "/api/v1/admin/import/ldap/records?page_num=1&page_size=10", json{});
  std::map<std::string, std::string> code_of;
  for (const auto& r : Items(listed)) {
    code_of[r.value("unique_id", "")] = r.value("error_msg", "?");
  }
  EXPECT_EQ(code_of, (std::map<std::string, std::string>{{task, "CODE_DIRECTORY_DB"},
                                                         {dead, failed.value("error_code", "")}}))
      << last_.body;
  StopCleanly(service);
}

}  // namespace
}  // namespace tavix::app
