// The substitute user platform as a program, to try the service on one
// machine without the real platform:
//   user_platform_main --socket PATH [--http-port N]
//   user_platform_main --stdio 1   (one JSON value per line on standard
//                                   input, answers on standard output)
// serves the user-platform methods on the unix socket (the local platform)
// and, with a port, over HTTP on 127.0.0.1 (the cloud-side user service),
// from a small in-memory store, until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/jsonrpc/codec.h"
#include "lib/jsonrpc/stdio.h"
#include "support/user_platform.h"

int main(int argc, char** argv) {
  std::string socket_path;
  int http_port = -1;
  bool stdio = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--socket") {
      socket_path = argv[i + 1];
    } else if (flag == "--stdio") {
      stdio = std::string(argv[i + 1]) == "1";
    } else if (flag == "--http-port") {
      http_port = std::atoi(argv[i + 1]);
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

  tavix::testing::SubstituteUserPlatform platform;
  platform.AddUser({{"unique_id", "admin"}, {"first_name", "Console"}, {"last_name", "Admin"},
                    {"email", "admin@example.test"}, {"user_email", "admin@example.test"},
                    {"scopes", {"edit:directory:ldap-import", "view:directory"}}});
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
  if (!socket_path.empty()) platform.ListenUnix(socket_path);
  if (http_port >= 0) platform.ListenHttp(static_cast<uint16_t>(http_port));
  std::printf("substitute user platform: socket %s, http %s\n", socket_path.c_str(),
              http_port >= 0 ? platform.HttpBaseUrl().c_str() : "off");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
