// The substitute user platform as a program, to try the service on one
// machine without the real platform:
//   user_platform_main --socket PATH [--http-port N] [--console-port N]
//                      [--parent-pid PID]
//   user_platform_main --prop FILE [--parent-pid PID]
//   user_platform_main --stdio 1   (one JSON value per line on standard
//                                   input, answers on standard output)
//   ... [--seed-users FILE]        (one JSON user record per line, added
//                                   before serving)
//   ... [--cloud 1]                (the cloud-side user service reports
//                                   itself set up)
// serves the user-platform methods on the unix socket (the local platform)
// and, with a port, over HTTP on 127.0.0.1 (the cloud-side user service),
// from a small in-memory store, and with a console port the console core's
// device information and certificate store, until SIGINT or SIGTERM. --prop
// takes the socket and the ports from the service's properties file
// ("path.qrv_go.jsonrpc_sock", the ports of "vqs.api" and "zorvo.api"). With
// --parent-pid it also ends when that process, its parent, ends.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/jsonrpc/codec.h"
#include "lib/jsonrpc/stdio.h"
#include "support/console_core.h"
#include "support/http_test_server.h"
#include "support/user_platform.h"

namespace {

// The port of a URL such as "http://127.0.0.1:11090/x"; -1 when it names none.
int UrlPort(const std::string& url) {
  auto host = url.find("://");
  host = host == std::string::npos ? 0 : host + 3;
  auto end = url.find('/', host);
  auto colon = url.rfind(':', end == std::string::npos ? url.size() : end);
  if (colon == std::string::npos || colon < host) return -1;
  return std::atoi(url.c_str() + colon + 1);
}

// Reads the socket path and the two HTTP ports from the properties file;
// false (with a message) when it cannot be read.
bool ReadProperties(const std::string& file, std::string& socket_path, int& http_port,
                    int& console_port) {
  try {
    YAML::Node props = YAML::LoadFile(file);
    if (auto sock = props["path"]["qrv_go"]["jsonrpc_sock"]) socket_path = sock.as<std::string>();
    if (auto api = props["vqs"]["api"]) http_port = UrlPort(api.as<std::string>());
    if (auto api = props["zorvo"]["api"]) console_port = UrlPort(api.as<std::string>());
    return true;
  } catch (const YAML::Exception& e) {
    std::fprintf(stderr, "cannot read %s: %s\n", file.c_str(), e.what());
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  int http_port = -1;
  int console_port = -1;
  bool stdio = false;
  bool cloud = false;
  pid_t parent = 0;
  std::string seed_users;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--socket") {
      socket_path = argv[i + 1];
    } else if (flag == "--stdio") {
      stdio = std::string(argv[i + 1]) == "1";
    } else if (flag == "--http-port") {
      http_port = std::atoi(argv[i + 1]);
    } else if (flag == "--console-port") {
      console_port = std::atoi(argv[i + 1]);
    } else if (flag == "--cloud") {
      cloud = std::string(argv[i + 1]) == "1";
    } else if (flag == "--prop") {
      if (!ReadProperties(argv[i + 1], socket_path, http_port, console_port)) return 2;
    } else if (flag == "--seed-users") {
      seed_users = argv[i + 1];
    } else if (flag == "--parent-pid") {
      parent = static_cast<pid_t>(std::atol(argv[i + 1]));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (socket_path.empty() && http_port < 0 && !stdio) {
    std::fprintf(stderr, "usage: %s --socket PATH [--http-port N]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (parent > 0) {
    // SIGTERM when the parent ends; a parent gone before this line is seen
    // by the check that follows it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return 0;
  }

  tavix::testing::SubstituteUserPlatform platform;
  platform.AddUser({{"unique_id", "admin"}, {"first_name", "Console"}, {"last_name", "Admin"},
                    {"email", "admin@example.test"}, {"user_email", "admin@example.test"},
                    {"scopes",
                     {"view:directory:ldap-config", "edit:directory:ldap-config",
                      "view:directory:ldap-import", "edit:directory:ldap-import",
                      "view:directory:ldap-import-setting", "edit:directory:ldap-import-setting",
                      "view:directory:oauth-config", "edit:directory:oauth-config",
                      "edit:directory:oauth-import"}}});
  if (!seed_users.empty()) {
    std::ifstream in(seed_users);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", seed_users.c_str());
      return 2;
    }
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto user = nlohmann::json::parse(line, nullptr, false);
      if (user.is_discarded()) {
        std::fprintf(stderr, "%s:%zu: not JSON\n", seed_users.c_str(), n + 1);
        return 2;
      }
      platform.AddUser(std::move(user));
      ++n;
    }
    std::printf("seeded %zu users\n", n);
  }
  if (stdio) {
    // Until the end of standard input.
    auto conn = tavix::jsonrpc::NewStdioConn(0, 1);
    tavix::jsonrpc::ValueReader reader(*conn);
    while (auto raw = reader.Next()) {
      auto reply = platform.Answer(*raw, "stdio");
      if (reply.text) (void)conn->Write(*reply.text + "\n");
    }
    return 0;
  }
  platform.ServeInfoPage(cloud);
  tavix::testing::ConsoleCore core;
  std::unique_ptr<tavix::testing::HttpTestServer> console;
  try {
    if (!socket_path.empty()) platform.ListenUnix(socket_path);
    if (http_port >= 0) platform.ListenHttp(static_cast<uint16_t>(http_port));
    if (console_port >= 0) {
      console = std::make_unique<tavix::testing::HttpTestServer>(
          tavix::testing::HttpTestServerOptions{.port = static_cast<uint16_t>(console_port)});
      console->SetHandler(
          [&core](const tavix::testing::RecordedRequest& r) { return core.Answer(r); });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "substitute user platform cannot listen: %s\n", e.what());
    return 1;
  }
  std::printf("substitute user platform: socket %s, http %s%s, console core %s\n",
              socket_path.c_str(), http_port >= 0 ? platform.HttpBaseUrl().c_str() : "off",
              cloud ? " (cloud-side service set up)" : "",
              console ? console->BaseUrl().c_str() : "off");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
