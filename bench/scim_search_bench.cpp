// SCIM user search: `Search` with an eq condition on the encrypted user name
// over 50,000 users (encryption on), against the same statement written by
// hand with the encrypted bytes bound, in the same run.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "data/dao/idp_dao.h"
#include "data/dao/store.h"
#include "data/db/cipher_text.h"
#include "data/db/database_service.h"
#include "frame/props/app_props.h"
#include "lib/log/logger.h"
#include "bench_db.h"
#include "support/pg_harness.h"

namespace tavix::dao {
namespace {

constexpr int kUsers = 50000;

struct Env {
  std::shared_ptr<db::DatabaseService> service;
  std::unique_ptr<ScimUserDao> users;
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
    auto rows = db->Query("SELECT " + select +
                              " FROM scim_user WHERE deleted_at IS NULL AND username = $1",
                          {*bytes});
    if (!n || !rows || rows->size() != 1) state.SkipWithError("query failed");
  }
}
BENCHMARK(BM_Baseline_HandWrittenStatement)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavix::dao

BENCHMARK_MAIN();
