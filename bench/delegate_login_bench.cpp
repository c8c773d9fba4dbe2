// Delegated log-ins per second through the whole HTTP front (POST
// "/api/v1/user/ldap/delegate", wrk, 50 connections, seeded users' right
// passwords) against DelegateAuth of the directory service called from 50
// threads, on the same seeded slapd and in the same run; and the front's 99th
// percentile latency against that of `ldapwhoami` binding as the same users,
// 50 at a time (one process, connection and simple bind each: the tool
// cannot reuse a connection).
// Usage: delegate_login_bench [seconds=5] [connections=50] [runs=3]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "directory/directory_import_service.h"
#include "directory/directory_world.h"
#include "http/auth/auth_controller.h"
#include "http/auth/auth_service.h"
#include "http/controller/agent_controller.h"
#include "http/front/http_server.h"
#include "http/shadow/shadow_service.h"
#include "lib/http/client.h"
#include "support/fake_import_service.h"
#include "support/ldap_seed.h"
#include "wrk_runner.h"

namespace {

using namespace tavix;
using ::tavix::testing::SeedUserMail;
using ::tavix::testing::SeedUserPassword;

// Sets the number of seeded entries, the wrap-around in Loop and the size of the Lua table, so
// each index names a user who exists.
constexpr int kUsers = 200;

// One row's result: operations per second and the 99th percentile latency in milliseconds.
struct Measured {
  double rate = 0;
  double p99_ms = 0;
};

// Drives the HTTP side from outside this process with four wrk threads, which share out the given
// connections. The Lua script supplies the request bodies.
Measured Wrk(int port, int seconds, int connections, const std::string& script) {
  WrkResult r = RunWrk("wrk --latency -t4 -c" + std::to_string(connections) + " -d" +
                       std::to_string(seconds) + "s -s " + script +
                       " http://127.0.0.1:" + std::to_string(port) + "/api/v1/user/ldap/delegate");
  return {r.rps, r.p99_ms};
}

// Calls `one(i)` for i = t, t + threads, ... on each of `threads` threads
// for `seconds`: the rate of the calls that succeeded and the 99th
// percentile latency of all.
template <typename F>
Measured Loop(int seconds, int threads, F one) {
  // The only values that several threads touch at once, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  // Each thread appends to its own vector, so recording a latency takes no lock. The outer vector
  // has its full size before the first thread starts and is not resized while they run.
  std::vector<std::vector<double>> lat(threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      // Threads step by their number, so they begin on different users. With 50 threads and 200
      // users, thread 3 goes through 3, 53, 103, 153 and back to 3, and no two threads share a
      // user.
      for (int i = t; !stop; i += threads) {
        auto start = std::chrono::steady_clock::now();
        const bool ok = one(i % kUsers);
        // Failed calls are recorded too; they are left out of the rate only.
        lat[t].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (ok) ++done;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  // A call in progress when the flag is set still runs to its end and is recorded. The vectors may
  // be merged only after all threads have been joined.
  for (auto& t : ts) t.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Measured out;
  out.rate = static_cast<double>(done) / seconds;
  // The index is below the size for any non-empty list: 200 samples give index 198, a single one
  // gives 0. With no samples the result is 0.
  out.p99_ms = all.empty() ? 0 : all[all.size() * 99 / 100];
  return out;
}

// Calls the same service object the front is built on, without HTTP, so the gap between the two
// rates is the cost of the front.
Measured Direct(directory::DirectoryService& svc, int seconds, int threads) {
  return Loop(seconds, threads, [&](int i) {
    return svc.DelegateAuth(Context::Background(), SeedUserMail(i), SeedUserPassword(i), true)
        .has_value();
  });
}

// `ldapwhoami` binding as seeded user i; true when it exits 0.
bool WhoAmI(const std::string& url, int i) {
  // These strings own the memory that argv points to, so they have to live until the process has
  // been spawned.
  const std::string dn = ::tavix::testing::SeedUserDn(i), pw = SeedUserPassword(i);
  const char* argv[] = {"ldapwhoami", "-x", "-H",       url.c_str(), "-D",
                        dn.c_str(),   "-w", pw.c_str(), nullptr};
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  // Sends the child's standard output and error to /dev/null, so that thousands of answers don't
  // mix with the report.
  posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp looks the tool up in PATH and returns an error number directly. The cast only
  // satisfies its signature, which takes non-const strings.
  const int rc = posix_spawnp(&pid, "ldapwhoami", &io, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&io);
  if (rc != 0) return false;
  int status = 0;
  // Waiting makes the latency cover the whole life of the process, and it also reaps the child so
  // that no zombies pile up.
  if (waitpid(pid, &status, 0) != pid) return false;
  // A child ended by a signal has no exit status and counts as a failed bind.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int connections = argc > 2 ? std::atoi(argv[2]) : 50;
  int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  auto seed =
      ::tavix::testing::MakeSeedLdif({.users = kUsers, .groups = 2, .second_base_users = 1});
  ::tavix::testing::SlapdServer slapd({.seed_ldif = seed.first, .second_seed_ldif = seed.second});
  // Declared after slapd, so it is destroyed first and its pointer to the server stays valid
  // throughout.
  directory::testing::World w(&slapd);
  // The directory has to be configured before anything can log in, so a failure here ends the
  // program before any measurement.
  if (auto s = w.svc->LdapSetup(w.ctx, w.Ldap()); !s) {
    std::fprintf(stderr, "setup: %s\n", s.error().Text().c_str());
    return 1;
  }
  auto imports = std::make_shared<::tavix::testing::FakeImportService>();
  // The settings need a value before a field can be set through the arrow on the next line.
  imports->provision_settings = models::ProvisionSettings{};
  imports->provision_settings->DelegateAuth = 1;
  auto directory_import = directory::NewImportDirectoryService(
      {.configs = w.cfg,
       .logger = w.logger,
       .env_manager = w.env,
       .directory_service = w.svc,
       .entry_service = directory::NewImportEntryService(w.cfg, w.logger),
       .import_rule_dao = w.rule_dao,
       .ad_ou_dao = w.ou_dao,
       .entra_service = w.entra_service,
       .strategy_manager = w.manager,
       .system_log = w.system_log});
  props::AppPropsImpl core_props;
  // A loopback address, so the client built from these properties is not directed at another
  // machine.
  core_props.Set("zorvo.api", "http://127.0.0.1:1");
  auto logger = log::CreateLogger("bench", log::Level::kWarning);
  http::HttpServerParts parts;
  parts.controller.Agent = std::make_shared<controller::AgentController>(
      w.svc, std::move(directory_import), imports, w.entra_service, w.cfg,
      std::make_shared<guard::IPFailureGuard>(5, std::chrono::minutes(5), std::chrono::minutes(15)),
      std::vector<std::string>{"127.0.0.1"});
  parts.controller.Auth =
      std::make_shared<auth::AuthController>(auth::NewAuthService(logger, w.manager));
  parts.modes = std::make_shared<controller::SystemController>(
      logger, nullptr, nullptr, nullptr, nullptr, false,
      shadow::NewShadowService(logger,
                               rest::NewZorvoAPIGeneric(http::NewClient({}), core_props, logger)),
      w.env, w.cfg);
  parts.loggers = [logger](const std::string&) { return logger; };
  parts.cfg = w.cfg;
  parts.env = w.env;
  parts.sig_keys = std::make_shared<http::RequestSigKeys>();
  parts.vqs_setup =
      std::make_shared<http::VqsSetupCheck>([] { return Result<bool>(false); }, logger);
  auto made = http::NewHttpServer(std::move(parts), {});
  // The test short-circuits: Run is called only if the server could be made.
  if (!made || !(*made)->Run(Context::Background())) {
    std::fprintf(stderr, "the front did not start\n");
    return 1;
  }
  // A reference into `made`, which therefore has to stay in scope until Shutdown.
  auto& front = *made;

  std::string script = (w.dir.path() / "delegate.lua").string();
  FILE* f = std::fopen(script.c_str(), "w");
  std::fprintf(f, "local users = {\n");
  // Writes each body as JSON inside a single-quoted Lua string. A mail address or password
  // containing a quote or a backslash would break the script, as nothing is escaped here.
  for (int i = 0; i < kUsers; ++i) {
    std::fprintf(f, "  '{\"username\":\"%s\",\"password\":\"%s\"}',\n", SeedUserMail(i).c_str(),
                 SeedUserPassword(i).c_str());
  }
  // The doubled percent signs come out as one, Lua's modulo. The count rises before use and Lua
  // tables start at 1, so the first request takes entry 2 and the 200th takes entry 1. Each wrk
  // thread has its own Lua state and so its own count.
  std::fprintf(f,
               "}\nlocal n = 0\nrequest = function()\n  n = n + 1\n"
               "  return wrk.format('POST', nil, {['Content-Type'] = 'application/json', "
               "['X-Forwarded-For'] = '10.0.0.1'}, users[(n %% #users) + 1])\nend\n");
  // Closing flushes the script to disk; wrk reads it as a separate process.
  std::fclose(f);

  std::printf(
      "%d s per row, %d wrk connections against %d threads; front: 4 server threads; slapd on "
      "loopback\n",
      seconds, connections, connections);
  // The three measurements of a run follow one another, so they don't compete for the same slapd.
  for (int run = 1; run <= runs; ++run) {
    Measured http = Wrk(front->Port(), seconds, connections, script);
    Measured direct = Direct(*w.svc, seconds, connections);
    Measured whoami = Loop(seconds, connections, [&](int i) { return WhoAmI(slapd.Url(), i); });
    // Both ratios put the front on top: 900 log-ins against 1000 direct prints 0.90, while a p99
    // ratio below 1 means the front answered faster than the tool. A zero divisor prints 0.
    std::printf(
        "run %d: HTTP front %8.0f log-ins/s p99 %7.2f ms   DelegateAuth %8.0f log-ins/s p99 %7.2f "
        "ms   throughput ratio %.2f   ldapwhoami %6.0f binds/s p99 %7.2f ms   p99 ratio %.2f\n",
        run, http.rate, http.p99_ms, direct.rate, direct.p99_ms,
        direct.rate > 0 ? http.rate / direct.rate : 0, whoami.rate, whoami.p99_ms,
        whoami.p99_ms > 0 ? http.p99_ms / whoami.p99_ms : 0);
    // Shows each finished run at once even when the output goes to a pipe or a file.
    std::fflush(stdout);
  }
  (void)front->Shutdown(Context::Background());
  return 0;
}
