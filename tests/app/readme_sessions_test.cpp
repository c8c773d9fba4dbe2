// The README's try-out sessions, run as they stand there, one after the other,
// against the service binary: the substitute user platform (whose cloud-side
// information page says it is set up, as with TAVIX_USER_PLATFORM=cloud), the
// console-core double, a slapd the README's own commands start and the tests'
// SAML identity provider. Only the addresses, ports and folders are replaced
// by the test's own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "support/build_paths.h"
#include "support/console_core.h"
#include "support/http_test_server.h"
#include "support/process.h"

namespace tavix::app {
namespace TAVIX_TEST_UNIT {

namespace fs = std::filesystem;
using nlohmann::json;
using ::tavix::testing::ChildProcess;
using ::tavix::testing::ConsoleCore;
using ::tavix::testing::HttpTestServer;
using ::tavix::testing::RecordedRequest;
using testing::RunningService;

// The indented block after each "<!-- session: NAME -->" line, by name.
std::map<std::string, std::string> SessionsOfTheReadme() {
  std::ifstream in(std::string(TAVIX_SOURCE_DIR) + "/README.md");
  std::map<std::string, std::string> sessions;
  std::string line, name, block;
  const std::string marker = "<!-- session: ";
  auto close = [&] {
    if (!name.empty()) sessions[name] = block;
    name.clear();
    block.clear();
  };
  while (std::getline(in, line)) {
    if (line.starts_with(marker)) {
      close();
      name = line.substr(marker.size(), line.find(" -->") - marker.size());
    } else if (!name.empty() && line.starts_with("    ")) {
      block += line.substr(4) + "\n";
    } else if (!name.empty() && !line.empty()) {
      close();
    }
  }
  close();
  return sessions;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

class ReadmeSessions : public testing::ServiceTest {
 protected:
  ReadmeSessions() {
    console_.SetHandler([this](const RecordedRequest& r) { return core_.Answer(r); });
    platform_.ServeInfoPage(true);
  }
  ~ReadmeSessions() override {
    // The slapd the README started runs in the background.
    std::ifstream pid_file(work_.path() / "ldap" / "slapd.pid");
    pid_t pid = 0;
    if (pid_file >> pid && pid > 0) {
      const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      kill(pid, SIGTERM);
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 10000);
        close(fd);
      }
    }
  }

  RunningService::Options TryOutOptions() {
    RunningService::Options options = Options(true);
    platform_.ListenHttp();
    options.extra_props =
        "zorvo:\n  api: " + console_.BaseUrl() + "\nvqs:\n  api: " + platform_.HttpBaseUrl() + "\n";
    return options;
  }

  // Runs the variables and one session with bash from the checkout, the
  // README's addresses and folders replaced; its output (standard output and
  // error), its exit status checked.
  std::string RunSession(RunningService& service, const std::string& name) {
    std::string script = "set -euo pipefail\ncd " + std::string(TAVIX_SOURCE_DIR) + "\n" +
                         sessions_["variables"] + sessions_[name];
    ReplaceAll(script, "127.0.0.1:8090", "127.0.0.1:" + std::to_string(service.port()));
    ReplaceAll(script, "3890", std::to_string(ldap_port_));
    ReplaceAll(script, "/tmp/ldap", (work_.path() / "ldap").string());
    ReplaceAll(script, "/tmp/idp", (work_.path() / "idp").string());
    ReplaceAll(script, "build/release/", std::string(TAVIX_TEST_BIN_DIR) + "/");
    ChildProcess bash({"bash", "-c", script});
    const int status = bash.Wait(std::chrono::seconds(180));
    EXPECT_EQ(status, 0) << name << ":\n" << script << "\n" << bash.output();
    return bash.output();
  }

  std::map<std::string, std::string> sessions_ = SessionsOfTheReadme();
  ::tavix::testing::TempDir work_{"readme"};
  int ldap_port_ = ::tavix::testing::FreeLoopbackPort();
  ConsoleCore core_;
  HttpTestServer console_;
};

TEST_F(ReadmeSessions, EveryMainJobRunsAsWritten) {
  for (const char* name : {"variables", "slapd", "import", "identity-provider", "sign-on", "scim",
                           "delegated-log-in"}) {
    ASSERT_TRUE(sessions_.contains(name)) << "the README has no session " << name;
  }
  RunningService service(TryOutOptions());
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  ASSERT_TRUE(service.process().WaitForOutput("APP STARTED")) << service.process().output();

  RunSession(service, "slapd");

  std::string out = RunSession(service, "import");
  EXPECT_NE(out.find(R"("new_users":2)"), std::string::npos) << out;
  auto ann = platform_.UserByEmail("ann@example.test");
  ASSERT_TRUE(ann.has_value()) << out;
  EXPECT_EQ(ann->value("status", ""), "ACTIVE") << ann->dump();
  EXPECT_TRUE(platform_.UserByEmail("ben@example.test").has_value()) << out;
  const std::string ann_id = ann->value("unique_id", "");

  out = RunSession(service, "identity-provider");
  EXPECT_NE(out.find("CODE_SUCCESS"), std::string::npos) << out;
  EXPECT_EQ(core_.Changes(),
            (std::vector<std::string>{"create console.example.test", "activate cert-1"}));
  // The SSO address: the identity provider's, with the sign-on request.
  EXPECT_NE(out.find(R"("url":"https://idp.example.test/sso?SAMLRequest=)"), std::string::npos)
      << out;

  out = RunSession(service, "sign-on");
  EXPECT_TRUE(out.starts_with("302 https://console.example.test/idpLogin/?url=")) << out;
  EXPECT_NE(out.find("/" + ann_id + "\n"), std::string::npos) << out;

  out = RunSession(service, "scim");
  size_t found = 0;
  for (size_t at = out.find(R"("totalResults":1)"); at != std::string::npos;
       at = out.find(R"("totalResults":1)", at + 1)) {
    ++found;
  }
  EXPECT_EQ(found, 2u) << out;
  // The group is empty before it is deleted, then the user is.
  EXPECT_NE(out.find("[]\n204\n204\n"), std::string::npos) << out;
  auto cleo = platform_.UserByEmail("cleo@example.test");
  ASSERT_TRUE(cleo.has_value()) << out;
  EXPECT_NE(out.find(R"("givenName":"Cleopatra")"), std::string::npos) << out;
  EXPECT_EQ(cleo->value("status", ""), "DEACTIVATED") << cleo->dump();

  out = RunSession(service, "delegated-log-in");
  std::istringstream lines(out);
  std::vector<json> answers;
  for (std::string line; std::getline(lines, line);) {
    auto answer = json::parse(line, nullptr, false);
    if (answer.is_object() && answer.contains("codeS")) answers.push_back(answer);
  }
  ASSERT_EQ(answers.size(), 3u) << out;  // the settings stored, two log-ins
  EXPECT_EQ(answers[0].value("codeS", ""), "CODE_SUCCESS") << out;
  EXPECT_EQ(answers[1].value("codeS", ""), "CODE_SUCCESS") << out;
  EXPECT_EQ(answers[1]["data"].value("user_id", ""), ann_id) << out;
  EXPECT_NE(answers[2].value("codeS", "CODE_SUCCESS"), "CODE_SUCCESS") << out;

  StopCleanly(service);
}

}  // namespace
}  // namespace tavix::app
