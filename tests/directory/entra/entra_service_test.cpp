/*
 * Runs the Entra service and its settings checker against a substitute that answers both sign-in
 * and Graph requests. A fixture stores the substitute's own credentials in fake settings and hands
 * the service a fake clock, so a test can age a token without waiting. Tests fill the substitute
 * with users and groups, or queue a failing answer for a path, then call the service. They check
 * the result and also the requests the substitute recorded, since paging, filtering and escaping
 * show only there.
 */
#include "directory/entra/entra_service.h"

#include <gtest/gtest.h>

#include <future>

#include "lib/errors/errs.h"
#include "support/capture_logger.h"
#include "support/fake_clock.h"
#include "support/fake_graph.h"
#include "support/fake_local_configs.h"

namespace tavix::directory {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using tavix::testing::FakeGraph;
using tavix::testing::ScriptedResponse;

// Finds a coded error even beneath wrapping ones. An error without a code gives "", which lets a
// test state that a failure is a plain one.
std::string Code(const Error& e) {
  auto c = errs::FindCoded(e);
  return c ? c->GetErrorCode() : "";
}

// The default member initialisers run first, so the substitute, settings, clock and logger all
// exist when the constructor body stores the credentials and builds the service.
struct Fixture {
  Fixture() {
    StoreSettings();
    service = NewEntraService(cfg, logger, Options());
  }
  // Also used by the checker tests, which build no service of their own from it. The shared clock
  // is what makes Advance age the service's token.
  EntraOptions Options() {
    return {.endpoints = {.login_base = graph.BaseUrl(),
                          .graph_base = graph.BaseUrl(),
                          .ca_file = graph.CaFile()},
            .clock = clock};
  }
  void StoreSettings() {
    // The tenant is stored under the domain key; these three values must match the substitute's.
    json base = {{"entra_domain", graph.tenant},
                 {"entra_client_id", graph.client_id},
                 {"entra_client_secret", graph.client_secret}};
    ASSERT_TRUE(cfg->Set("ldap.config.base", base.dump()));
  }
  void AddUsers(int n) {
    for (int i = 0; i < n; ++i) {
      // Padding to three digits keeps text order equal to creation order: u002 sorts before u010.
      // Users with an even index are enabled, those with an odd one disabled.
      std::string id = fmt::format("u{:03d}", i);
      graph.AddUser({{"id", id},
                     {"userPrincipalName", id + "@contoso.example"},
                     {"givenName", "G" + id},
                     {"surname", "S" + id},
                     {"mail", id + "@mail.example"},
                     {"accountEnabled", i % 2 == 0}});
    }
  }

  FakeGraph graph;
  std::shared_ptr<tavix::testing::FakeLocalConfigs> cfg =
      std::make_shared<tavix::testing::FakeLocalConfigs>();
  std::shared_ptr<tavix::testing::FakeClock> clock = std::make_shared<tavix::testing::FakeClock>();
  std::shared_ptr<tavix::testing::CaptureLogger> logger =
      std::make_shared<tavix::testing::CaptureLogger>("Default-entra");
  std::shared_ptr<EntraService> service;
};

TEST(EntraService, OneTokenForConcurrentCallersRenewedAfterExpiry) {
  Fixture f;
  f.AddUsers(3);
  std::vector<std::future<bool>> calls;
  // All 32 calls may start before any token exists; the single token request checked below shows
  // that they share one sign-in.
  for (int i = 0; i < 32; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      auto r = f.service->ListAllUsers(Context::Background());
      // The threads return a plain bool and the test thread does the checking; an error counts as
      // false and is not dereferenced.
      return r && r->size() == 3;
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
  ASSERT_TRUE(f.service->ListAllUsers(Context::Background()));
  EXPECT_EQ(f.graph.TokenRequests(), 1);
  // Advances by exactly the token's lifetime, so this also pins the boundary: at that moment the
  // old token is no longer used.
  f.clock->Advance(std::chrono::seconds(f.graph.expires_in));
  ASSERT_TRUE(f.service->ListAllUsers(Context::Background()));
  EXPECT_EQ(f.graph.TokenRequests(), 2);

  // Clear drops the cached credential, so the next call reads the settings again, and does so just
  // once.
  int reads = f.cfg->reads;
  f.service->Clear();
  ASSERT_TRUE(f.service->ListAllUsers(Context::Background()));
  EXPECT_EQ(f.cfg->reads, reads + 1);
  ASSERT_TRUE(f.cfg->DeleteConfig("ldap.config.base"));
  ASSERT_TRUE(f.service->ListAllUsers(Context::Background()));  // the credential is kept
  // With the cached credential gone the service has to go back to the settings, which were deleted
  // above, and the call fails.
  f.service->Clear();
  auto gone = f.service->ListAllUsers(Context::Background());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "entra config not found");
  EXPECT_TRUE(f.logger->Has("Entra config not found"));
}

TEST(EntraService, UsersAreMapped) {
  Fixture f;
  // Six users at two a page take three requests, which the request count below confirms.
  f.graph.SetDefaultPageSize(2);
  f.AddUsers(5);
  // A user with nothing but an id checks that absent fields keep the defaults of EntraUser and do
  // not make the listing fail.
  f.graph.AddUser({{"id", "bare"}});
  auto users = f.service->ListAllUsers(Context::Background());
  ASSERT_TRUE(users) << users.error().Text();
  ASSERT_EQ(users->size(), 6u);
  EXPECT_EQ((*users)[0], (model::EntraUser{"u000", "Gu000", "Su000", "u000@contoso.example",
                                           "u000@mail.example", std::nullopt, true}));
  EXPECT_EQ((*users)[5], (model::EntraUser{.ID = "bare"}));
  EXPECT_EQ(f.graph.GraphRequests().size(), 3u);
  auto q = FakeGraph::QueryOf(f.graph.GraphRequests()[0].target);
  EXPECT_EQ(q["$select"], "id,userPrincipalName,givenName,surname,mail,accountEnabled");
  // The full listing names no page size and leaves it to the server, unlike the paged calls.
  EXPECT_FALSE(q.contains("$top"));
  EXPECT_TRUE(f.logger->Has(
      "parseEntraUser: email u001@mail.example, pname u001@contoso.example, enabled false"));
}

TEST(EntraService, ListGroups) {
  Fixture f;
  std::vector<std::string> all_ids;
  for (int i = 0; i < 20; ++i) {
    std::string id = fmt::format("g{:02d}", i);
    all_ids.push_back(id);
    f.graph.AddGroup(id, "Group " + id);
  }
  // The quote in this id would end the string literal in a filter unless it is doubled.
  f.graph.AddGroup("o'brien", "Quoted");
  f.graph.AddGroup("old", "Expired", "2020-01-01T00:00:00Z");
  f.graph.AddGroup("later", "Expires later", "2999-01-01T00:00:00Z");

  // Neither all groups nor any id is asked for, so the answer is empty and no request goes out.
  auto none = f.service->ListGroups(Context::Background(), false, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(f.graph.GraphRequests().empty());

  auto every = f.service->ListGroups(Context::Background(), true, {});
  ASSERT_TRUE(every) << every.error().Text();
  // 20 numbered groups plus "o'brien" and "later" make 22; a group with a future expiry still
  // counts as live.
  EXPECT_EQ(every->size(), 22u);  // "old" left out
  EXPECT_EQ(every->front(), (model::ThirdPartGroup{"g00", "Group g00", "", "Group g00", "", {}}));

  // Fourteen numbered ids and the quoted one make 15, the largest list this test sees sent as a
  // filter.
  std::vector<std::string> fifteen(all_ids.begin(), all_ids.begin() + 14);
  fifteen.push_back("o'brien");
  auto by_filter = f.service->ListGroups(Context::Background(), false, fifteen);
  ASSERT_TRUE(by_filter) << by_filter.error().Text();
  EXPECT_EQ(by_filter->size(), 15u);
  auto q = FakeGraph::QueryOf(f.graph.GraphRequests().back().target);
  EXPECT_TRUE(q["$filter"].starts_with("id in ('g00','g01',")) << q["$filter"];
  // Inside the filter o'brien is written 'o''brien': the inner quote is doubled and the outer pair
  // delimits the text.
  EXPECT_TRUE(q["$filter"].ends_with(",'o''brien')")) << q["$filter"];
  EXPECT_EQ(q["$select"], "id,displayName,expirationDateTime");

  // One id more, 16 in all, and the filter is gone from the request: the groups are listed and the
  // wanted ids picked out on this side.
  std::vector<std::string> sixteen(all_ids.begin(), all_ids.begin() + 15);
  sixteen.push_back("old");
  auto local = f.service->ListGroups(Context::Background(), false, sixteen);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->size(), 15u);  // the 15 live ones; "old" expired
  EXPECT_FALSE(FakeGraph::QueryOf(f.graph.GraphRequests().back().target).contains("$filter"));
}

TEST(EntraService, PagedListings) {
  Fixture f;
  f.AddUsers(5);
  // Names run against the ids: g0 is "Group 4" and g4 is "Group 0". Sorting by id instead of name
  // would therefore show up in the first result.
  for (int i = 0; i < 5; ++i)
    f.graph.AddGroup(fmt::format("g{}", i), fmt::format("Group {}", 4 - i));
  f.graph.AddGroup("x", "Expired", "2020-01-01T00:00:00Z");

  // Five users at two a page split into 2, 2 and 1, so page 3 holds only u004. The total still
  // counts all five.
  auto page3 = f.service->ListUsersByPage(Context::Background(), std::nullopt, 3, 2);
  ASSERT_TRUE(page3) << page3.error().Text();
  ASSERT_EQ(page3->users.size(), 1u);
  EXPECT_EQ(page3->users[0].ID, "u004");
  EXPECT_EQ(page3->total, 5);
  auto reqs = f.graph.GraphRequests();
  ASSERT_EQ(reqs.size(), 3u);  // the first answer and two links
  // The header has to be on the requests for the following links too, not just on the first.
  for (const auto& r : reqs) EXPECT_EQ(r.Header("ConsistencyLevel"), "eventual");
  auto q = FakeGraph::QueryOf(reqs[0].target);
  EXPECT_EQ(q["$count"], "true");
  EXPECT_EQ(q["$top"], "2");
  EXPECT_EQ(q["$orderby"], "userPrincipalName");

  // Five users fill three pages of two, so page 4 is past the end. That is an error and not an
  // empty page, and it carries no code.
  auto missing = f.service->ListUsersByPage(Context::Background(), std::nullopt, 4, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "page 4 does not exist");
  EXPECT_EQ(Code(missing.error()), "");

  // Groups by name; the expired one counts in the total only.
  auto groups = f.service->ListGroupsByPage(Context::Background(), std::nullopt, 1, 10);
  ASSERT_TRUE(groups) << groups.error().Text();
  EXPECT_EQ(groups->total, 6);
  ASSERT_EQ(groups->groups.size(), 5u);
  EXPECT_EQ(groups->groups[0].Name, "Group 0");
  // The total of six groups at three a page gives two pages, so page 3 is refused.
  auto g2 = f.service->ListGroupsByPage(Context::Background(), std::nullopt, 3, 3);
  ASSERT_FALSE(g2);
  EXPECT_EQ(g2.error().Text(), "page 3 does not exist");

  auto found = f.service->ListGroupsByPage(Context::Background(), "Group 3", 1, 10);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->groups.size(), 1u);
  // g1 was given the name 4 - 1, "Group 3".
  EXPECT_EQ(found->groups[0].ID, "g1");
  EXPECT_EQ(FakeGraph::QueryOf(f.graph.GraphRequests().back().target)["$search"],
            "\"displayName:Group 3\"");
}

TEST(EntraService, SearchTextsStayInsideTheirClause) {
  Fixture f;
  f.AddUsers(2);
  // Each pair is the typed text and its form inside a quoted search phrase. A quote gets a
  // backslash so it cannot close the phrase, and a lone backslash becomes two so it cannot escape
  // the closing quote. The percent sign stays as it is, since QueryOf returns the decoded query.
  const std::pair<std::string, std::string> cases[] = {
      {R"(a" OR "mail:x)", R"(a\" OR \"mail:x)"},
      {"100%", "100%"},
      {R"(\)", R"(\\)"},
  };
  for (const auto& [text, escaped] : cases) {
    auto r = f.service->ListUsersByPage(Context::Background(), text, 1, 10);
    ASSERT_TRUE(r) << text << ": " << r.error().Text();
    EXPECT_TRUE(r->users.empty()) << text;  // no clause of its own matched anything
    auto search = FakeGraph::QueryOf(f.graph.GraphRequests().back().target)["$search"];
    // One text is searched in three fields joined by OR, and the escaping has to be the same in
    // each clause.
    EXPECT_EQ(search, "\"userPrincipalName:" + escaped + "\" OR \"mail:" + escaped +
                          "\" OR \"displayName:" + escaped + "\"");
  }
}

TEST(EntraService, NextLinkElsewhereIsNeverFollowed) {
  Fixture f;
  f.AddUsers(4);
  // Four users at two a page force a next link, without which nothing here would be tested.
  f.graph.SetDefaultPageSize(2);
  tavix::testing::HttpTestServer elsewhere;
  f.graph.SetNextLinkBase(elsewhere.BaseUrl());
  auto all = f.service->ListAllUsers(Context::Background());
  ASSERT_FALSE(all);
  // The call fails as a whole; the two users already read are not returned as if they were the
  // full list.
  EXPECT_EQ(all.error().Text(), "the next-page link does not lead to Graph; the listing ends here");
  // Page 2 can only be reached through the link, so the paged call has to refuse it as well.
  auto paged = f.service->ListUsersByPage(Context::Background(), std::nullopt, 2, 2);
  EXPECT_FALSE(paged);
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

TEST(EntraService, Members) {
  Fixture f;
  f.AddUsers(4);
  f.graph.AddGroup("a", "A");
  // The slash in this id would split the request path unless it is encoded; the path check below
  // expects %2F.
  f.graph.AddGroup("b/c", "B");
  // u001 belongs to both groups, u000 and u002 to one each, and u003 to none, so u003 must not
  // appear.
  for (auto u : {"u000", "u001"}) f.graph.AddUserMember("a", u);
  for (auto u : {"u001", "u002"}) f.graph.AddUserMember("b/c", u);
  // Members that are not users, here a nested group and a device, must be left out of the results.
  f.graph.AddOtherMember("a", "#microsoft.graph.group", "nested");
  f.graph.AddOtherMember("b/c", "#microsoft.graph.device", "dev");

  auto none = f.service->ListGroupMembers(Context::Background(), {});
  ASSERT_TRUE(none && none->empty());
  EXPECT_TRUE(f.graph.GraphRequests().empty());

  auto members = f.service->ListGroupMembers(Context::Background(), {"a", "b/c"});
  ASSERT_TRUE(members) << members.error().Text();
  std::map<std::string, std::vector<std::string>> got;
  // If u001 came back once per group, the later entry would replace the earlier and the expected
  // pair of groups would not match. So this also checks that memberships are merged.
  for (const auto& u : *members) got[u.ID] = u.GroupIds.value_or(std::vector<std::string>{});
  EXPECT_EQ(got, (std::map<std::string, std::vector<std::string>>{
                     {"u000", {"a"}}, {"u001", {"a", "b/c"}}, {"u002", {"b/c"}}}));
  EXPECT_EQ(f.graph.GraphRequests().back().Path(), "/v1.0/groups/b%2Fc/members");

  // The groups are asked for in the reverse order, and u001's list follows it: "b/c" before "a".
  auto map = f.service->ListUserGroupsMap(Context::Background(), {"b/c", "a"});
  ASSERT_TRUE(map) << map.error().Text();
  EXPECT_EQ(*map, (std::map<std::string, std::vector<std::string>>{
                      {"u000", {"a"}}, {"u001", {"b/c", "a"}}, {"u002", {"b/c"}}}));
  EXPECT_EQ(FakeGraph::QueryOf(f.graph.GraphRequests().back().target)["$select"], "id");

  // One unknown group fails the whole call, although "a" alone would have been answered.
  auto missing = f.service->ListGroupMembers(Context::Background(), {"a", "zz"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(Code(missing.error()), kCodeEntraNotFound);
}

TEST(EntraService, ErrorMapping) {
  struct Case {
    std::string path;  // where the scripted answer goes
    ScriptedResponse answer;
    std::string want_code;
    std::string want_text;  // "" : not checked
  };
  const std::string token_path = "/contoso.example/oauth2";
  // The status is fixed at 400, so in these cases the body alone decides the resulting code.
  auto token_error = [](std::string body) { return ScriptedResponse::Json(400, std::move(body)); };
  // Graph failures are told apart by status, and a status without its own code, such as 502,
  // becomes the general API error. Sign-in failures go by the "error" field of the body; an
  // unknown value, broken JSON or a plain-text answer all end as "auth failed".
  const Case cases[] = {
      {"/v1.0/users",
       ScriptedResponse::Json(400, R"({"error":{"code":"BadRequest","message":"m"}})"),
       std::string(kCodeEntraBadRequest), ""},
      {"/v1.0/users", ScriptedResponse::Json(401, "{}"), std::string(kCodeBindAuthFailed), ""},
      {"/v1.0/users", ScriptedResponse::Json(403, "{}"), std::string(kCodeEntraForbidden), ""},
      {"/v1.0/users", ScriptedResponse::Json(404, "{}"), std::string(kCodeEntraNotFound), ""},
      {"/v1.0/users", ScriptedResponse::Json(429, "{}"), std::string(kCodeEntraTooManyRequests),
       ""},
      {"/v1.0/users", ScriptedResponse::Json(500, "{}"), std::string(kCodeEntraInternalError), ""},
      {"/v1.0/users", ScriptedResponse::Text(502, "bad gateway"), std::string(kCodeEntraApiError),
       ""},
      {token_path, token_error(R"({"error":"invalid_client","error_description":"x"})"),
       std::string(kCodeEntraInvalidClient), "invalid client"},
      {token_path, token_error(R"({"error":"invalid_tenant"})"),
       std::string(kCodeEntraInvalidTenant), "invalid tenant"},
      {token_path, token_error(R"({"error":"unauthorized_client"})"),
       std::string(kCodeBindAuthFailed), "auth failed"},
      {token_path, token_error(R"({"error":"x")"), std::string(kCodeBindAuthFailed), "auth failed"},
      {token_path, ScriptedResponse::Text(503, "down"), std::string(kCodeBindAuthFailed),
       "auth failed"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case means no token is cached; otherwise the failures queued for the
    // sign-in path would not be reached.
    Fixture f;
    f.graph.FailNext(c.path, c.answer);
    auto r = f.service->ListAllUsers(Context::Background());
    ASSERT_FALSE(r) << c.path << " " << c.answer.status;
    EXPECT_EQ(Code(r.error()), c.want_code)
        << c.path << " " << c.answer.status << " " << c.answer.body;
    // Compared as a suffix, because the error may carry leading context. Every text ends with "",
    // so cases without an expected text pass here.
    EXPECT_TRUE(r.error().Text().ends_with(c.want_text)) << r.error().Text();
  }
  // Not from Graph or the sign-in: unchanged.
  EXPECT_EQ(WarpEntraIDError(Error::New("boom"))->Text(), "boom");
  EXPECT_FALSE(WarpEntraIDError(std::nullopt));
  // An error that already has a code keeps it, even when wrapped in a plain one.
  auto coded = errs::NewErrorByMsg("CODE_DIRECTORY_X", "inner");
  EXPECT_EQ(Code(*WarpEntraIDError(Error::Wrap(coded, "outer"))), "CODE_DIRECTORY_X");
}

TEST(EntraConfigChecker, Table) {
  struct Case {
    // nullopt leaves the substitute's normal answer in place for that request.
    std::optional<ScriptedResponse> users, members;
    std::string want_code;  // "" : passes
    size_t want_requests;
  };
  // The check asks for users, then for group members. A 400 counts as a pass on either request,
  // and on the first it also ends the check, hence one request. Other failures come back with
  // their code; a 403 on users stops before the members are asked for.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "", 2},
      {ScriptedResponse::Json(400, "{}"), std::nullopt, "", 1},
      {ScriptedResponse::Json(403, "{}"), std::nullopt, std::string(kCodeEntraForbidden), 1},
      {std::nullopt, ScriptedResponse::Json(400, "{}"), "", 2},
      {std::nullopt, ScriptedResponse::Json(404, "{}"), std::string(kCodeEntraNotFound), 2},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Without this group the member request would get a not-found answer of its own and the
    // passing cases would fail.
    f.graph.AddGroup("no-group", "exists here");
    if (c.users) f.graph.FailNext("/v1.0/users", *c.users);
    if (c.members) f.graph.FailNext("/v1.0/groups/", *c.members);
    auto check = GetEntraConfigChecker(f.Options());
    // The credentials are passed in directly, so this tests them as a user would enter them,
    // before they are stored.
    auto s = check(Context::Background(), f.logger,
                   {f.graph.client_id, f.graph.client_secret, f.graph.tenant});
    EXPECT_EQ(s ? "" : Code(s.error()), c.want_code);
    EXPECT_EQ(f.graph.GraphRequests().size(), c.want_requests);
  }
  Fixture f;
  // A tenant with spaces is rejected as an invalid parameter, a different code from the ones for
  // failed requests.
  auto bad = GetEntraConfigChecker(f.Options())(Context::Background(), f.logger,
                                                {"id", "secret", "not a tenant"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(Code(bad.error()), kCodeParamsInvalid);
}

TEST(EntraService, SecretsAndTokensNeverReachTheLog) {
  Fixture f;
  f.AddUsers(3);
  ASSERT_TRUE(f.service->ListAllUsers(Context::Background()));
  f.graph.FailNext("/contoso.example/oauth2",
                   ScriptedResponse::Json(400, R"({"error":"invalid_client"})"));
  // Two hours take the clock past the token's expiry, so the next call signs in again and meets
  // the queued refusal.
  f.clock->Advance(std::chrono::hours(2));
  EXPECT_FALSE(f.service->ListAllUsers(Context::Background()));
  // The queued refusal is used up by now; this call fails because page 9 does not exist.
  EXPECT_FALSE(f.service->ListUsersByPage(Context::Background(), "x", 9, 1));
  auto all = f.logger->All();
  // Shows that the log did capture output, without which the searches below would pass on an empty
  // text.
  EXPECT_TRUE(f.logger->Has("parseEntraUser"));
  for (std::string secret : {f.graph.client_secret, std::string("tok-1"), std::string("tok-2")}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
  }
}

}  // namespace
}  // namespace tavix::directory
