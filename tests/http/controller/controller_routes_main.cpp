// A test program: the real API object with its slots bound by initRoutes to
// the real controllers over recording fakes (recording_fakes.h), served on
// the loopback server behind the panic handler. Prints "listening <port>",
// then one "call ..." line per service call.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "api/api.h"
#include "http/controller/controller.h"
#include "http/controller/routes.h"
#include "http/panic_handler.h"
#include "http/server.h"
#include "lib/log/logger.h"
#include "recording_fakes.h"

// Wires one process for controller tests: a single settings object and a single recorder are
// shared by the fakes, the controllers take those fakes, and initRoutes connects the filled slots
// to the API object whose handler the server runs. A request travels from the server through the
// panic handler into a controller and ends in a fake that prints its call. The parent process
// waits for the "listening" line, sends requests, then ends the program with SIGTERM or SIGINT.
// Exit code 1 means the description or the server failed.
int main(int argc, char** argv) {
  using namespace tavix;
  // Without an argument, or with text atoi cannot read, this is 0. The port printed later comes
  // from server->Port().
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  auto description = api::LoadDescription();
  if (!description) return 1;
  auto rest = api::NewTavixDirectoryAPI(std::move(*description));

  auto configs = std::make_shared<::tavix::testing::RecordingLocalConfigs>();
  auto rec = std::make_shared<::tavix::testing::Recorder>(configs);
  auto directory_service = std::make_shared<::tavix::testing::FakeDirectoryService>(rec);
  auto directory_import = std::make_shared<::tavix::testing::FakeDirectoryImportService>(rec);
  auto import_service = std::make_shared<::tavix::testing::FakeImportService>(rec);
  auto idp_service = std::make_shared<::tavix::testing::FakeIdpService>(rec);
  auto logger = log::CreateDebugLogger("controllers");

  controller::Controller c;
  c.Agent = std::make_shared<controller::AgentController>(
      directory_service, directory_import, import_service,
      std::make_shared<::tavix::testing::FakeEntraService>(rec), configs);
  c.Import = std::make_shared<controller::ImportController>(
      import_service, std::make_shared<::tavix::testing::FakeUserSync>(rec));
  c.System = std::make_shared<controller::SystemController>(
      logger, std::make_shared<::tavix::testing::FakeSystemService>(rec),
      std::make_shared<::tavix::testing::FakeDumpSupportFiles>(rec), directory_service, idp_service, false,
      nullptr, nullptr, configs);
  c.Idp = std::make_shared<controller::IdpController>(logger, idp_service, configs, nullptr,
                                                      std::make_shared<::tavix::testing::FakeZorvo>(rec));
  c.Test = std::make_shared<controller::TestController>(
      logger, configs, std::make_shared<::tavix::testing::FakeDatabaseService>(rec), idp_service,
      directory_service, import_service, controller::TestControllerOptions{.test_enable = true});
  controller::initRoutes(*rest, c);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before the server exists, because threads inherit the mask of the thread that starts
  // them. Left unblocked in some thread, SIGTERM would kill the process by its default action
  // before sigwait could take it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  http::ServerOptions options;
  options.port = port;
  auto server = http::NewServer(http::WithPanicHandler(rest->Serve(), logger), options, logger);
  if (auto st = server->Run(Context::Background()); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("listening %d\n", server->Port());
  std::fflush(stdout);
  int sig = 0;
  // The main thread parks here. A signal that arrived earlier stays pending and is taken at once.
  sigwait(&set, &sig);
  (void)server->Shutdown(Context::Background());
  return 0;
}
