// SaveImportGroup of 10,000 directory groups against 10,000 groups on the
// HTTP substitute user platform (a third renamed, a third gone and replaced
// by new ones: one listing and three batches), against plain libcurl posting the same
// four requests, prepared in advance, to the same substitute in the same run.
// The substitute answers from fixed replies so that every iteration meets
// the same groups. One caller, one keep-alive connection each.
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_db.h"
#include "curl_poster.h"
#include "gateway/strategy/import_strategies.h"
#include "lib/log/logger.h"
#include "support/fake_local_configs.h"
#include "support/user_platform.h"

namespace tavix::gateway {
namespace {

constexpr int kGroups = 10000;

class Groups : public DirectoryImportProvider {
 public:
  Result<std::vector<model::ImportGroupDTO>> FetchGroup(
      const Context&, const model::ImportDataSourceQuery&) override {
    return groups;
  }
  std::vector<model::ImportGroupDTO> groups;
};

class NoShadow : public ShadowServiceProvider {
 public:
  Result<bool> IsShadowMode() override { return false; }
};

::tavix::testing::PlatformHook Answer(std::string result) {
  ::tavix::testing::PlatformHook h;
  h.kind = ::tavix::testing::PlatformHook::Kind::kResult;
  h.result = std::move(result);
  return h;
}

struct World {
  World() {
    // Peers p0.. mirror d0.. under old names (renamed), the next third
    // mirror ids no longer fetched (deleted), the rest are up to date; the
    // fetched groups of the middle third have no mirror yet (added).
    const int third = kGroups / 3;
    nlohmann::json listing = nlohmann::json::array();
    for (int i = 0; i < kGroups; ++i) {
      const std::string n = std::to_string(i);
      std::string ext = "d" + n;
      std::string name = "group-" + n;
      if (i < third) name = "old-" + n;
      if (i >= third && i < 2 * third) ext = name = "gone-" + n;
      listing.push_back({{"unique_id", "p" + std::to_string(i)},
                         {"name", name},
                         {"full_name", name},
                         {"up_id", ""},
                         {"up_ids", nullptr},
                         {"status", 1},
                         {"external_id", ext},
                         {"system_name", ""},
                         {"create_time", "2026-01-01T00:00:00Z"}});
    }
    for (int i = 0; i < kGroups; ++i) {
      model::ImportGroupDTO g;
      g.ID = "d" + std::to_string(i);
      g.Name = "group-" + std::to_string(i);
      directory->groups.push_back(std::move(g));
    }
    platform.AddHook("userGroup_getAllUserGroup", Answer(listing.dump()));
    for (const char* m :
         {"userGroup_updateGroups", "userGroup_addGroups", "userGroup_deleteGroups"}) {
      platform.AddHook(m, Answer("null"));
    }
    platform.ListenHttp();
    auto props = std::make_shared<props::AppPropsImpl>();
    props->Set("vqs.api", platform.HttpBaseUrl());
    auto cfg = std::make_shared<::tavix::testing::FakeLocalConfigs>();
    // Info lines are built as in production and then dropped.
    auto logger = std::make_shared<bench::NullLogger>(log::Level::kInfo);
    strategy = NewVQSImportStrategy(NewVQSClient(cfg, props, logger), cfg, logger,
                                    std::make_shared<NoShadow>(), directory);
    // One run to check the shape and keep the four requests for the baseline.
    auto r = strategy->SaveImportGroup(Context::Background(), {});
    if (!r || !*r) throw std::runtime_error("SaveImportGroup failed");
    for (const auto& c : platform.Calls()) {
      nlohmann::json body = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", c.method}};
      if (!c.params.empty()) body["params"] = nlohmann::json::parse(c.params);
      bodies.push_back(body.dump());
    }
    if (bodies.size() != 4) throw std::runtime_error("expected four requests");
    platform.ClearCalls();
  }
  ::tavix::testing::SubstituteUserPlatform platform;
  std::shared_ptr<Groups> directory = std::make_shared<Groups>();
  std::unique_ptr<ServiceStrategy> strategy;
  std::vector<std::string> bodies;
};

World& TheWorld() {
  static World w;
  return w;
}

void BM_SaveImportGroup(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    auto r = w.strategy->SaveImportGroup(Context::Background(), {});
    if (!r || !*r) state.SkipWithError("SaveImportGroup failed");
    state.PauseTiming();
    w.platform.ClearCalls();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kGroups);
}
BENCHMARK(BM_SaveImportGroup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlFourExchanges(benchmark::State& state) {
  World& w = TheWorld();
  bench::CurlJsonPoster poster(w.platform.HttpBaseUrl() + "/api/v1/internal/rpc");
  for (auto _ : state) {
    for (const auto& body : w.bodies) {
      if (!poster.Post(body)) state.SkipWithError("post failed");
    }
    state.PauseTiming();
    w.platform.ClearCalls();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kGroups);
}
BENCHMARK(BM_CurlFourExchanges)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavix::gateway

BENCHMARK_MAIN();
