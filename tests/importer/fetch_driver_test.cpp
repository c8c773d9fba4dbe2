// The fetch task in a process of its own (import_driver_main) that is killed
// mid-page and inside the gone-user step, then started again: the staging
// store converges on one live row per directory user and never deletes or
// marks a user still in the directory.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <set>

#include "support/build_paths.h"
#include "support/ldap_seed.h"
#include "support/pg_harness.h"
#include "support/process.h"
#include "support/running_service.h"
#include "support/slapd_harness.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::testing {
namespace TAVIX_TEST_UNIT {

const std::string kDriver = std::string(TAVIX_TEST_BIN_DIR) + "/import_driver_main";

// The database named in a properties file written by WriteServiceProperties.
std::string DatabaseOf(const std::string& props) {
  std::ifstream in(props);
  for (std::string line; std::getline(in, line);) {
    if (auto at = line.find("  name: ");
        at == 0 && line.find("tavix-directory") == std::string::npos) {
      return line.substr(8);
    }
  }
  return "";
}

struct Staged {
  std::multiset<std::string> live;  // third-party ids of live rows
  std::set<std::string> deleted;    // ... of soft-deleted rows
  int marked = 0;                   // live rows to be deactivated
};

Staged ReadStaged(const std::string& db) {
  Staged out;
  PGconn* c = PQconnectdb(PgConnString(db).c_str());
  EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, "SELECT third_party_id, deleted_at IS NULL, action FROM import_user");
  EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
  for (int i = 0; i < PQntuples(r); ++i) {
    std::string id = PQgetvalue(r, i, 0);
    if (std::string(PQgetvalue(r, i, 1)) == "t") {
      out.live.insert(id);
      out.marked += std::string(PQgetvalue(r, i, 2)) == "3";
    } else {
      out.deleted.insert(id);
    }
  }
  PQclear(r);
  PQfinish(c);
  return out;
}

class FetchDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.ListenUnix(socket_);
    props_ = WriteServiceProperties(dir_.path(), "fetchdrv");
    db_ = DatabaseOf(props_);
    ASSERT_FALSE(db_.empty());
  }
  std::vector<std::string> Argv() {
    return {
        kDriver,    "--prop", props_, "--ldap", slapd_.host() + ":" + std::to_string(slapd_.port()),
        "--socket", socket_,  "--op", "fetch",  "--trigger",
        "auto"};
  }
  // Runs the driver to its end; its exit status. Leak checks at exit are
  // the driver's own tests' business, not this one's.
  int RunToEnd() {
    ChildProcess p(Argv(), kEnv);
    int rc = p.Wait(std::chrono::minutes(5));
    const std::string& out = p.output();
    auto at = out.find("PROGRESS ");
    EXPECT_NE(at, std::string::npos) << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
    if (rc != 0 && at != std::string::npos) ADD_FAILURE() << out.substr(at, 600);
    return rc;
  }
  inline static const std::map<std::string, std::string> kEnv = {
      {"ASAN_OPTIONS", "detect_leaks=0"}};
  // Starts the driver and kills it the moment `line` appears in its output.
  void KillAt(const std::string& line) {
    ChildProcess p(Argv(), kEnv);
    ASSERT_TRUE(p.WaitForOutput(line, std::chrono::minutes(2))) << p.output();
    p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait(), -1);
  }

  SlapdServer slapd_{{MakeSeedLdif({3000, 10, 0}).first, ""}};
  TempDir dir_{"fetchdrv"};
  std::string socket_ = (dir_ / "qrv.sock").string();
  SubstituteUserPlatform platform_;
  std::string props_;
  std::string db_;
};

TEST_F(FetchDriverTest, KilledFetchesConvergeWithoutLosingPresentUsers) {
  // Killed while page 0 is being staged, then run again to its end.
  KillAt("[importData] FetchByPage users: 1000");
  ASSERT_EQ(RunToEnd(), 0);
  Staged first = ReadStaged(db_);
  ASSERT_EQ(first.live.size(), 3000u);
  ASSERT_EQ(std::set<std::string>(first.live.begin(), first.live.end()).size(), 3000u);
  // The fetch renewed the table's statistics for the statements after it.
  auto measured = PgRows(db_, "SELECT reltuples FROM pg_class WHERE relname = 'import_user'");
  ASSERT_EQ(measured.size(), 1u);
  EXPECT_GE(std::stod(measured[0][0]), 3000.0);

  // 1,000 users leave; the next fetch is killed as it starts treating them.
  const std::string dns = (dir_ / "gone.txt").string();
  {
    std::ofstream f(dns);
    for (int i = 0; i < 1000; ++i) f << SeedUserDn(i) << "\n";
  }
  auto del = RunCommand({"ldapdelete", "-x", "-H", slapd_.Url(), "-D", SlapdServer::kAdminDn, "-w",
                         SlapdServer::kAdminPassword, "-f", dns});
  ASSERT_EQ(del.exit_code, 0) << del.output;
  KillAt("[importData] needDelIDs: 1000");
  ASSERT_EQ(RunToEnd(), 0);

  Staged after = ReadStaged(db_);
  EXPECT_EQ(after.live.size(), 2000u);
  EXPECT_EQ(std::set<std::string>(after.live.begin(), after.live.end()).size(), 2000u);
  EXPECT_EQ(after.marked, 0);
  for (const auto& id : after.live) {
    EXPECT_TRUE(first.live.contains(id)) << id;
    EXPECT_FALSE(after.deleted.contains(id)) << "a present user's row was deleted: " << id;
  }
}

}  // namespace
}  // namespace tavix::testing
