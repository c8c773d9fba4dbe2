// The import as an administrator drives it through the running service: the
// directory set up against a slapd, a fetch started, its task's progress
// polled, and the staged rows the database holds.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include "service_fixture.h"
#include "support/pg_harness.h"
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
  nlohmann::json WaitFinished(RunningService& service, const std::string& task_id,
                              std::chrono::seconds timeout = std::chrono::seconds(120)) {
    return WaitTask(service, task_id, timeout,
                    [](const nlohmann::json& meta) { return meta.value("finished", false); });
  }
};

}  // namespace tavix::app::testing
