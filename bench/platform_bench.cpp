// GetUserByID through the VQS client over HTTP to the substitute user
// platform at 1, 64 and 256 concurrent callers, against one libcurl handle
// per thread posting the prepared request with keep-alive to the same
// substitute in the same run. Between the two, the service's HTTP client
// alone (one client shared by every thread) posting that prepared request:
// the HTTP layer's share without the JSON-RPC and record decoding. The
// "conns" counter is the number of connections the substitute had accepted
// by the end of each run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "curl_poster.h"
#include "gateway/platform/platform_client.h"
#include "lib/http/client.h"
#include "lib/log/logger.h"
#include "support/fake_local_configs.h"
#include "support/user_platform.h"

namespace tavix::gateway {
namespace {

struct World {
  World() {
    platform.AddUser({{"unique_id", "u1"}, {"first_name", "Ada"}, {"email", "ada@example.test"}});
    platform.ListenHttp();
    auto props = std::make_shared<props::AppPropsImpl>();
    props->Set("vqs.api", platform.HttpBaseUrl());
    client = NewVQSClient(std::make_shared<::tavix::testing::FakeLocalConfigs>(), props,
                          log::CreateLogger("bench", log::Level::kInfo));
  }
  ::tavix::testing::SubstituteUserPlatform platform;
  std::unique_ptr<VQSClient> client;
};

World& TheWorld() {
  static World w;
  return w;
}

void BM_VqsGetUserByID(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    auto u = w.client->GetUserByID("u1");
    if (!u || !*u) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["conns"] = static_cast<double>(w.platform.http().ConnectionsAccepted());
  }
}
BENCHMARK(BM_VqsGetUserByID)->Threads(1)->Threads(64)->Threads(256)->UseRealTime();

// The prepared request both plain posters send.
constexpr char kGetUserBody[] =
    R"({"jsonrpc":"2.0","id":1,"method":"user_getUserInfoByUniqueId","params":["u1"]})";

void BM_HttpClientPost(benchmark::State& state) {
  World& w = TheWorld();
  static const http::ClientPtr client = http::NewClient();
  http::Request req;
  req.method = "POST";
  req.url = w.platform.HttpBaseUrl() + "/api/v1/internal/rpc";
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = kGetUserBody;
  for (auto _ : state) {
    auto resp = client->Do(req);
    if (!resp || resp->status != 200) state.SkipWithError("post failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["conns"] = static_cast<double>(w.platform.http().ConnectionsAccepted());
  }
}
BENCHMARK(BM_HttpClientPost)->Threads(1)->Threads(64)->Threads(256)->UseRealTime();

void BM_CurlBaseline(benchmark::State& state) {
  World& w = TheWorld();
  const std::string body = kGetUserBody;
  bench::CurlJsonPoster poster(w.platform.HttpBaseUrl() + "/api/v1/internal/rpc");
  for (auto _ : state) {
    if (!poster.Post(body)) state.SkipWithError("post failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["conns"] = static_cast<double>(w.platform.http().ConnectionsAccepted());
  }
}
BENCHMARK(BM_CurlBaseline)->Threads(1)->Threads(64)->Threads(256)->UseRealTime();

}  // namespace
}  // namespace tavix::gateway

BENCHMARK_MAIN();
