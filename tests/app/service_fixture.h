// The service binary as the wiring builds it, against a real database and the
// substitute user platform on its unix socket, with a caller ("admin") that
// holds every scope of the directory's operations.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/running_service.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::app::testing {

using ::tavix::testing::Curl;
using ::tavix::testing::HttpAnswer;
using ::tavix::testing::RunningService;
using ::tavix::testing::SubstituteUserPlatform;

inline constexpr const char* kAdminScopes[] = {
    "view:directory:ldap-config",         "edit:directory:ldap-config",
    "view:directory:ldap-import",         "edit:directory:ldap-import",
    "view:directory:ldap-import-setting", "edit:directory:ldap-import-setting",
    "view:directory:oauth-config",        "edit:directory:oauth-config",
    "edit:directory:oauth-import"};

// Points the service's properties at the platform socket.
inline void UsePlatformSocket(const std::filesystem::path& props_file, const std::string& socket) {
  std::stringstream text;
  text << std::ifstream(props_file).rdbuf();
  std::string s = text.str();
  const std::string section = "path:\n";
  auto at = s.find(section);
  ASSERT_NE(at, std::string::npos);
  s.insert(at + section.size(), "  qrv_go:\n    jsonrpc_sock: " + socket + "\n");
  std::ofstream(props_file, std::ios::trunc) << s;
}

inline bool Called(const SubstituteUserPlatform& platform, const std::string& method) {
  for (const auto& call : platform.Calls()) {
    if (call.method == method) return true;
  }
  return false;
}

class ServiceTest : public ::testing::Test {
 protected:
  // Options that point the service at the platform socket, which listens
  // when `platform_up`.
  RunningService::Options Options(bool platform_up) {
    socket_ = (sock_dir_.path() / "platform.sock").string();
    platform_.AddUser({{"unique_id", "admin"},
                       {"email", "admin@example.test"},
                       {"scopes", kAdminScopes}});
    if (platform_up) platform_.ListenUnix(socket_);
    RunningService::Options options;
    options.before_start = [this](const std::filesystem::path& props) {
      UsePlatformSocket(props, socket_);
    };
    return options;
  }

  // A JSON request as the administrator; the answer's JSON (discarded when
  // it is none), the whole answer in `last_`.
  nlohmann::json Call(RunningService& service, const std::string& method, const std::string& path,
                      const nlohmann::json& body = nullptr) {
    std::vector<std::string> args = {"-X", method, "-H", "X-Userid: admin"};
    if (!body.is_null()) {
      args.insert(args.end(),
                  {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
    }
    last_ = Curl(service.Url(path), args);
    return nlohmann::json::parse(last_.body, nullptr, false);
  }

  // SIGTERM: the service ends with status 0 within 40 s.
  static void StopCleanly(RunningService& service) {
    const auto stop_started = std::chrono::steady_clock::now();
    service.process().Signal(SIGTERM);
    EXPECT_EQ(service.process().Wait(std::chrono::seconds(40)), 0) << service.process().output();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_started, std::chrono::seconds(40));
  }

  ::tavix::testing::TempDir sock_dir_{"svc-platform"};
  std::string socket_;
  SubstituteUserPlatform platform_;
  HttpAnswer last_;
};

}  // namespace tavix::app::testing
