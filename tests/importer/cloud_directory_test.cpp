// The cloud directory's grant and the service as the data source of the
// cloud sources, against the scripted cloud identity API and substitute
// Google and Graph APIs over TLS, with PostgreSQL under the staged rows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "data/dao/import_record_dao.h"
#include "data/dao/import_user_dao.h"
#include "frame/cfgs/local_configs_json.h"
#include "importer/import_world.h"
#include "lib/errors/errs.h"
#include "support/fake_google.h"
#include "support/fake_graph.h"
#include "support/http_test_server.h"
#include "support/test_ca.h"

namespace tavix::importer {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using std::chrono::seconds;
using ::tavix::testing::FakeGoogle;
using ::tavix::testing::FakeGraph;
using ::tavix::testing::HttpTestServer;
using ::tavix::testing::RecordedRequest;
using ::tavix::testing::ScriptedResponse;
using Grant = model::CloudDirectoryBaseConfig;
using Source = define::ImportUserSource;

// Drives the import service through a grant's life: opening it, polling the identity API by state,
// refreshing it after expiry and removing it, then reading users through it. `Cloud` wires the
// service to three local servers and a database. Identity answers are mostly queued, one for each
// request, and have to be queued before the call that uses them. Time moves through the test
// clock, so expiry is reached by advancing it. Tests check the returned value, the stored grant
// and the recorded requests side by side, because the stored grant keeps tokens that the answer
// leaves out.
const Context kCtx = Context::Background();

// Tokens planted in the answers; none may reach a log line or an answer.
constexpr char kAccess[] = "ACCESS-tok-71";
constexpr char kRefresh[] = "REFRESH-tok-72";
// The pair handed out by a refresh. It differs from the first pair so that a request header or a
// stored grant shows which one is in use.
constexpr char kNewAccess[] = "ACCESS-tok-81";
constexpr char kNewRefresh[] = "REFRESH-tok-82";

// The identity API's success form, with the payload under "data". Failed requests are scripted
// without it, as a plain 500 or 502.
ScriptedResponse Envelope(const json& data) {
  return ScriptedResponse::Json(200, json{{"code", "SUCCESS"}, {"msg", ""}, {"data", data}}.dump());
}

json Answer(int status, const std::string& access = kAccess, const std::string& refresh = kRefresh,
            int64_t expires = 0, const std::string& msg = "") {
  // This status is the identity API's own and differs from the stored one: 2 is stored as 2, 3
  // leaves a grant in progress at 1, and 4 (while granting) or 5 (while refreshing) is stored as
  // 3.
  json a = {{"msg", msg}, {"source", "x"}, {"state", "s"}, {"status", status}};
  // The token object is left out if both tokens are empty, which is how the undecided and refused
  // answers are built.
  if (!access.empty() || !refresh.empty()) {
    a["token"] = {{"access_token", access},
                  {"expires_in", expires},
                  {"refresh_token", refresh},
                  {"scope", "dir"}};
  }
  return a;
}

// These users carry no archived or suspended flag at all, and must still count as active. "C01"
// matches the customer that `Cloud` registers, which is where the company name comes from.
json GoogleUser(int i) {
  std::string n = std::to_string(i);
  return {{"id", "g" + n},
          {"primaryEmail", "user" + n + "@example.com"},
          {"name", {{"givenName", "Given" + n}, {"familyName", "Family" + n}}},
          {"customerId", "C01"}};
}

json GraphUser(int i) {
  std::string n = std::to_string(i);
  return {{"id", "m" + n},
          {"mail", "user" + n + "@contoso.example"},
          {"givenName", "Given" + n},
          {"surname", "Sur" + n}};
}

// A missing header reads as an empty string, so the comparison fails with a readable message.
std::string Bearer(const RecordedRequest& r) { return r.Header("Authorization").value_or(""); }

struct Cloud {
  Cloud() {
    // Both servers accept the old and the new token from the start. A test therefore learns which
    // one was used from the recorded header, not from a refusal.
    google.AcceptToken(kAccess);
    google.AcceptToken(kNewAccess);
    google.AddCustomer("C01", "example.com");
    google.SetMe({{"emailAddresses", {{{"value", "admin@example.com"}}}}});
    graph.AcceptToken(kAccess);
    graph.AcceptToken(kNewAccess);
    graph.SetMe({{"id", "me"}, {"mail", "admin@contoso.example"}, {"companyName", "Contoso"}});
    ImportServiceDeps deps = w.Deps();
    // The test keeps its own handle on this DAO, so it can insert and read the same rows the
    // service works on.
    deps.import_user_dao = staged;
    deps.import_record_dao = dao::NewImportRecordDao(w.db);
    deps.import_log_dao = dao::NewImportLogDao(w.db);
    // One CA file serves all three servers, which works because their certificates come from the
    // same test PKI.
    deps.cloud_api =
        rest::CloudApiOptions{.base_url = identity.BaseUrl(), .ca_file = google.CaFile()};
    deps.cloud_clients = {.google_directory_base = google.BaseUrl(),
                          .google_people_base = google.BaseUrl(),
                          .graph_base = graph.BaseUrl(),
                          .ca_file = google.CaFile()};
    auto s = NewImportUserService(std::move(deps));
    if (!s) throw std::runtime_error(s.error().Text());
    // Replaces the service held by the world, which is the one `svc()` hands out.
    w.service = std::move(*s);
  }
  // The cast is not checked at run time. It relies on the constructor having stored the result of
  // `NewImportUserService`.
  importService& svc() { return static_cast<importService&>(*w.service); }

  // Whole seconds of the test clock, the same unit and clock that `ExpireIn` is compared with.
  int64_t Now() const { return std::chrono::system_clock::to_time_t(w.clock->Now()); }
  // Keeps "nothing stored" apart from "could not be read": the first is an empty optional, the
  // second throws. Callers that dereference the result directly need a grant to be stored at that
  // point.
  std::optional<Grant> Stored() {
    Grant g;
    auto found = cfgs::GetJson(*w.cfg, cfgs::kCloudDirectoryConfigBase, g);
    if (!found) throw std::runtime_error(found.error().Text());
    return *found ? std::optional<Grant>(g) : std::nullopt;
  }
  // An authorised grant as a completed authorisation leaves it.
  void Store(const std::string& impl, int64_t expire_in, const std::string& refresh = kRefresh) {
    Grant g;
    g.OauthImpl = impl;
    g.IsAuth = true;
    g.Status = 2;
    // The access token is fixed to `kAccess`. An `expire_in` of 0 means the grant does not expire;
    // other values are points in time in epoch seconds.
    g.Certificate = {kAccess, refresh, expire_in};
    // A failing ASSERT leaves this method but not the calling test, which would go on without the
    // grant.
    ASSERT_TRUE(cfgs::SetJson(*w.cfg, cfgs::kCloudDirectoryConfigBase, std::optional<Grant>(g)));
  }
  // Starts a grant and answers the state it stored.
  std::string Open(Source source) {
    // Opening a grant asks the identity API for the consent address, so the answer has to be
    // waiting before the call.
    identity.Enqueue(Envelope("https://consent.example/authorize?x=1"));
    auto url = svc().OpenImportAuthorize(source);
    EXPECT_TRUE(url) << url.error().Text();
    auto stored = Stored();
    // EXPECT is used because ASSERT needs a void function; the return below then copes with a
    // missing grant.
    EXPECT_TRUE(stored.has_value());
    return stored ? stored->State : "";
  }
  size_t IdentityCalls(const std::string& path) const {
    size_t n = 0;
    // Adds one for each request whose path matches, over the whole life of the server. A test that
    // has made such calls before must subtract the earlier count.
    for (const auto& r : identity.Requests()) n += r.Path() == path;
    return n;
  }
  void Stage(Source source, const std::string& id) {
    po::ImportUser row;
    // This ID comes back as the user's `ID` when the rows are read through the service. Name and
    // address are derived from it, so a row can be checked against itself.
    row.UniqueID = id;
    row.Source = source;
    row.ThirdPartyID = "third-" + id;
    row.FirstName = db::CipherText(std::string("Ann ") + id);
    row.LastName = db::CipherText(std::string("Lee"));
    row.Email = db::CipherText(id + "@example.com");
    row.Attribute = db::CipherText(std::string(R"({"dept":"ops"})"));
    row.Status = 1;
    row.MatchStatus = 3;
    row.Type = "full_import";
    row.GroupIDs = std::vector<std::string>{};
    ASSERT_TRUE(staged->Insert(row));
  }

  // Has to come first: members are initialised in declaration order, and the next one already uses
  // `w.db`.
  World w;
  std::shared_ptr<dao::ImportUserDao> staged = dao::NewImportUserDao(w.db);
  HttpTestServer identity{{::tavix::testing::SharedTestPki().localhost.cert_file.string(),
                           ::tavix::testing::SharedTestPki().localhost.key_file.string()}};
  FakeGoogle google;
  FakeGraph graph;
};

// The sections run on one `Cloud` and build on each other. Each new `Open` puts a fresh grant in
// progress in place of the previous outcome, and each read of such a grant uses up one queued
// identity answer.
TEST(CloudDirectoryGrant, EachAnswerOfTheGrantInProgress) {
  Cloud c;
  // Opening stores a grant in progress under a fresh state.
  std::string state = c.Open(Source::kGsuite);
  ASSERT_EQ(state.size(), 36u);
  auto open = c.identity.Requests().back();
  EXPECT_EQ(FakeGraph::QueryOf(open.target)["source"], "GSUITE");
  // The stored state must equal the one sent, because later polls identify the grant by it.
  EXPECT_EQ(FakeGraph::QueryOf(open.target)["state"], state);
  EXPECT_EQ(c.Stored()->Status, 1);
  EXPECT_EQ(c.Stored()->OauthImpl, "GSUITE");

  // Not decided yet: unchanged, state and all.
  c.identity.Enqueue(Envelope(Answer(3, "", "")));
  auto undecided = c.svc().GetOauthImportBaseConfig(kCtx);
  ASSERT_TRUE(undecided) << undecided.error().Text();
  EXPECT_EQ(undecided->Status, 1);
  EXPECT_EQ(undecided->State, state);
  EXPECT_EQ(FakeGraph::QueryOf(c.identity.Requests().back().target)["state"], state);

  // A transport failure changes nothing.
  Grant before = *c.Stored();
  c.identity.Enqueue(ScriptedResponse::Text(502, "bad gateway"));
  auto failed = c.svc().GetOauthImportBaseConfig(kCtx);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errs::IsCode(failed.error(), "CODE_DIRECTORY_ERROR")) << failed.error().Text();
  // Comparing the whole grant shows that status, state and certificate all survived the failed
  // poll.
  EXPECT_EQ(*c.Stored(), before);

  // Authorised: company and actor from Google, a client on the new token.
  c.google.AddUser(GoogleUser(1));
  // The expiry lies an hour ahead of the test clock, so the count further down uses this token
  // without a refresh.
  c.identity.Enqueue(Envelope(Answer(2, kAccess, kRefresh, c.Now() + 3600)));
  auto done = c.svc().GetOauthImportBaseConfig(kCtx);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->Status, 2);
  EXPECT_TRUE(done->IsAuth);
  EXPECT_EQ(done->Company, "example.com");
  EXPECT_EQ(done->Actor, "admin@example.com");
  EXPECT_EQ(done->State, "");
  // The caller gets an empty certificate, while the stored grant checked next keeps both tokens
  // and the expiry.
  EXPECT_EQ(done->Certificate, model::OauthCertificate{});
  Grant stored = *c.Stored();
  EXPECT_EQ(stored.Certificate.AccessToken, kAccess);
  EXPECT_EQ(stored.Certificate.RefreshToken, kRefresh);
  EXPECT_EQ(stored.Certificate.ExpireIn, c.Now() + 3600);
  size_t google_before = c.google.Requests().size();
  model::ImportDataSourceQuery q;
  q.Source = Source::kGsuite;
  auto count = c.svc().Count(kCtx, q);
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(Bearer(c.google.Requests().back()), std::string("Bearer ") + kAccess);
  // One user fits on one page, so the count costs a single Google request.
  EXPECT_EQ(c.google.Requests().size(), google_before + 1);

  // Refused: stored as failed with the message.
  c.Open(Source::kEntraID);
  c.identity.Enqueue(Envelope(Answer(4, "", "", 0, "consent denied")));
  auto refused = c.svc().GetOauthImportBaseConfig(kCtx);
  // A refused consent is a state of the grant, not a failure of the read: the call succeeds and
  // carries the message.
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->Status, 3);
  EXPECT_EQ(refused->FailedMsg, "consent denied");
  EXPECT_EQ(c.Stored()->Status, 3);
  EXPECT_EQ(c.Stored()->FailedMsg, "consent denied");

  // Entra ID: company and actor from Graph's signed-in user.
  c.Open(Source::kEntraID);
  c.identity.Enqueue(Envelope(Answer(2, kAccess, kRefresh, c.Now() + 3600)));
  auto entra = c.svc().GetOauthImportBaseConfig(kCtx);
  ASSERT_TRUE(entra) << entra.error().Text();
  EXPECT_EQ(entra->OauthImpl, "ENTRA-ID");
  EXPECT_EQ(entra->Company, "Contoso");
  EXPECT_EQ(entra->Actor, "admin@contoso.example");

  // A Graph failure during completion is the read's error; the grant waits.
  c.Open(Source::kEntraID);
  // The identity API reports success here, but company and actor still have to be read from Graph,
  // and that step fails.
  c.graph.FailNext("/v1.0/me", ScriptedResponse::Json(403, R"({"error":{"message":"no"}})"));
  c.identity.Enqueue(Envelope(Answer(2, kAccess, kRefresh, c.Now() + 3600)));
  auto broken = c.svc().GetOauthImportBaseConfig(kCtx);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(errs::IsCode(broken.error(), "CODE_DIRECTORY_ERROR"));
  EXPECT_NE(broken.error().Text().find("Microsoft API Error: no"), std::string::npos);
  // The status is still "in progress" although the identity API had answered with tokens, so a
  // later read polls again.
  EXPECT_EQ(c.Stored()->Status, 1);

  // The next settings read shows when the last import ran.
  ASSERT_TRUE(c.w.cfg->SetInt64(cfgs::kCloudDirectoryLastImportedAt, 1700000000));
  // The grant left waiting by the Graph failure is still in progress, so this read polls too and
  // needs an answer of its own.
  c.identity.Enqueue(Envelope(Answer(3, "", "")));
  auto shown = c.svc().GetOauthImportBaseConfig(kCtx);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->LastImportedAt, 1700000000);
}

TEST(CloudDirectoryGrant, NothingStoredIsNotRegistered) {
  Cloud c;
  for (auto r : {c.svc().GetOauthImportBaseConfig(kCtx).error(),
                 Error(c.svc().RemoveOauthImportBaseConfig(kCtx).error())}) {
    EXPECT_TRUE(errs::IsCode(r, "CODE_DIRECTORY_NOT_REGISTERED")) << r.Text();
  }
  model::ImportDataSourceQuery q;
  for (Source s : {Source::kGsuite, Source::kEntraID}) {
    q.Source = s;
    auto count = c.svc().Count(kCtx, q);
    ASSERT_FALSE(count);
    EXPECT_TRUE(errs::IsCode(count.error(), "CODE_DIRECTORY_NOT_REGISTERED"));
  }
  // A grant of one cloud directory holds no token for the other.
  c.Store("GSUITE", 0);
  q.Source = Source::kEntraID;
  EXPECT_TRUE(errs::IsCode(c.svc().Count(kCtx, q).error(), "CODE_DIRECTORY_NOT_REGISTERED"));
  // The refusal comes from the stored grant alone, before Graph is contacted.
  EXPECT_TRUE(c.graph.GraphRequests().empty());
}

TEST(CloudDirectoryGrant, AnExpiredGrantRefreshesAndTheNextRequestsUseTheNewToken) {
  struct Case {
    const char* impl;
    Source source;
  };
  for (const Case& k : {Case{"GSUITE", Source::kGsuite}, Case{"ENTRA-ID", Source::kEntraID}}) {
    // A fresh world for each directory keeps the queued answers and recorded requests of the two
    // cases apart.
    Cloud c;
    c.google.AddUser(GoogleUser(1));
    c.graph.AddUser(GraphUser(1));
    auto last_bearer = [&] {
      return k.source == Source::kGsuite ? Bearer(c.google.Requests().back())
                                         : Bearer(c.graph.GraphRequests().back());
    };
    // The grant lasts 100 seconds and the clock later moves by 101, so the first count runs before
    // the expiry and the second one second after it.
    c.Store(k.impl, c.Now() + 100);
    model::ImportDataSourceQuery q;
    q.Source = k.source;
    ASSERT_TRUE(c.svc().Count(kCtx, q)) << k.impl;  // a restart: the client from the store
    EXPECT_EQ(last_bearer(), std::string("Bearer ") + kAccess);

    // Past "ExpireIn" the look-up of a fetch refreshes first.
    c.w.clock->Advance(seconds(101));
    // `Now()` is read after the clock has moved, so the new token is valid for an hour from the
    // later time.
    c.identity.Enqueue(Envelope(Answer(2, kNewAccess, kNewRefresh, c.Now() + 3600)));
    auto count = c.svc().Count(kCtx, q);
    ASSERT_TRUE(count) << count.error().Text();
    EXPECT_EQ(last_bearer(), std::string("Bearer ") + kNewAccess) << k.impl;
    auto refresh = c.identity.Requests().back();
    EXPECT_EQ(refresh.method, "POST");
    EXPECT_EQ(refresh.Path(), "/api/v1/directory/oauth/refresh");
    EXPECT_EQ(FakeGraph::QueryOf(refresh.target)["source"], k.impl);
    // The old refresh token is the one sent. The answer then replaces both tokens in the store, so
    // the next refresh would use the new one.
    EXPECT_EQ(json::parse(refresh.body)["refresh_token"], kRefresh);
    Grant stored = *c.Stored();
    EXPECT_EQ(stored.Certificate.AccessToken, kNewAccess);
    EXPECT_EQ(stored.Certificate.RefreshToken, kNewRefresh);
    EXPECT_EQ(stored.Status, 2);
  }
}

// Each section stores a new grant, which wipes out the status left by the one before. The identity
// server's request list is not reset, so the zero checks have to come before the first real
// refresh.
TEST(CloudDirectoryGrant, RefreshOutcomes) {
  Cloud c;
  const std::string refresh_path = "/api/v1/directory/oauth/refresh";
  // "ExpireIn" 0 never refreshes.
  c.Store("GSUITE", 0);
  c.w.clock->Advance(seconds(100000));
  // No identity answer is queued, since an authorised grant that has not expired is read without
  // asking the identity API.
  ASSERT_TRUE(c.svc().GetOauthImportBaseConfig(kCtx));
  EXPECT_EQ(c.IdentityCalls(refresh_path), 0u);

  // No refresh token: the administrator must grant again.
  c.Store("GSUITE", c.Now() - 1, "");
  auto invalid = c.svc().GetOauthImportBaseConfig(kCtx);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(errs::IsCode(invalid.error(), "CODE_DIRECTORY_OAUTH_TOKEN_INVALID"));
  EXPECT_EQ(c.IdentityCalls(refresh_path), 0u);

  // A refused refresh is stored as failed, still authorised.
  c.Store("GSUITE", c.Now() - 1);
  c.identity.Enqueue(Envelope(Answer(5, "", "", 0, "refresh token revoked")));
  auto refused = c.svc().GetOauthImportBaseConfig(kCtx);
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->Status, 3);
  EXPECT_TRUE(refused->IsAuth);
  EXPECT_EQ(refused->FailedMsg, "refresh token revoked");
  // A refused refresh changes the status and message but leaves the old tokens in place.
  EXPECT_EQ(c.Stored()->Certificate.AccessToken, kAccess);

  // A refresh whose request fails changes nothing.
  c.Store("GSUITE", c.Now() - 1);
  c.identity.Enqueue(ScriptedResponse::Text(500, "down"));
  auto down = c.svc().GetOauthImportBaseConfig(kCtx);
  ASSERT_FALSE(down);
  EXPECT_TRUE(errs::IsCode(down.error(), "CODE_DIRECTORY_ERROR"));
  // The grant stays authorised, so a passing outage does not force the administrator to grant
  // again; a later read can retry.
  EXPECT_EQ(c.Stored()->Status, 2);

  // Two reads at once after expiry spend the refresh token once.
  c.Store("GSUITE", c.Now() - 1);
  // The refused and the failed refresh above are already counted, so the check below compares the
  // difference.
  size_t before = c.IdentityCalls(refresh_path);
  std::atomic<int> answered{0};
  c.identity.SetHandler([&](const RecordedRequest&) {
    // Holds the first refresh open long enough for the second reader to arrive. Without the delay
    // the first could finish before the second starts, and the test would pass even if nothing
    // kept the two apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++answered;
    return Envelope(Answer(2, kNewAccess, kNewRefresh, c.Now() + 3600));
  });
  std::vector<std::thread> readers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    // Each thread adds 1 if its read succeeded, so a total of 2 means both did.
    readers.emplace_back([&] { ok += c.svc().GetOauthImportBaseConfig(kCtx).has_value(); });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(ok, 2);
  // Both readers start from an expired grant. The one that waits has to notice the renewed expiry
  // and go without a request of its own.
  EXPECT_EQ(c.IdentityCalls(refresh_path) - before, 1u);
  EXPECT_EQ(c.Stored()->Certificate.RefreshToken, kNewRefresh);
}

TEST(CloudDirectoryGrant, RemovalClearsTheGrantedSourceOnly) {
  Cloud c;
  c.Store("ENTRA-ID", 0);
  c.graph.AddUser(GraphUser(1));
  model::ImportDataSourceQuery q;
  q.Source = Source::kEntraID;
  ASSERT_TRUE(c.svc().Count(kCtx, q));  // a client is registered
  ASSERT_TRUE(c.w.cfg->SetInt64(cfgs::kCloudDirectoryLastImportedAt, 1700000000));
  c.Stage(Source::kEntraID, "e1");
  c.Stage(Source::kGsuite, "g1");

  auto removed = c.svc().RemoveOauthImportBaseConfig(kCtx);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_FALSE(c.Stored().has_value());
  // The time of the last import belongs to the removed grant and goes with it; otherwise a new
  // grant would show an import it did not make.
  EXPECT_FALSE(c.w.cfg->Exits(cfgs::kCloudDirectoryLastImportedAt.Text()));
  EXPECT_EQ(*c.staged->GetAllIDs(kCtx, Source::kEntraID), std::vector<std::string>{});
  // The rows of the other source stay, as the removal goes by the source named in the grant.
  EXPECT_EQ(*c.staged->GetAllIDs(kCtx, Source::kGsuite), std::vector<std::string>{"g1"});

  size_t graph_before = c.graph.GraphRequests().size();
  auto count = c.svc().Count(kCtx, q);
  ASSERT_FALSE(count);
  EXPECT_TRUE(errs::IsCode(count.error(), "CODE_DIRECTORY_NOT_REGISTERED"));
  // The count above registered a working Graph client. No new request means that client is not
  // used once the grant is gone.
  EXPECT_EQ(c.graph.GraphRequests().size(), graph_before);
  EXPECT_TRUE(errs::IsCode(c.svc().RemoveOauthImportBaseConfig(kCtx).error(),
                           "CODE_DIRECTORY_NOT_REGISTERED"));
}

// Five users in pages of two arrive as 2, 2 and 1. The service writes the next token into the
// pager, so the same object must be passed to each call; an empty token ends the loop, with ten
// rounds as the upper bound.
TEST(CloudDirectorySource, CursorPagesOfBothCloudDirectories) {
  Cloud c;
  for (int i = 0; i < 5; ++i) c.google.AddUser(GoogleUser(i));
  c.Store("GSUITE", 0);
  model::ImportDataSourceQuery q;
  q.Source = Source::kGsuite;
  model::NextPager pager{.PageSize = 2};
  std::vector<model::ImportUserDTO> got;
  for (int page = 0; page < 10; ++page) {
    pager.PageNum = page;
    auto users = c.svc().FetchByPage(kCtx, q, pager);
    ASSERT_TRUE(users) << users.error().Text();
    EXPECT_EQ(pager.NextType, "cursor");
    got.insert(got.end(), users->begin(), users->end());
    if (pager.NextPageToken.empty()) break;
  }
  ASSERT_EQ(got.size(), 5u);
  // Index 3 is the second user of the second page, so this also shows that the pages were joined
  // in order.
  EXPECT_EQ(got[3].ID, "g3");
  EXPECT_EQ(got[3].FirstName, "Given3");
  EXPECT_EQ(got[3].LastName, "Family3");
  EXPECT_EQ(got[3].Email, "user3@example.com");
  EXPECT_EQ(got[3].Source, Source::kGsuite);

  // Entra ID: a failing page is the fetch's error, never an empty page.
  c.Store("ENTRA-ID", 0);
  for (int i = 0; i < 3; ++i) c.graph.AddUser(GraphUser(i));
  q.Source = Source::kEntraID;
  // A new pager is needed, because a cursor belongs to the directory that issued it.
  pager = model::NextPager{.PageSize = 2};
  auto first = c.svc().FetchByPage(kCtx, q, pager);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[1].FirstName, "Given1");
  EXPECT_EQ((*first)[1].LastName, "Sur1");
  EXPECT_EQ((*first)[1].Email, "user1@contoso.example");
  // With three users and pages of two there must be a second page; the failure scripted next is
  // meant for that one.
  ASSERT_FALSE(pager.NextPageToken.empty());
  c.graph.FailNext("/v1.0/users", ScriptedResponse::Json(503, R"({"error":{"message":"busy"}})"));
  auto second = c.svc().FetchByPage(kCtx, q, pager);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "Microsoft API Error: busy");

  // Neither cloud directory delivers groups or a whole list at once.
  EXPECT_TRUE(c.svc().FetchGroup(kCtx, q)->empty());
  EXPECT_TRUE(c.svc().Fetch(kCtx, q)->empty());
}

// No grant is stored here: this source reads staged rows from the database and needs neither a
// token nor a cloud server.
TEST(CloudDirectorySource, SourceNineCountsAndPagesItsOwnStagedRows) {
  Cloud c;
  for (const char* id : {"a", "b", "c", "d"}) c.Stage(kCloudStagedSource, id);
  c.Stage(Source::kGsuite, "other");
  model::ImportDataSourceQuery q;
  q.Source = kCloudStagedSource;
  EXPECT_EQ(*c.svc().Count(kCtx, q), 4);
  // The exclusion stays in the query for the paging below, which therefore sees three rows: two on
  // the first page and one on the second.
  q.ExcludeIDs = std::vector<std::string>{"b"};
  EXPECT_EQ(*c.svc().Count(kCtx, q), 3);

  model::NextPager pager{.PageSize = 2};
  std::vector<std::string> ids;
  for (int page = 0; page < 2; ++page) {
    pager.PageNum = page;
    auto users = c.svc().FetchByPage(kCtx, q, pager);
    ASSERT_TRUE(users) << users.error().Text();
    for (const auto& u : *users) ids.push_back(u.ID);
    if (page == 0) {
      ASSERT_FALSE(users->empty());
      // No row order is assumed, so whichever row comes first is checked against its own ID.
      const auto& u = users->front();
      EXPECT_EQ(u.FirstName, "Ann " + u.ID);
      EXPECT_EQ(u.Email, u.ID + "@example.com");
      ASSERT_TRUE(u.Attribute.has_value());
      // The attributes were staged as encrypted JSON text and come back decrypted and parsed.
      EXPECT_EQ(u.Attribute->at("dept").AsString(), "ops");
      EXPECT_EQ(u.Status, 1);
      EXPECT_EQ(u.MatchStatus, 3);
    }
  }
  // Sorting makes the comparison independent of row order. A row that appeared on both pages, or
  // on neither, would still show.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "d"}));
}

// Walks the planted tokens through a grant, a refresh, a Google 401, a refused refresh and a
// failed request, then searches the collected log and the last error answer for each of them.
TEST(CloudDirectoryGrant, TokensReachNoLogLineAndNoAnswer) {
  Cloud c;
  c.google.AddUser(GoogleUser(1));
  c.Open(Source::kGsuite);
  // The token lasts ten seconds, so each later step of eleven seconds makes the next read refresh
  // it.
  c.identity.Enqueue(Envelope(Answer(2, kAccess, kRefresh, c.Now() + 10)));
  auto done = c.svc().GetOauthImportBaseConfig(kCtx);
  ASSERT_TRUE(done) << done.error().Text();
  c.w.clock->Advance(seconds(11));
  c.identity.Enqueue(Envelope(Answer(2, kNewAccess, kNewRefresh, c.Now() + 10)));
  auto refreshed = c.svc().GetOauthImportBaseConfig(kCtx);
  ASSERT_TRUE(refreshed) << refreshed.error().Text();
  model::ImportDataSourceQuery q;
  q.Source = Source::kGsuite;
  c.google.FailNext("/admin", ScriptedResponse::Json(401, R"({"error":{"message":"expired"}})"));
  EXPECT_FALSE(c.svc().Count(kCtx, q));
  c.w.clock->Advance(seconds(11));
  // A refusal that still carries tokens and a message: the read succeeds, and the tokens must not
  // be logged on this path either.
  c.identity.Enqueue(Envelope(Answer(7, kAccess, kRefresh, 0, "revoked")));
  ASSERT_TRUE(c.svc().GetOauthImportBaseConfig(kCtx));
  // A refused request whose body carries the tokens: neither log nor answer.
  c.identity.Enqueue(ScriptedResponse::Json(500, Answer(2).dump()));
  // The refused refresh left the grant expired, so this read asks the identity API again and meets
  // the 500.
  auto failed = c.svc().GetOauthImportBaseConfig(kCtx);
  ASSERT_FALSE(failed);
  std::string answer = errs::GetCodeErr(failed.error()).MarshalJSON();

  std::string all = c.w.logger->All();
  // The two success lines prove that the log was written on these paths. With an empty log, the
  // search for tokens below would pass without showing anything.
  EXPECT_NE(all.find("loopFetchTokenState success"), std::string::npos) << all;
  EXPECT_NE(all.find("refreshTokenState success"), std::string::npos) << all;
  // Inside this loop `answer` is a grant and hides the error text of the same name; the loop after
  // it uses the text again.
  for (const Grant& answer : {*done, *refreshed}) {
    EXPECT_EQ(answer.Certificate, model::OauthCertificate{});
  }
  for (const char* secret : {kAccess, kRefresh, kNewAccess, kNewRefresh}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
    EXPECT_EQ(answer.find(secret), std::string::npos) << secret << " in " << answer;
  }
}

}  // namespace
}  // namespace tavix::importer
