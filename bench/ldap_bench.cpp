// Paged listing in pages of 1000 through the dialer and bound connection,
// against ldapsearch reading the same base, filter and attributes with the
// same page size (output discarded), in the same run and against the same
// slapd: 20,000 entries with three attributes, and 100,000 entries with all
// their attributes, with the peak resident memory of the listing beside the
// size of the seed's LDIF. Each slapd is read once before it is measured.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "directory/ldap/ldap_conn.h"
#include "support/ldap_seed.h"
#include "support/process.h"
#include "support/slapd_harness.h"

namespace tavix {
namespace {

using testing::SlapdServer;

constexpr int kEntries = 20000;
constexpr int kBigEntries = 100000;
const std::vector<std::string> kAttributes = {"uid", "mail", "cn"};

// ldapsearch of the seeded users in pages of 1000, output discarded;
// `attributes` empty reads all.
std::string Ldapsearch(const SlapdServer& s, const std::vector<std::string>& attributes) {
  return fmt::format(
      "ldapsearch -x -LLL -H {} -D {} -w {} -b {} -E pr=1000/noprompt '{}' {} > /dev/null", s.Url(),
      SlapdServer::kAdminDn, SlapdServer::kAdminPassword, SlapdServer::kBase,
      testing::kSeedUserFilter, fmt::join(attributes, " "));
}

void Warm(const SlapdServer& s) { (void)testing::RunCommand({"sh", "-c", Ldapsearch(s, {})}); }

// The shared slapd seeded with `users`, read once before it is measured.
SlapdServer& WarmSeeded(int users) {
  auto& server = testing::SharedSeededSlapd(users);
  static std::set<int> warm;
  if (warm.insert(users).second) Warm(server);
  return server;
}
SlapdServer& Server() { return WarmSeeded(kEntries); }
SlapdServer& BigServer() { return WarmSeeded(kBigEntries); }

// The seed's LDIF of the 100,000 users, in bytes.
size_t BigLdifBytes() {
  static size_t n = [] {
    testing::SeedOptions o;
    o.users = kBigEntries;
    return testing::MakeSeedLdif(o).first.size();
  }();
  return n;
}

// A memory line of /proc/self/status ("VmHWM:", "VmRSS:") in bytes.
size_t StatusBytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}
// The process's peak resident memory since the last ResetPeakRss.
size_t PeakRss() { return StatusBytes("VmHWM:"); }
size_t CurrentRss() { return StatusBytes("VmRSS:"); }
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void ListAll(benchmark::State& state, directory::BindLDAPConn& conn) {
  auto r =
      conn.ListByPaging(1000, nullptr, SlapdServer::kBase, testing::kSeedUserFilter, kAttributes);
  if (!r || r->Entries.size() != kEntries) state.SkipWithError("listing incomplete");
}

void BM_ListByPaging(benchmark::State& state) {
  auto& s = Server();
  auto dialer = directory::NewDialer(log::CreateDebugLogger("bench"));
  auto bound = dialer->DialBind(s.host(), s.port(), false, SlapdServer::kAdminDn,
                                SlapdServer::kAdminPassword);
  if (!bound) throw std::runtime_error(bound.error().Text());
  for (auto _ : state) ListAll(state, **bound);
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ListByPaging)->Unit(benchmark::kMillisecond)->UseRealTime();

// Dial and bind in each round, as ldapsearch does.
void BM_DialBindListByPaging(benchmark::State& state) {
  auto& s = Server();
  auto dialer = directory::NewDialer(log::CreateDebugLogger("bench"));
  for (auto _ : state) {
    auto bound = dialer->DialBind(s.host(), s.port(), false, SlapdServer::kAdminDn,
                                  SlapdServer::kAdminPassword);
    if (!bound) throw std::runtime_error(bound.error().Text());
    ListAll(state, **bound);
    (void)(*bound)->Close();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_DialBindListByPaging)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_Ldapsearch(benchmark::State& state) {
  std::string command = Ldapsearch(Server(), kAttributes);
  for (auto _ : state) {
    auto r = testing::RunCommand({"sh", "-c", command});
    if (r.exit_code != 0) state.SkipWithError("ldapsearch failed");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Baseline_Ldapsearch)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100,000 entries with every attribute; "peak_rss_mb" is what the listing
// added to the process at its peak, "ldif_mb" the size of the same entries
// as LDIF.
void BM_ListAllAttributes_100k(benchmark::State& state) {
  auto& s = BigServer();
  auto dialer = directory::NewDialer(log::CreateDebugLogger("bench"));
  auto bound = dialer->DialBind(s.host(), s.port(), false, SlapdServer::kAdminDn,
                                SlapdServer::kAdminPassword);
  if (!bound) throw std::runtime_error(bound.error().Text());
  double peak = 0;
  for (auto _ : state) {
    size_t before = CurrentRss();
    ResetPeakRss();
    auto r = (*bound)->ListByPaging(1000, nullptr, SlapdServer::kBase, testing::kSeedUserFilter);
    if (!r || r->Entries.size() != kBigEntries) state.SkipWithError("listing incomplete");
    peak = std::max(peak, static_cast<double>(PeakRss() - std::min(PeakRss(), before)));
  }
  state.SetItemsProcessed(state.iterations() * kBigEntries);
  state.counters["peak_rss_mb"] = peak / 1e6;
  state.counters["ldif_mb"] = static_cast<double>(BigLdifBytes()) / 1e6;
}
BENCHMARK(BM_ListAllAttributes_100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Baseline_LdapsearchAllAttributes_100k(benchmark::State& state) {
  std::string command = Ldapsearch(BigServer(), {});
  for (auto _ : state) {
    auto r = testing::RunCommand({"sh", "-c", command});
    if (r.exit_code != 0) state.SkipWithError("ldapsearch failed");
  }
  state.SetItemsProcessed(state.iterations() * kBigEntries);
}
BENCHMARK(BM_Baseline_LdapsearchAllAttributes_100k)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace tavix

BENCHMARK_MAIN();
