// The import as an administrator drives it through the running service: the
// directory set up against a slapd, a fetch started, its task's progress
// polled, and the staged rows the database holds.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "service_fixture.h"
#include "support/pg_harness.h"
#include "support/process.h"
#include "support/slapd_harness.h"

namespace tavix::app::testing {

inline nlohmann::json SetupBody(const ::tavix::testing::SlapdServer& slapd) {
  return {{"ldap_impl", "ldap"},
          {"host", slapd.host()},
          {"port", slapd.port()},
          {"bind_dn", ::tavix::testing::SlapdServer::kAdminDn},
          {"bind_password", ::tavix::testing::SlapdServer::kAdminPassword},
          {"root_dn", ::tavix::testing::SlapdServer::kBase}};
}

// Live staged rows of the service's database: all of them, and the distinct
// directory ids among them.
inline std::pair<int, int> LiveStagedRows(const RunningService& service) {
  auto rows =
      ::tavix::testing::PgRows(service.database(),
                               "SELECT count(*), count(DISTINCT third_party_id) FROM import_user "
                               "WHERE deleted_at IS NULL");
  if (rows.size() != 1) return {-1, -1};
  return {std::stoi(rows[0][0]), std::stoi(rows[0][1])};
}

// Replaces the first `from` of the properties file with `to`.
inline void EditProps(const std::filesystem::path& props, const std::string& from,
                      const std::string& to) {
  std::stringstream text;
  text << std::ifstream(props).rdbuf();
  std::string s = text.str();
  auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << s;
  s.replace(at, from.size(), to);
  std::ofstream(props, std::ios::trunc) << s;
}

class ImportFlows : public ServiceTest {
 protected:
  // Sets the directory up against `slapd` with every unit in the import scope.
  void SetUpDirectory(RunningService& service, const ::tavix::testing::SlapdServer& slapd) {
    nlohmann::json setup = Call(service, "POST", "/api/v1/admin/ldap/setup", SetupBody(slapd));
    ASSERT_EQ(setup.value("code", -1), 1) << last_.body;
    nlohmann::json scope =
        Call(service, "POST", "/api/v1/admin/ldap/import-scope", {{"is_all", true}});
    ASSERT_EQ(scope.value("code", -1), 1) << last_.body;
  }

  // Provision settings under which a fetch confirms its new users at once.
  void ConfirmNewUsers(RunningService& service) {
    nlohmann::json saved =
        Call(service, "POST", "/api/v1/admin/import/ldap/provision_settings",
             {{"confirm_new_user", 1}, {"active_new_user", 1}, {"allow_exact_match", 1}});
    ASSERT_EQ(saved.value("code", -1), 1) << last_.body;
  }

  // Starts a manual fetch of the directory; its task id.
  std::string StartFetch(RunningService& service) {
    nlohmann::json fetch =
        Call(service, "POST", "/api/v1/admin/import/ldap/fetch", {{"import_type", "full_import"}});
    EXPECT_EQ(fetch.value("code", -1), 1) << last_.body;
    if (!fetch.contains("data") || !fetch["data"].is_object()) return "";
    return fetch["data"].value("task_id", "");
  }

  // Polls the task's progress until `reached` holds for it; its last record.
  nlohmann::json WaitTask(RunningService& service, const std::string& task_id,
                          std::chrono::seconds timeout,
                          const std::function<bool(const nlohmann::json&)>& reached) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    nlohmann::json meta;
    while (std::chrono::steady_clock::now() < deadline) {
      nlohmann::json a = Call(service, "GET", "/api/v1/admin/import/progress/" + task_id);
      if (a.contains("data") && a["data"].is_object()) {
        meta = a["data"];
        if (reached(meta)) return meta;
      }
      // Reads the service's output meanwhile: a full pipe would stop it.
      service.process().WaitForOutput("\x01", std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "task " << task_id << " did not get there: " << meta.dump();
    return meta;
  }
  // Options without a copy of the log on standard output: at the sizes of
  // the stop tests nobody would read it fast enough (the files under "log"
  // keep it).
  RunningService::Options QuietOptions() {
    RunningService::Options options = Options(true);
    auto point_at_platform = options.before_start;
    options.before_start = [point_at_platform](const std::filesystem::path& props) {
      point_at_platform(props);
      EditProps(props, "  std: true\n", "  std: false\n");
    };
    return options;
  }
  // Another session takes the staging table, so that a fetch's first page
  // waits to be written; returns once the lock is held.
  std::unique_ptr<::tavix::testing::ChildProcess> HoldStagingTable(RunningService& service) {
    auto holder = std::make_unique<::tavix::testing::ChildProcess>(std::vector<std::string>{
        "psql", ::tavix::testing::PgConnString(service.database()), "-c",
        "BEGIN; LOCK TABLE import_user IN EXCLUSIVE MODE; SELECT pg_sleep(300); COMMIT;"});
    const std::string held =
        "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
        "WHERE c.relname = 'import_user' AND l.mode = 'ExclusiveLock' AND l.granted";
    while (::tavix::testing::PgRows(service.database(), held).at(0).at(0) != "1") {
      holder->WaitForOutput("\x01", std::chrono::milliseconds(20));
    }
    return holder;
  }
  // Ends the session HoldStagingTable started.
  static void ReleaseStagingTable(RunningService& service, ::tavix::testing::ChildProcess& holder) {
    ::tavix::testing::PgRows(service.database(),
                             "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                             "WHERE pid <> pg_backend_pid() AND query LIKE '%pg_sleep(300)%'");
    holder.Wait();
  }

  // The numbers a run's progress, result and record end with, as one line.
  std::string RunNumbers(RunningService& service, const std::string& task_id,
                         const nlohmann::json& meta) {
    nlohmann::json result = Call(service, "GET", "/api/v1/admin/import/result/" + task_id);
    const nlohmann::json r =
        result.is_object() && result.contains("data") && result["data"].is_object()
            ? result["data"]
            : nlohmann::json::object();
    auto rec = ::tavix::testing::PgRows(
        service.database(),
        "SELECT status, error_msg, new_user_num FROM import_record WHERE unique_id = '" + task_id +
            "'");
    const bool one = rec.size() == 1;
    return fmt::format(
        "progress total {} success {} failed {} create_failed {} error_code '{}'; result new {} "
        "success {} failed {}; record status {} new {} error_msg '{}'",
        meta.value("total", -1), meta.value("success", -1), meta.value("failed", -1),
        meta.value("create_failed", -1), meta.value("error_code", "?"), r.value("new_users", -1),
        r.value("success", -1), r.value("failed", -1), one ? rec[0][0] : "?", one ? rec[0][2] : "?",
        one ? rec[0][1] : "?");
  }

  nlohmann::json WaitFinished(RunningService& service, const std::string& task_id,
                              std::chrono::seconds timeout = std::chrono::seconds(120)) {
    return WaitTask(service, task_id, timeout,
                    [](const nlohmann::json& meta) { return meta.value("finished", false); });
  }
};

}  // namespace tavix::app::testing
