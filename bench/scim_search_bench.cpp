// SCIM users over 50,000 rows (encryption on), each against the same
// statements written by hand with the same bound bytes, in the same run:
// - `Search` with an eq condition on the encrypted user name;
// - the user handler's list request on 16 threads: `userName eq`, and
//   unfiltered pages of 100 at startIndex 1 and 40,001;
// - the user handler's create of distinct users on 16 threads, with the
//   substitute user platform on its unix socket, against the same platform
//   calls (the look-up by e-mail and the creation) and statements made
//   directly on 16 threads; the platform calls and the statements are also
//   timed apart.
#include <benchmark/benchmark.h>

#include <atomic>
#include <stdexcept>

#include "bench_db.h"
#include "bench_gateway.h"
#include "data/dao/idp_dao.h"
#include "data/dao/store.h"
#include "data/db/cipher_text.h"
#include "data/db/database_service.h"
#include "frame/props/app_props.h"
#include "gateway/strategy/strategy_doubles.h"
#include "idp/scim/user_handle.h"
#include "lib/log/logger.h"
#include "lib/utils/random.h"
#include "support/fake_local_configs.h"
#include "support/pg_harness.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::dao {
namespace {

constexpr int kUsers = 50000;

struct Env {
  std::shared_ptr<db::DatabaseService> service;
  std::shared_ptr<ScimUserDao> users;
};

Env& Shared() {
  static Env env = [] {
    Env e;
    e.service = bench::NewEncryptedDatabase(tavix::testing::DurablePgServer(), "scimbench");
    e.users = NewScimUserDao(e.service);
    std::string data;
    for (int i = 0; i < kUsers; ++i) {
      po::ScimUserPO u;
      u.Id = i + 1;
      u.UniqueID = fmt::format("00000000-0000-4000-8000-{:012}", i);
      u.UserID = fmt::format("user-{}", i);
      u.Username = db::CipherText{fmt::format("user{}@corp.example.com", i)};
      u.Attribute = db::CipherText{R"({"title":"Engineer","department":"R&D"})"};
      u.ExternalID = fmt::format("ext-{}", i);
      u.Status = 1;
      u.CreatedAt = u.UpdatedAt = po::Time(std::chrono::microseconds(1765000000000000));
      if (!po::ScimUserTable().CopyLine(u, data)) throw std::runtime_error("copy line");
    }
    auto st = e.service->OrmDB()->WithConn([&](db::Conn& c) -> Status {
      auto n = c.CopyIn(po::ScimUserTable().CopyStatement(), data);
      if (!n) return Fail(n.error());
      return Ok();
    });
    if (!st) throw std::runtime_error(st.error().Text());
    // New rows take ids after the copied ones.
    (void)e.service->OrmDB()->Exec(
        "SELECT setval(pg_get_serial_sequence('scim_user', 'id'), 1000000)");
    (void)e.service->OrmDB()->Exec("ANALYZE scim_user");
    return e;
  }();
  return env;
}

const std::string kWanted = "user31337@corp.example.com";

void BM_SearchEqEncryptedUsername(benchmark::State& state) {
  Env& e = Shared();
  auto cond = ScimCondition::Compare("username", ScimOp::kEq, kWanted);
  for (auto _ : state) {
    auto r = e.users->Search(Context::Background(), cond, 0, 0);
    if (!r || r->total != 1) state.SkipWithError("search failed");
  }
}
BENCHMARK(BM_SearchEqEncryptedUsername)->Unit(benchmark::kMicrosecond);

void BM_Baseline_HandWrittenStatement(benchmark::State& state) {
  Env& e = Shared();
  auto db = e.service->OrmDB();
  const std::string select = po::ScimUserTable().SelectList();
  for (auto _ : state) {
    auto bytes = db::CipherText{kWanted}.Value();
    auto n = db->Query(
        "SELECT count(*) AS n FROM scim_user WHERE deleted_at IS NULL AND username = $1", {*bytes});
    auto rows =
        db->Query("SELECT " + select + " FROM scim_user WHERE deleted_at IS NULL AND username = $1",
                  {*bytes});
    if (!n || !rows || rows->size() != 1) state.SkipWithError("query failed");
  }
}
BENCHMARK(BM_Baseline_HandWrittenStatement)->Unit(benchmark::kMicrosecond);

// The user handler with the substitute platform on a unix socket.
struct HandlerEnv {
  HandlerEnv() {
    Env& e = Shared();
    scim::UserHandleDeps deps;
    deps.logger = gateway.logger;
    deps.cfg = gateway.cfg;
    deps.scim_group_dao = NewScimGroupDao(e.service);
    deps.strategy_manager = gateway.manager;
    deps.scim_user_dao = e.users;
    deps.scim_group_member_dao = NewScimGroupMemberDao(e.service);
    deps.get_pm_info = [](const Context&) -> Result<model::ProfileMasterInfo> {
      model::ProfileMasterInfo pm;
      pm.Info = models::ProfileMasterInfo{};
      pm.Info->ID = "pm-1";
      return pm;
    };
    handle = scim::NewUserResourceTypeHandle(std::move(deps));
  }
  tavix::testing::TempDir dir{"scimbench"};
  bench::BenchGateway gateway{(dir / "qrv.sock").string()};
  std::unique_ptr<scim::ResourceHandle> handle;
};

HandlerEnv& Handler() {
  static HandlerEnv env;
  return env;
}

// The list request: 2 statements (count, page).
void BM_HandlerSearch(benchmark::State& state) {
  HandlerEnv& h = Handler();
  const bool eq = state.range(0) == 0;
  const int64_t start = state.range(1);
  std::optional<std::string> filter;
  if (eq) filter = "userName eq \"" + kWanted + "\"";
  for (auto _ : state) {
    auto r = h.handle->SearchViaGet(Context::Background(), filter, 100, start);
    if (!r || r->Resources->empty()) state.SkipWithError("search failed");
  }
}
BENCHMARK(BM_HandlerSearch)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 40001})
    ->ArgNames({"all", "start"})
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_Baseline_SearchStatements(benchmark::State& state) {
  Env& e = Shared();
  auto db = e.service->OrmDB();
  const bool eq = state.range(0) == 0;
  const int64_t start = state.range(1);
  const std::string select = po::ScimUserTable().SelectList();
  const std::string tail = start > 1 ? fmt::format(" ORDER BY id LIMIT 100 OFFSET {}", start - 1)
                                     : " ORDER BY id LIMIT 100";
  for (auto _ : state) {
    Result<db::Rows> n, rows;
    if (eq) {
      auto bytes = db::CipherText{kWanted}.Value();
      n = db->Query(
          "SELECT count(*) AS n FROM scim_user WHERE deleted_at IS NULL AND username = $1",
          {*bytes});
      rows = db->Query(
          "SELECT " + select + " FROM scim_user WHERE deleted_at IS NULL AND username = $1" + tail,
          {*bytes});
    } else {
      n = db->Query("SELECT count(*) AS n FROM scim_user WHERE deleted_at IS NULL");
      rows = db->Query("SELECT " + select + " FROM scim_user WHERE deleted_at IS NULL" + tail);
    }
    if (!n || !rows || rows->size() == 0) state.SkipWithError("query failed");
  }
}
BENCHMARK(BM_Baseline_SearchStatements)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 40001})
    ->ArgNames({"all", "start"})
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

std::string NextName(std::string_view kind) {
  static std::atomic<int64_t> n{0};
  return fmt::format("{}{}@new.example.com", kind, n++);
}

// A create of a new user: 2 platform calls (look-up, creation) and 3
// statements (look-up by name, insert, count).
void BM_HandlerCreate(benchmark::State& state) {
  HandlerEnv& h = Handler();
  for (auto _ : state) {
    std::string body = R"({"userName":")" + NextName("h") + R"(","active":true})";
    auto attrs = models::DecodeResourceAttributes(body);
    auto r = h.handle->Create(Context::Background(), *attrs);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_HandlerCreate)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A create's platform calls made directly: the look-up by e-mail and the
// creation.
bool PlatformCreateCalls(gateway::StrategyProxy& proxy, const std::string& email) {
  auto found = proxy.GetByUserEmail(email);
  model::ActorData actor;
  actor.Type = "directory";
  model::AddUserParams params;
  params.UserEmail = email;
  params.PmID = "pm-1";
  auto added = proxy.AddUser(actor, params);
  return found && added;
}

// A create's statements made directly: the look-up by name, the insert and
// the count.
bool CreateStatements(db::OrmDB& orm, const std::string& select, const std::string& name) {
  po::ScimUserPO u;
  u.UniqueID = utils::NewUUID();
  u.UserID = "u-" + u.UniqueID;
  u.Username = db::CipherText{name};
  u.Attribute = db::CipherText{R"({"active":true,"userName":")" + name + R"("})"};
  u.Status = 1;
  auto bytes = db::CipherText{name}.Value();
  auto found = orm.Query("SELECT " + select +
                             " FROM scim_user WHERE deleted_at IS NULL AND username = $1 "
                             "ORDER BY id LIMIT 1",
                         {*bytes});
  std::span<po::ScimUserPO> one(&u, 1);
  auto ins = po::ScimUserTable().Insert(orm, one);
  auto n = orm.Query("SELECT count(*) AS n FROM scim_user WHERE deleted_at IS NULL");
  return found && ins && n;
}

// The platform share of a create, timed apart.
void BM_Platform_CreateCalls(benchmark::State& state) {
  HandlerEnv& h = Handler();
  auto& proxy = h.gateway.manager->Strategy();
  for (auto _ : state) {
    if (!PlatformCreateCalls(proxy, NextName("p"))) state.SkipWithError("platform failed");
  }
}
BENCHMARK(BM_Platform_CreateCalls)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Baseline_CreateStatements(benchmark::State& state) {
  Env& e = Shared();
  auto db = e.service->OrmDB();
  const std::string select = po::ScimUserTable().SelectList();
  for (auto _ : state) {
    if (!CreateStatements(*db, select, NextName("b"))) state.SkipWithError("query failed");
  }
}
BENCHMARK(BM_Baseline_CreateStatements)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The handler's baseline: the same platform calls and statements as a
// create, made directly one after the other on 16 threads.
void BM_Baseline_CreateDirect(benchmark::State& state) {
  HandlerEnv& h = Handler();
  auto& proxy = h.gateway.manager->Strategy();
  auto db = Shared().service->OrmDB();
  const std::string select = po::ScimUserTable().SelectList();
  for (auto _ : state) {
    std::string name = NextName("d");
    if (!PlatformCreateCalls(proxy, name) || !CreateStatements(*db, select, name)) {
      state.SkipWithError("direct create failed");
    }
  }
}
BENCHMARK(BM_Baseline_CreateDirect)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavix::dao

BENCHMARK_MAIN();
