// ListAllUsers of 100,000 users served in pages of 999 by a local Graph
// stand-in, against plain libcurl fetching the same pages over one kept-alive
// connection (no parsing) in the same run. Plain HTTP on 127.0.0.1, one
// client thread, one connection.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "directory/entra/entra_service.h"
#include "support/fake_local_configs.h"
#include "support/http_test_server.h"

namespace tavix::directory {
namespace {

using nlohmann::json;
using tavix::testing::HttpTestServer;
using tavix::testing::RecordedRequest;
using tavix::testing::ScriptedResponse;

constexpr int kUsers = 100000;
// 100,000 users make 100 full pages, which hold 99,900, and a last page of 100: 101 requests per
// listing.
constexpr int kPage = 999;

class QuietLogger : public log::Logger {
 public:
  log::LoggerPtr CreateChildLogger(std::string_view) override { return nullptr; }
  log::LoggerPtr WithField(std::string_view, log::FieldValue) override { return nullptr; }
  const std::string& Name() const override { return name_; }
  void Write(log::Level, std::string) override {}
  [[noreturn]] void Exit() override { std::abort(); }
  // Levels up to info are reported as enabled, so code that asks first still builds those messages
  // and their cost is measured, though Write drops them.
  bool Enabled(log::Level level) const override { return level <= log::Level::kInfo; }

 private:
  std::string name_ = "entra";
};

// The pages, rendered once; page n is asked for with "$skiptoken=n".
struct Stand {
  // Renders all pages before any request arrives, so that answering one takes no JSON work.
  // pages[n] and urls[n] describe the same page, and the two lists must grow together.
  Stand() {
    for (int start = 0; start < kUsers; start += kPage) {
      json value = json::array();
      // The bound cuts the last page short: it starts at 99900 and ends at 100000, not 100899.
      for (int i = start; i < std::min(kUsers, start + kPage); ++i) {
        std::string id = fmt::format("0b7c1e8e-4d5f-4a6b-9c0d-{:012d}", i);
        // Every third user, starting with the first, is marked as disabled, so the listing
        // contains both kinds.
        value.push_back({{"id", id},
                         {"userPrincipalName", fmt::format("user{}@contoso.example", i)},
                         {"givenName", fmt::format("Given{}", i)},
                         {"surname", "Surname"},
                         {"mail", fmt::format("user{}@mail.example", i)},
                         {"accountEnabled", i % 3 != 0}});
      }
      json body = {{"value", std::move(value)}};
      // Taken before the page is appended, so it is this page's own index and the link below
      // points to n + 1.
      int n = static_cast<int>(pages.size());
      // The last page carries no next link, which is how a Graph client knows that the listing is
      // complete.
      if (start + kPage < kUsers) {
        body["@odata.nextLink"] =
            server.BaseUrl() + "/v1.0/users?%24top=999&%24skiptoken=" + std::to_string(n + 1);
      }
      pages.push_back(body.dump());
      urls.push_back(server.BaseUrl() + "/v1.0/users?%24top=999&%24skiptoken=" + std::to_string(n));
    }
    // The handler captures this object by pointer, so a Stand must stay where it was built; Shared
    // keeps it in a static.
    server.SetHandler([this](const RecordedRequest& r) {
      // A POST is taken as the token request whatever its path; other methods are answered with a
      // page.
      if (r.method == "POST") {
        return ScriptedResponse::Json(
            200, R"({"token_type":"Bearer","expires_in":3600,"access_token":"t"})");
      }
      auto pos = r.target.find("skiptoken=");
      // Skips the ten characters of "skiptoken=" and reads the digits after them. The search
      // leaves out the dollar sign, so it matches whether or not that is percent-encoded. A first
      // request without a token gets page 0.
      size_t n = pos == std::string::npos ? 0 : std::stoul(r.target.substr(pos + 10));
      return ScriptedResponse::Json(200, pages.at(n));
    });
    cfg->Set(
        "ldap.config.base",
        R"({"entra_domain":"contoso.example","entra_client_id":"c","entra_client_secret":"s"})");
  }
  HttpTestServer server;
  std::vector<std::string> pages;
  std::vector<std::string> urls;
  std::shared_ptr<tavix::testing::FakeLocalConfigs> cfg =
      std::make_shared<tavix::testing::FakeLocalConfigs>();
};

// Built on the first call, outside the timed loops, and used by both benchmarks, so they fetch
// identical pages.
Stand& Shared() {
  static Stand s;
  return s;
}

void BM_ListAllUsers(benchmark::State& state) {
  auto& s = Shared();
  auto service = NewEntraService(
      s.cfg, std::make_shared<QuietLogger>(),
      {.endpoints = {.login_base = s.server.BaseUrl(), .graph_base = s.server.BaseUrl()}});
  for (auto _ : state) {
    auto users = service->ListAllUsers(Context::Background());
    // A listing that stops early would look fast, so the count is checked as well as the result.
    if (!users || users->size() != kUsers) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(users);
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}

// libcurl may call this several times for one answer, so it appends. Returning any number other
// than the bytes received would make the transfer fail.
size_t Append(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void BM_PlainCurlPages(benchmark::State& state) {
  auto& s = Shared();
  // One handle serves all pages and iterations, which lets libcurl keep the connection open
  // between requests.
  CURL* e = curl_easy_init();
  for (auto _ : state) {
    size_t bytes = 0;
    for (const auto& url : s.urls) {
      std::string body;
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Append);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
      // The asterisk turns off proxies for all hosts, so a proxy set in the environment can't get
      // between the client and the loopback server.
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
      if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("fetch failed");
      bytes += body.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  curl_easy_cleanup(e);
  state.SetItemsProcessed(state.iterations() * kUsers);
}

// Real time includes the waits on the socket, which the client's CPU time would leave out.
BENCHMARK(BM_PlainCurlPages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListAllUsers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavix::directory

BENCHMARK_MAIN();
