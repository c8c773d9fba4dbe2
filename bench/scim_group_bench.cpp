// A SCIM group PATCH that adds one member to a group of 10,000 members
// (PostgreSQL with encryption on, the substitute user platform on its unix
// socket), against the same store reads and writes and platform calls issued
// directly, in the same run. Per PATCH: 11 statements (the group row twice,
// its member rows twice, the members' user rows, the new member's user id,
// the member row insert, the group row's time of change, the count, and the
// answer read back: the group row and its member rows) and 6 platform calls
// (the group twice, its member ids twice, the new member's state, the
// addition).
#include <benchmark/benchmark.h>

#include <atomic>
#include <stdexcept>

#include "bench_db.h"
#include "data/dao/idp_dao.h"
#include "gateway/strategy/strategy_doubles.h"
#include "idp/scim/group_handle.h"
#include "support/fake_local_configs.h"
#include "support/pg_harness.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::scim {
namespace {

// Measures what the group handler adds on top of its database and platform work when one member
// joins a large group. Env seeds the store and the substitute platform with the same membership,
// then builds the handler over both; Shared keeps that one fixture for both benchmarks. Each
// iteration takes a fresh user from next_spare and really adds it, so the group grows as the run
// proceeds and a user index is not used twice.
constexpr int kMembers = 10000;
// Each benchmark uses 100 spare users per run, so one pass of both takes 200 of these and five
// repetitions use them up.
constexpr int kSpare = 1000;

// One index names a user on both sides: 42 is s-000042 in the SCIM store and u-000042 on the
// platform. Member rows hold the first form, platform calls take the second.
std::string UserId(int i) { return fmt::format("s-{:06}", i); }
std::string PlatformId(int i) { return fmt::format("u-{:06}", i); }

struct Env {
  Env() {
    service = bench::NewEncryptedDatabase(tavix::testing::SharedPgServer(), "scimgroupbench");
    users = dao::NewScimUserDao(service);
    groups = dao::NewScimGroupDao(service);
    members = dao::NewScimGroupMemberDao(service);
    // The platform listens and the socket path is in the properties before the manager is created
    // from them.
    platform.ListenUnix(socket);
    props->Set("path.qrv_go.jsonrpc_sock", socket);
    auto logger = std::make_shared<bench::NullLogger>();
    manager = gateway::NewServiceStrategyManager(cfg, props, logger, env::NewEnvManager(cfg, logger),
                                                 std::make_shared<gateway::testing::NoSettings>());
    manager->SetProviders(std::make_shared<gateway::testing::FakeDirectoryImport>(),
                          std::make_shared<gateway::testing::FakeShadow>());
    std::string user_rows, member_rows;
    platform.AddGroup({{"unique_id", "g-big"}, {"name", "Big"}, {"up_id", "root"}});
    // All 11,000 users get a platform entry and a user row; only the first 10,000 also get a
    // member row.
    for (int i = 0; i < kMembers + kSpare; ++i) {
      platform.AddUser({{"unique_id", PlatformId(i)}});
      po::ScimUserPO u;
      u.Id = i + 1;
      u.UniqueID = UserId(i);
      u.UserID = PlatformId(i);
      u.Username = db::CipherText{fmt::format("user{}@corp.example.com", i)};
      u.Status = 1;
      u.CreatedAt = u.UpdatedAt = po::Time(std::chrono::microseconds(1765000000000000));
      // Lines collect in one buffer per table, so each table is filled by a single COPY instead of
      // thousands of inserts.
      if (!po::ScimUserTable().CopyLine(u, user_rows)) throw std::runtime_error("copy line");
      // Users from index 10,000 on stop here and stay outside the group, ready to be added.
      if (i >= kMembers) continue;
      po::ScimGroupMember m;
      m.Id = i + 1;
      m.UniqueID = fmt::format("m-{:06}", i);
      // Refers to the group row's UniqueID, grp-big, and not to its platform id, g-big.
      m.UpID = "grp-big";
      m.Type = "User";
      m.Value = UserId(i);
      m.CreatedAt = m.UpdatedAt = u.CreatedAt;
      if (!po::ScimGroupMemberTable().CopyLine(m, member_rows)) throw std::runtime_error("copy");
    }
    // Both copies share one connection. The first failure is returned from the lambda and ends the
    // set-up with an exception below.
    auto st = service->OrmDB()->WithConn([&](db::Conn& c) -> Status {
      if (auto n = c.CopyIn(po::ScimUserTable().CopyStatement(), user_rows); !n) {
        return Fail(n.error());
      }
      if (auto n = c.CopyIn(po::ScimGroupMemberTable().CopyStatement(), member_rows); !n) {
        return Fail(n.error());
      }
      return Ok();
    });
    if (!st) throw std::runtime_error(st.error().Text());
    // The sequences continue after the copied ids.
    (void)service->OrmDB()->Exec(
        "SELECT setval(pg_get_serial_sequence('scim_group_member', 'id'), 100000)");
    po::ScimGroupPO g;
    g.UniqueID = "grp-big";
    g.GroupID = "g-big";
    g.DisplayName = db::CipherText{std::string("Big")};
    if (!groups->Create(Context::Background(), g)) throw std::runtime_error("group row");
    model::QRVGroup group;
    group.UniqueId = "g-big";
    // The platform's group gets the same 10,000 users as the member rows, under their platform
    // ids. The two lists must agree, because member ids are read from both sides.
    std::vector<std::string> ids;
    for (int i = 0; i < kMembers; ++i) ids.push_back(PlatformId(i));
    if (!manager->Strategy().AddUsersToGroup(group, ids)) throw std::runtime_error("members");
    (void)service->OrmDB()->Exec("ANALYZE");
    GroupHandleDeps deps;
    deps.logger = logger;
    deps.cfg = cfg;
    deps.scim_group_dao = groups;
    deps.scim_user_dao = users;
    deps.scim_group_member_dao = members;
    deps.strategy_manager = manager;
    handle = NewGroupResourceTypeHandle(std::move(deps));
  }

  std::shared_ptr<db::DatabaseService> service;
  std::shared_ptr<dao::ScimUserDao> users;
  std::shared_ptr<dao::ScimGroupDao> groups;
  std::shared_ptr<dao::ScimGroupMemberDao> members;
  tavix::testing::TempDir dir{"scimgroupbench"};
  // Initialised from dir, so it must stay declared after it. Default initialisers run before the
  // constructor body, which already needs the path.
  std::string socket = (dir / "qrv.sock").string();
  tavix::testing::SubstituteUserPlatform platform;
  std::shared_ptr<tavix::testing::FakeLocalConfigs> cfg =
      std::make_shared<tavix::testing::FakeLocalConfigs>();
  std::shared_ptr<props::AppPropsImpl> props = std::make_shared<props::AppPropsImpl>();
  std::shared_ptr<gateway::ServiceStrategyManager> manager;
  std::unique_ptr<ResourceHandle> handle;
  // Starts at the first user outside the group, s-010000, and is shared so that the second
  // benchmark continues where the first stopped.
  std::atomic<int> next_spare{kMembers};
};

// The costly set-up runs on the first call, which both benchmarks make before their timed loops.
Env& Shared() {
  static Env env;
  return env;
}

void BM_GroupPatchAddOne(benchmark::State& state) {
  Env& e = Shared();
  for (auto _ : state) {
    int i = e.next_spare++;
    if (i >= kMembers + kSpare) {
      state.SkipWithError("out of spare users");
      // SkipWithError does not leave a range-based loop by itself, so the break is needed to keep
      // an index past 10,999 from being used.
      break;
    }
    // Decoding the request body is part of the measured time; the direct calls have no such step.
    auto patch = models::DecodeJSON<models::Patch>(
        R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":[)"
        R"({"op":"add","path":"members","value":[{"value":")" + UserId(i) + R"("}]}]})");
    auto r = e.handle->Patch(Context::Background(), "grp-big", *patch);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
// A fixed count bounds the spare users consumed and the group's growth, which an automatically
// chosen count would not.
BENCHMARK(BM_GroupPatchAddOne)->Iterations(100)->Unit(benchmark::kMillisecond);

// The same reads, writes and calls, issued directly.
void BM_Baseline_DirectCalls(benchmark::State& state) {
  Env& e = Shared();
  const Context ctx = Context::Background();
  auto& proxy = e.manager->Strategy();
  for (auto _ : state) {
    int i = e.next_spare++;
    if (i >= kMembers + kSpare) {
      state.SkipWithError("out of spare users");
      break;
    }
    auto row = e.groups->GetByID(ctx, "grp-big");
    auto first = e.members->GetByUpID(ctx, "grp-big");
    auto again = e.groups->GetByID(ctx, "grp-big");
    auto g1 = proxy.GetUserGroup("g-big");
    auto g2 = proxy.GetUserGroup("g-big");
    auto rows = e.members->GetByUpID(ctx, "grp-big");
    std::vector<std::string> listed;
    for (const auto& m : *rows) listed.push_back(m.Value);
    // The look-up covers the new user as well as the current members: after 100 patches the first
    // pass here asks for 10,101 ids.
    listed.push_back(UserId(i));
    auto known = e.users->GetByIDs(ctx, listed);
    auto in_group = proxy.ListAllUserIdsInGroup(**g2);
    // Turns the store id into the platform id, for example s-010100 into u-010100, which the state
    // query and the addition below need.
    auto uid = e.users->GetUserIDsByIDs(ctx, {UserId(i)});
    auto now_in = proxy.ListAllUserIdsInGroup(**g2);
    model::SimpleUserQueryParams q;
    q.UserIds = *uid;
    auto states = proxy.GetAllSimpleUserList(q);
    auto added = proxy.AddUsersToGroup(**g2, *uid);
    po::ScimGroupMember m;
    // The d- prefix keeps these ids apart from the seeded m- ones.
    m.UniqueID = "d-" + UserId(i);
    m.UpID = "grp-big";
    m.Type = "User";
    m.Value = UserId(i);
    std::vector<po::ScimGroupMember> one{m};
    auto stored = e.members->BatchCreate(ctx, one);
    auto touched = e.groups->Update(ctx, **row);
    auto n = e.groups->Count(ctx);
    auto back = e.groups->GetByID(ctx, "grp-big");
    auto back_members = e.members->GetByUpID(ctx, "grp-big");
    if (!row || !first || !again || !g1 || !known || !in_group || !now_in || !states || !added ||
        !stored || !touched || !n || !back || !back_members) {
      state.SkipWithError("a call failed");
    }
  }
}
// The same count as the PATCH benchmark, so both grow the group equally; run second, this one
// starts from 10,100 members, about 1% more.
BENCHMARK(BM_Baseline_DirectCalls)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavix::scim

BENCHMARK_MAIN();
