// The SCIM filter reader, its translation and the store's rendering of a 4 KiB
// filter against the simple "userName eq" filter, and a member removal of
// 100,000 listed values from a group of 20,000 members against a plain copy of
// the member list.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "data/dao/scim_condition.h"
#include "idp/scim/filter.h"
#include "idp/scim/patch.h"

namespace tavix::scim {
namespace {

using models::Any;

const dao::ScimColumns kColumns{{"unique_id", "external_id"}, {"username", "display_name"}};

// `terms` comparisons "id eq "<n>"" joined by "or", each value `width`
// digits.
std::string Chain(int terms, int width) {
  std::string out;
  for (int i = 0; i < terms; ++i) {
    if (i > 0) out += " or ";
    out += fmt::format(R"(id eq "{:0>{}}")", i, width);
  }
  return out;
}

void RunFilter(benchmark::State& state, const std::string& filter) {
  state.SetLabel(fmt::format("{} bytes", filter.size()));
  for (auto _ : state) {
    auto c = BuildFilterParams(filter);
    db::Params params;
    if (c && *c) {
      auto sql = dao::RenderScimCondition(**c, kColumns, params);
      benchmark::DoNotOptimize(sql);
    }
    benchmark::DoNotOptimize(c);
  }
}

void BM_FilterSimpleBaseline(benchmark::State& state) {
  RunFilter(state, R"(userName eq "someone@example.com")");
}
BENCHMARK(BM_FilterSimpleBaseline);

// The longest chain the reader takes, padded to 4 KiB.
void BM_FilterLongestAccepted(benchmark::State& state) {
  std::string filter = Chain(kMaxFilterComparisons, 8);
  if (!BuildFilterParams(filter)) state.SkipWithError("the filter is refused");
  RunFilter(state, filter);
}
BENCHMARK(BM_FilterLongestAccepted);

// 455 comparisons in 4 KiB: refused once the reader counts past its bound.
void BM_FilterFourKiB455Terms(benchmark::State& state) {
  std::string filter;
  for (int i = 0; i < 455; ++i) filter += i == 0 ? "id pr" : " or id pr";
  RunFilter(state, filter);
}
BENCHMARK(BM_FilterFourKiB455Terms);

AttributeMap Group(int members) {
  Any::Array list;
  list.reserve(members);
  for (int i = 0; i < members; ++i) {
    list.push_back(Any::Object{{"type", "User"}, {"value", fmt::format("user-{:08}", i)}});
  }
  return AttributeMap{{"displayName", "G"}, {"members", Any(std::move(list))}};
}

Any Listed(int values) {
  Any::Array list;
  list.reserve(values);
  for (int i = 0; i < values; ++i) {
    list.push_back(Any::Object{{"value", fmt::format("user-{:08}", i * 3)}});
  }
  return Any(std::move(list));
}

void BM_RemoveMembers(benchmark::State& state) {
  const AttributeMap group = Group(20000);
  std::vector<Operation> ops(1);
  ops[0].Op = "remove";
  ops[0].Path = "members";
  ops[0].Value = Listed(100000);
  for (auto _ : state) {
    state.PauseTiming();
    AttributeMap map = group;
    auto run = ops;
    state.ResumeTiming();
    auto fault = AttributeApplyOperations(map, run);
    benchmark::DoNotOptimize(fault);
  }
}
BENCHMARK(BM_RemoveMembers)->Unit(benchmark::kMillisecond);

// The baseline: one copy of the member list, the least a removal must do.
void BM_RemoveMembersCopyBaseline(benchmark::State& state) {
  const AttributeMap group = Group(20000);
  for (auto _ : state) {
    Any::Array kept = group.at("members").AsArray();
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_RemoveMembersCopyBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavix::scim
BENCHMARK_MAIN();
