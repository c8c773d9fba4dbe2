// Paged listing of 20,000 directory entries in pages of 1000 through the
// dialer and bound connection, against ldapsearch reading the same base,
// filter and attributes with the same page size (output discarded), in the
// same run and against the same slapd.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>

#include "directory/ldap/ldap_conn.h"
#include "support/ldap_seed.h"
#include "support/process.h"
#include "support/slapd_harness.h"

namespace tavix {
namespace {

using testing::SlapdServer;

constexpr int kEntries = 20000;
const std::vector<std::string> kAttributes = {"uid", "mail", "cn"};

SlapdServer& Server() { return testing::SharedSeededSlapd(kEntries); }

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
  auto& s = Server();
  std::string command = fmt::format(
      "ldapsearch -x -LLL -H {} -D {} -w {} -b {} -E pr=1000/noprompt '{}' {} > /dev/null", s.Url(),
      SlapdServer::kAdminDn, SlapdServer::kAdminPassword, SlapdServer::kBase,
      testing::kSeedUserFilter, fmt::join(kAttributes, " "));
  for (auto _ : state) {
    auto r = testing::RunCommand({"sh", "-c", command});
    if (r.exit_code != 0) state.SkipWithError("ldapsearch failed");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Baseline_Ldapsearch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavix

BENCHMARK_MAIN();
