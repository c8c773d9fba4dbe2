// Delegated log-in with the password check from 50 concurrent callers
// (look-up on the shared bound connection, one bind at a time on the shared
// unbound connection), against 50 concurrent loops of `ldapwhoami -x -D ...
// -w ...` (a process, a connection and a bind of its own per check) on the
// same slapd in the same run. Reports each side's p50 and p99 latency per
// check and the p99 ratio (time; goal: within 2x).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "directory/directory_service.h"
#include "frame/cfgs/config_keys.h"
#include "support/fake_local_configs.h"
#include "support/ldap_seed.h"
#include "support/process.h"
#include "support/slapd_harness.h"
#include "support/build_paths.h"

namespace tavix {
namespace {

using testing::SlapdServer;
using Clock = std::chrono::steady_clock;

constexpr int kCallers = 50;
constexpr int kUsers = 2500;

struct Latencies {
  std::mutex mu;
  std::vector<double> ms;  // guarded by mu
  void Add(Clock::duration d) {
    std::lock_guard lock(mu);
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  double Percentile(double p) {
    std::lock_guard lock(mu);
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))];
  }
};

// Runs `check(caller, round)` from kCallers threads, `rounds` times each.
template <typename F>
void Concurrently(int rounds, Latencies& out, benchmark::State& state, F check) {
  std::latch go(kCallers);
  std::vector<std::jthread> threads;
  for (int c = 0; c < kCallers; ++c) {
    threads.emplace_back([&, c] {
      go.arrive_and_wait();
      for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        if (!check(c, r)) state.SkipWithError("a check failed");
        out.Add(Clock::now() - start);
      }
    });
  }
}

int UserOf(int caller, int round) { return (caller * 37 + round * 11) % kUsers; }

std::shared_ptr<directory::DirectoryService> Service(const SlapdServer& s) {
  auto logger = log::CreateLogger("bench", log::Level::kInfo);
  auto cfg = std::make_shared<testing::FakeLocalConfigs>();
  model::LdapBaseConfig base;
  base.Host = s.host();
  base.Port = s.port();
  base.BindDn = SlapdServer::kAdminDn;
  base.BindPassword = SlapdServer::kAdminPassword;
  base.RootDn = SlapdServer::kBase;
  base.Type = "LDAP";
  base.LdapImpl = "ldap";
  (void)cfg->SetJsonText(cfgs::kLdapConfigBase, *models::EncodeJSON(base));
  (void)cfg->SetBool(cfgs::kLdapIsRegistered, true);
  (void)cfg->SetBool(cfgs::kLdapIsActivated, true);
  return directory::NewDirectoryService(
      {.configs = cfg,
       .logger = logger,
       .ldap_dialer = directory::NewDialer(logger),
       .entry_service = directory::NewImportEntryService(cfg, logger)},
      {.static_path = std::string(TAVIX_SOURCE_DIR) + "/static"});
}

Latencies ours, baseline;

void BM_DelegateAuth(benchmark::State& state) {
  auto& slapd = testing::SharedSlapd();
  auto svc = Service(slapd);
  const Context ctx = Context::Background();
  (void)svc->DelegateAuth(ctx, testing::SeedUserMail(0), testing::SeedUserPassword(0), true);
  for (auto _ : state) {
    Concurrently(static_cast<int>(state.range(0)), ours, state, [&](int c, int r) {
      int u = UserOf(c, r);
      return svc->DelegateAuth(ctx, testing::SeedUserMail(u), testing::SeedUserPassword(u), true)
          .has_value();
    });
  }
  state.counters["p50_ms"] = ours.Percentile(0.50);
  state.counters["p99_ms"] = ours.Percentile(0.99);
}

void BM_LdapwhoamiBaseline(benchmark::State& state) {
  auto& slapd = testing::SharedSlapd();
  for (auto _ : state) {
    Concurrently(static_cast<int>(state.range(0)), baseline, state, [&](int c, int r) {
      int u = UserOf(c, r);
      auto out = testing::RunCommand({"ldapwhoami", "-x", "-H", slapd.Url(), "-D",
                                      testing::SeedUserDn(u), "-w",
                                      testing::SeedUserPassword(u)});
      return out.exit_code == 0;
    });
  }
  state.counters["p50_ms"] = baseline.Percentile(0.50);
  state.counters["p99_ms"] = baseline.Percentile(0.99);
  const double ours99 = ours.Percentile(0.99), base99 = baseline.Percentile(0.99);
  if (base99 > 0) state.counters["p99_ratio_ours_to_baseline"] = ours99 / base99;
}

BENCHMARK(BM_DelegateAuth)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LdapwhoamiBaseline)
    ->Arg(20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tavix

BENCHMARK_MAIN();
