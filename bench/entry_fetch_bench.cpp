// The entry fetch of 100,000 directory users by the user bases (units, every
// group and every user, in pages of 1000 over the cached bound connection),
// with and without the turning into import records, against ldapsearch making
// the same three searches with the same base, filters, attributes and page
// size (output discarded); and the 10,000 members of group-00 resolved one
// look-up at a time and 16 in flight, against one ldapsearch of those users.
// Same run, same slapd. The fetch's peak RSS (VmHWM) and the seed LDIF's size
// are reported as counters; run one benchmark per process to read its peak.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <stdexcept>

#include "directory/directory_service.h"
#include "directory/kind_defaults.h"
#include "directory/member_lookup.h"
#include "frame/cfgs/config_keys.h"
#include "support/fake_local_configs.h"
#include "support/ldap_seed.h"
#include "support/process.h"
#include "support/slapd_harness.h"
#include "support/build_paths.h"

namespace tavix {
namespace {

using testing::SlapdServer;

// The seeded directory size, and also the count that each fetch and transfer below must return to
// pass.
constexpr int kUsers = 100000;
const std::string kStatic = std::string(TAVIX_SOURCE_DIR) + "/static";

SlapdServer& Server() { return testing::SharedSeededSlapd(kUsers); }

// Finds the VmHWM line of this process's status, cuts its six-character label, and lets stod skip
// the blanks and stop at the unit. The kernel reports kB, so "VmHWM: 204800 kB" gives 204800 *
// 1024 = 209715200 bytes, shown as 200 by Counters. Child processes such as slapd and ldapsearch
// are not included.
double PeakRssBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024;
  }
  // Without a VmHWM line the counter reads 0 and the benchmark still completes.
  return 0;
}

// Members are initialised in declaration order, so logger must stay above entries, whose
// initialiser uses it.
struct Fixture {
  log::LoggerPtr logger = log::CreateLogger("bench", log::Level::kInfo);
  std::shared_ptr<testing::FakeLocalConfigs> cfg = std::make_shared<testing::FakeLocalConfigs>();
  // The same instance is handed to svc and called directly by BM_FetchEntriesAndTransfer.
  std::shared_ptr<directory::DirectoryEntryService> entries =
      directory::NewImportEntryService(nullptr, logger);
  std::unique_ptr<directory::DirectoryService> svc;
  model::LdapDeployConfig deploy;

  Fixture() {
    auto& s = Server();
    model::LdapBaseConfig b;
    b.Host = s.host();
    b.Port = s.port();
    b.BindDn = SlapdServer::kAdminDn;
    b.BindPassword = SlapdServer::kAdminPassword;
    b.RootDn = SlapdServer::kBase;
    b.LdapImpl = "ldap";
    (void)cfg->SetJsonText(cfgs::kLdapConfigBase, *models::EncodeJSON(b));
    (void)cfg->SetBool(cfgs::kLdapIsActivated, true);
    svc = directory::NewDirectoryService({.configs = cfg,
                                          .logger = logger,
                                          .ldap_dialer = directory::NewDialer(logger),
                                          .entry_service = entries},
                                         {kStatic});
    // The mapping is derived from the same b that was stored as the configuration, so the two
    // agree on the LDAP kind and root DN.
    auto m = directory::DefaultAttrMapping(b, kStatic, *logger);
    m.ConnectAllOus = true;
    svc->SetCachedAttrMapping(std::move(m));
    // The deploy configuration is kept because the ldapsearch commands and the member look-ups
    // take their filters and attribute lists from it.
    auto d = svc->GetDeployConfig(Context::Background());
    if (!d) throw std::runtime_error(d.error().Text());
    deploy = std::move(*d);
  }

  // The fetch's three searches as ldapsearch runs them.
  std::string LdapsearchCommand() const {
    // Each search becomes one shell command. The filter stands in single quotes so that the shell
    // leaves its parentheses and operators alone, and noprompt lets ldapsearch go from page to
    // page without waiting for a key.
    const auto& im = deploy.ImportConfig;
    auto one = [&](const std::string& filter, const std::vector<std::string>& attrs) {
      return fmt::format("ldapsearch -x -LLL -H {} -D {} -w {} -b {} -E pr=1000/noprompt '{}' {}",
                         Server().Url(), SlapdServer::kAdminDn, SlapdServer::kAdminPassword,
                         SlapdServer::kBase, filter, fmt::join(attrs, " "));
    };
    // Doubled braces are fmt's escape for literal ones, which group the three commands under a
    // single redirection. The group and user filters are stored without outer parentheses, so they
    // are added here, while GetOtherEntryFilter is used as it comes.
    return fmt::format("{{ {}; {}; {}; }} > /dev/null",
                       one(im.GetOtherEntryFilter(), im.GroupField),
                       one("(" + im.GroupFilter + ")", im.GroupField),
                       one("(" + im.UserFilter + ")", im.UserField));
  }
};

// Built on first use and never deleted, so no destructor runs at exit. The benchmarks call it
// ahead of their loops, which keeps the set-up out of the measured time.
Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

// Call it after the timing loop, when iterations() holds the final count.
void Counters(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kUsers);
  state.counters["peak_rss_mb"] = PeakRssBytes() / (1 << 20);
  // Generated once per process, only for its size. On the first call the peak has already been
  // read above, so this text is not part of that reading.
  static const double ldif =
      static_cast<double>(testing::MakeSeedLdif({kUsers}).first.size()) / (1 << 20);
  state.counters["ldif_mb"] = ldif;
}

void BM_FetchEntriesByBases(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto r = f.svc->FetchEntries(Context::Background(), {});
    // A short listing marks the run as failed, so that it cannot pass for a fast one.
    if (!r || r->Users.size() != kUsers) state.SkipWithError("fetch incomplete");
    benchmark::DoNotOptimize(r);
  }
  Counters(state);
}
// Real time is used because much of the work happens in slapd, whose CPU time this process does
// not see.
BENCHMARK(BM_FetchEntriesByBases)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FetchEntriesAndTransfer(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto r = f.svc->FetchEntries(Context::Background(), {});
    if (!r || r->Users.size() != kUsers) state.SkipWithError("fetch incomplete");
    // The fetched lists are moved, not copied, so the extra time over BM_FetchEntriesByBases is
    // mainly the transfer. The size check above has to come first, as r->Users is given away here.
    model::ImportEntriesReq req;
    req.Users = std::move(r->Users);
    req.Groups = std::move(r->Groups);
    req.AttributeMapping = std::move(r->AttributeMapping);
    req.Source = define::ImportUserSource::kLdap;
    auto users = f.entries->TransferAndFilterEntries(Context::Background(), req);
    // Every seeded user must survive the filtering too.
    if (!users || users->size() != kUsers) state.SkipWithError("transfer incomplete");
    benchmark::DoNotOptimize(users);
  }
  Counters(state);
}
BENCHMARK(BM_FetchEntriesAndTransfer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_LdapsearchSameSearches(benchmark::State& state) {
  const std::string command = Shared().LdapsearchCommand();
  for (auto _ : state) {
    // A shell is needed for the grouping and the redirection in the command.
    auto r = testing::RunCommand({"sh", "-c", command});
    if (r.exit_code != 0) state.SkipWithError("ldapsearch failed");
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_Baseline_LdapsearchSameSearches)->Unit(benchmark::kMillisecond)->UseRealTime();

// The member values of group-00: every tenth user and group-01.
const std::vector<std::string>& Members() {
  // Runs once: reads the group's member attribute over the service's connection and keeps a copy
  // that is never freed. A missing group throws, as Items[0] would not exist.
  static const auto* members = [] {
    auto& f = Shared();
    auto conn = f.svc->GetOrCreateAuthConn(Context::Background());
    if (!conn) throw std::runtime_error(conn.error().Text());
    auto group = (*conn)->List(testing::SeedGroupDn(0), "(member=*)", {"member"});
    if (!group || group->empty()) throw std::runtime_error("no group-00");
    return new std::vector<std::string>(group->Items[0].GetAttributeValues("member"));
  }();
  return *members;
}

void BM_ResolveMembers(benchmark::State& state) {
  auto& f = Shared();
  const auto& members = Members();
  auto conn = f.svc->GetOrCreateAuthConn(Context::Background());
  if (!conn) throw std::runtime_error(conn.error().Text());
  const auto& im = f.deploy.ImportConfig;
  for (auto _ : state) {
    // The benchmark argument is the number of look-ups in flight, 1 or 16.
    auto r = directory::ListUsersByEntryDns(**conn, *f.logger, members, "(" + im.UserFilter + ")",
                                            im.UserField, static_cast<size_t>(state.range(0)));
    // One member is the nested group, which the user filter leaves out: 10,001 values must give
    // 10,000 entries.
    if (r.error || r.entries.size() != members.size() - 1) state.SkipWithError("lookup incomplete");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(members.size()));
}
BENCHMARK(BM_ResolveMembers)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_LdapsearchMembers(benchmark::State& state) {
  auto& f = Shared();
  const auto& im = f.deploy.ImportConfig;
  // A single search selects the users by their memberOf value instead of looking up each DN, with
  // the same user filter and attributes as BM_ResolveMembers.
  const std::string command = fmt::format(
      "ldapsearch -x -LLL -H {} -D {} -w {} -b {} -E pr=1000/noprompt '(&({})(memberOf={}))' {} "
      "> /dev/null",
      Server().Url(), SlapdServer::kAdminDn, SlapdServer::kAdminPassword, SlapdServer::kBase,
      im.UserFilter, testing::SeedGroupDn(0), fmt::join(im.UserField, " "));
  for (auto _ : state) {
    auto r = testing::RunCommand({"sh", "-c", command});
    if (r.exit_code != 0) state.SkipWithError("ldapsearch failed");
  }
  // Uses the same divisor as BM_ResolveMembers, nested group included, so the two rates compare
  // directly. If Members() has not run yet, its listing happens here, outside the timed loop.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Members().size()));
}
BENCHMARK(BM_Baseline_LdapsearchMembers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavix

// The generated main accepts --benchmark_filter, which selects the single benchmark to run when
// its peak memory is wanted.
BENCHMARK_MAIN();
