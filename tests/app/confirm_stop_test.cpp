// SIGTERM in the middle of a confirm run of the real binary, and the run after
// a restart: the service ends soon at whichever step it was, and no user is
// lost or created twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>

#include "data/po/import_record_po.h"
#include "data/po/import_user_po.h"
#include "import_flows.h"
#include "support/ldap_seed.h"
#include "support/pg_harness.h"
#include "support/slapd_harness.h"

namespace tavix::app {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using ::tavix::testing::PgRows;
using ::tavix::testing::SeedUserMail;
using testing::LiveStagedRows;
using testing::RunningService;

// Where a confirm is when SIGTERM comes: at the `nth` call of a platform
// method whose every call is answered `delay` late, so the run is still
// there (step 2's creations, step 7's profile-master calls, step 9's events).
struct ConfirmStopPoint {
  std::string method;
  size_t nth;
  std::chrono::milliseconds delay;
};

void PrintTo(const ConfirmStopPoint& p, std::ostream* os) {
  *os << p.method << " #" << p.nth << ", answered " << p.delay.count() << " ms late";
}

class ConfirmStop : public testing::ImportFlows,
                    public ::testing::WithParamInterface<ConfirmStopPoint> {
 protected:
  // Waits until the platform has seen `n` calls of `method`.
  bool WaitForMethodCalls(RunningService& service, const std::string& method, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (std::chrono::steady_clock::now() < deadline) {
      size_t seen = 0;
      for (const auto& call : platform_.Calls()) seen += call.method == method;
      if (seen >= n) return true;
      service.process().WaitForOutput("\x01", std::chrono::milliseconds(50));
    }
    return false;
  }
};

// SIGTERM in the middle of a confirm of 1,000 new users: the service ends
// well within the time a step would still take, the run's record says it
// failed, and after a restart the next fetch and its confirm finish the
// rest: every user created once (a second creation would fail on its taken
// address), every row applied and bound to its user.
TEST_P(ConfirmStop, TheServiceEndsSoonAndTheNextRunFinishesTheRest) {
  constexpr int kUsers = 1000;
  const ConfirmStopPoint& point = GetParam();
  auto& slapd = ::tavix::testing::SharedSeededSlapd(kUsers);
  RunningService service(QuietOptions());
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  SetUpDirectory(service, slapd);
  json settings = {{"confirm_new_user", 1}, {"active_new_user", 1}, {"allow_exact_match", 1}};
  ASSERT_EQ(Call(service, "POST", "/api/v1/admin/import/ldap/provision_settings", settings)
                .value("code", -1),
            1)
      << last_.body;

  platform_.AddHook(point.method,
                    {.kind = ::tavix::testing::PlatformHook::Kind::kDelay, .delay = point.delay});
  const std::string stopped_task = StartFetch(service);
  ASSERT_FALSE(stopped_task.empty());
  ASSERT_TRUE(WaitForMethodCalls(service, point.method, point.nth)) << point.method;
  const auto stop_started = std::chrono::steady_clock::now();
  service.process().Signal(SIGTERM);
  EXPECT_EQ(service.process().Wait(std::chrono::seconds(120)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, std::chrono::seconds(10));
  auto record = PgRows(service.database(),
                       "SELECT status FROM import_record WHERE unique_id = '" + stopped_task + "'");
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0][0], std::to_string(po::kImportRecordFailed));
  platform_.ClearHooks();

  service.Restart();
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  const std::string task_id = StartFetch(service);
  ASSERT_FALSE(task_id.empty());
  json meta = WaitTask(service, task_id, std::chrono::seconds(300), [](const json& m) {
    return m.value("confirm", false) && m.value("finished", false);
  });
  EXPECT_EQ(meta.value("error", "?"), "") << meta.dump();
  EXPECT_EQ(meta.value("failed", -1), 0) << meta.dump();

  std::map<std::string, std::string> bound;  // e-mail -> the platform user its row is bound to
  for (const auto& row : PgRows(service.database(),
                                "SELECT third_party_id, match_worker_id, status FROM import_user "
                                "WHERE deleted_at IS NULL")) {
    EXPECT_EQ(row[2], std::to_string(po::kImportUserApplied)) << row[0];
    bound[row[0]] = row[1];
  }
  EXPECT_EQ(bound.size(), static_cast<size_t>(kUsers));
  EXPECT_EQ(LiveStagedRows(service), std::make_pair(kUsers, kUsers));
  int lost = 0;
  for (int i = 0; i < kUsers; ++i) {
    if (!platform_.UserByEmail(SeedUserMail(i)) && ++lost <= 5) {
      ADD_FAILURE() << "not on the platform: " << SeedUserMail(i);
    }
  }
  EXPECT_EQ(lost, 0);
  std::set<std::string> workers;
  for (const auto& [third, worker] : bound) {
    EXPECT_FALSE(worker.empty()) << third;
    EXPECT_TRUE(platform_.User(worker).has_value()) << third << " -> " << worker;
    workers.insert(worker);
  }
  EXPECT_EQ(workers.size(), static_cast<size_t>(kUsers));
  StopCleanly(service);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ConfirmStop,
    ::testing::Values(ConfirmStopPoint{"user_addUserSL", 500, std::chrono::milliseconds(5)},
                      ConfirmStopPoint{"user_updateUsersProfileMaster", 2,
                                       std::chrono::milliseconds(2000)},
                      ConfirmStopPoint{"logs_syncPublish", 200, std::chrono::milliseconds(30)}),
    [](const ::testing::TestParamInfo<ConfirmStopPoint>& info) {
      std::string name = info.param.method;
      std::erase(name, '_');
      return name;
    });

}  // namespace
}  // namespace tavix::app
