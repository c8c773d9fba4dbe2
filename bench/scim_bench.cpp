// Encoding and decoding a SCIM list answer of 1000 user resources, each with
// core and enterprise-extension members in its attribute map, through the
// field tables against nlohmann-json on the same document built by hand.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "data/apitypes/scim.h"

namespace tavix::models {
namespace {

// Times encoding and decoding of one shared answer by the field tables and by nlohmann-json.
// MakeAnswer builds the answer once behind TestAnswer, so building it stays out of the timed
// loops. HandEncode and HandDecode are the baselines, with ToJson and FromJson carrying the free
// attributes across. Before timing, each baseline's result is compared with that of the field
// tables, so the hand-written code must follow them in key order and number form.
constexpr std::string_view kCoreUser = "urn:ietf:params:scim:schemas:core:2.0:User";
constexpr std::string_view kEnterprise =
    "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User";

SearchResponse MakeAnswer() {
  SearchResponse answer;
  answer.Resources.emplace();
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    ResourceResponse r;
    // The values vary with the index: user 15 is inactive (15 % 3 is 0), in Dept 5, with the
    // string employeeNumber 100015 and the numeric costCenter 1.
    r.ResourceAttributes = Any::Object{
        {"active", i % 3 != 0},
        {"displayName", "User " + n},
        {"emails",
         Any::Array{Any::Object{
             {"primary", true}, {"type", "work"}, {"value", "user" + n + "@example.com"}}}},
        {"name", Any::Object{{"familyName", "Last" + n}, {"givenName", "First" + n}}},
        {"userName", "user" + n + "@example.com"},
        {std::string(kEnterprise), Any::Object{{"department", "Dept " + std::to_string(i % 10)},
                                               {"employeeNumber", std::to_string(100000 + i)},
                                               {"costCenter", i % 7}}},
    };
    r.ExternalID = "ext-" + n;
    // Adding to a twelve-digit base keeps the last group at twelve digits: user 7 ends in
    // 100000000007. The location in Meta reads this ID, so it must be set first.
    r.ID = "0b7c1e8e-4d5f-4a6b-9c0d-" + std::to_string(100000000000 + i);
    r.Meta = Meta{DateTime::FromUnix(1700000000 + i), DateTime::FromUnix(1700003600 + i),
                  "/api/idp/scim/v2/Users/" + r.ID, "User"};
    r.Schemas = std::vector<std::string>{std::string(kCoreUser), std::string(kEnterprise)};
    answer.Resources->push_back(std::move(r));
  }
  answer.ItemsPerPage = 1000;
  answer.Schemas = std::vector<std::string>{std::string(SearchResponse::kSchemas[0])};
  answer.StartIndex = 1;
  answer.TotalResults = 5000;
  return answer;
}

// The static is built on the first call, which the benchmarks make before their loops, and is
// const so that no run alters another's input.
const SearchResponse& TestAnswer() {
  static const SearchResponse answer = MakeAnswer();
  return answer;
}

// Any to nlohmann and back: the baseline's share of the free members.
nlohmann::ordered_json ToJson(const Any& v) {
  if (v.IsNull()) return nullptr;
  if (v.IsBool()) return v.AsBool();
  if (v.IsNumber()) {
    // Integers are tried first because nlohmann writes a double 3 as 3.0 but an integer 3 as 3,
    // and the texts are compared byte for byte.
    if (auto i = v.ToInt64()) return *i;
    return *v.ToDouble();
  }
  if (v.IsString()) return v.AsString();
  if (v.IsArray()) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& item : v.AsArray()) out.push_back(ToJson(item));
    return out;
  }
  auto out = nlohmann::ordered_json::object();
  for (const auto& [k, item] : v.AsObject()) out[k] = ToJson(item);
  return out;
}

// Recurses by JSON type. Every number becomes a double, so integers beyond 2^53 may be rounded;
// the one free number in the test data, costCenter, is at most 6.
Any FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return j.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return j.get<double>();
    case nlohmann::json::value_t::string:
      return j.get<std::string>();
    case nlohmann::json::value_t::array: {
      Any::Array out;
      out.reserve(j.size());
      for (const auto& item : j) out.push_back(FromJson(item));
      return out;
    }
    case nlohmann::json::value_t::object: {
      Any::Object out;
      for (const auto& [k, item] : j.items()) out.emplace(k, FromJson(item));
      return out;
    }
    default:
      return nullptr;
  }
}

// Keys come out in the order they are added: free attributes first, then the four fixed members.
// Resources and both Schemas must be set, since they are dereferenced unchecked.
std::string HandEncode(const SearchResponse& answer) {
  nlohmann::ordered_json j;
  // ordered_json keeps its members in a vector, so adding a key to j may move them and invalidate
  // this reference. The other keys are therefore added only after the loop.
  auto& resources = j["Resources"] = nlohmann::ordered_json::array();
  for (const auto& item : *answer.Resources) {
    const ResourceResponse& r = *item;
    nlohmann::ordered_json o;
    for (const auto& [k, v] : r.ResourceAttributes) {
      // The typed fields supply these four names below. A record from HandDecode has them in its
      // map too, and they would otherwise take an earlier place in the output.
      if (k != "externalId" && k != "id" && k != "meta" && k != "schemas") o[k] = ToJson(v);
    }
    o["externalId"] = r.ExternalID;
    o["id"] = r.ID;
    if (r.Meta) {
      o["meta"] = {{"created", r.Meta->Created.String()},
                   {"lastModified", r.Meta->LastModified.String()},
                   {"location", r.Meta->Location},
                   {"resourceType", r.Meta->ResourceType}};
    } else {
      o["meta"] = nullptr;
    }
    o["schemas"] = *r.Schemas;
    resources.push_back(std::move(o));
  }
  j["itemsPerPage"] = answer.ItemsPerPage;
  j["schemas"] = *answer.Schemas;
  j["startIndex"] = answer.StartIndex;
  j["totalResults"] = answer.TotalResults;
  // Compact output, non-ASCII text left as UTF-8, and invalid UTF-8 replaced by U+FFFD where the
  // default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

SearchResponse HandDecode(std::string_view text) {
  auto j = nlohmann::json::parse(text);
  SearchResponse answer;
  answer.Resources.emplace();
  for (const auto& o : j.at("Resources")) {
    ResourceResponse r;
    r.ResourceAttributes = FromJson(o).AsObject();
    r.ExternalID = o.at("externalId").get<std::string>();
    r.ID = o.at("id").get<std::string>();
    const auto& meta = o.at("meta");
    // A null meta leaves Meta empty, the counterpart of the null HandEncode writes.
    if (!meta.is_null()) {
      r.Meta =
          Meta{*DateTime::Parse(meta.at("created").get<std::string>()),
               *DateTime::Parse(meta.at("lastModified").get<std::string>()),
               meta.at("location").get<std::string>(), meta.at("resourceType").get<std::string>()};
    }
    r.Schemas = o.at("schemas").get<std::vector<std::string>>();
    answer.Resources->push_back(std::move(r));
  }
  answer.ItemsPerPage = j.at("itemsPerPage").get<int64_t>();
  answer.Schemas = j.at("schemas").get<std::vector<std::string>>();
  answer.StartIndex = j.at("startIndex").get<int64_t>();
  answer.TotalResults = j.at("totalResults").get<int64_t>();
  return answer;
}

void BM_EncodeFieldTables(benchmark::State& state) {
  const SearchResponse& answer = TestAnswer();
  for (auto _ : state) {
    auto json = EncodeJSON(answer);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_EncodeFieldTables)->Unit(benchmark::kMicrosecond);

void BM_EncodeNlohmannBaseline(benchmark::State& state) {
  const SearchResponse& answer = TestAnswer();
  // Runs once, untimed. After SkipWithError the loop below makes no iterations, so differing texts
  // give an error instead of a timing.
  if (HandEncode(answer) != *EncodeJSON(answer)) state.SkipWithError("the documents differ");
  for (auto _ : state) {
    auto json = HandEncode(answer);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_EncodeNlohmannBaseline)->Unit(benchmark::kMicrosecond);

void BM_DecodeFieldTables(benchmark::State& state) {
  const std::string text = *EncodeJSON(TestAnswer());
  for (auto _ : state) {
    auto answer = DecodeJSON<SearchResponse>(text);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_DecodeFieldTables)->Unit(benchmark::kMicrosecond);

void BM_DecodeNlohmannBaseline(benchmark::State& state) {
  const std::string text = *EncodeJSON(TestAnswer());
  if (HandDecode(text) != *DecodeJSON<SearchResponse>(text)) {
    state.SkipWithError("the records differ");
  }
  for (auto _ : state) {
    auto answer = HandDecode(text);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_DecodeNlohmannBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavix::models
BENCHMARK_MAIN();
