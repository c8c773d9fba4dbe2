// The Google Workspace and Microsoft Graph clients against substitute APIs
// over TLS with the test CA.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "importer/cloud/gsuite_client.h"
#include "importer/cloud/microsoft_client.h"
#include "support/fake_google.h"
#include "support/fake_graph.h"
#include "support/test_ca.h"

namespace tavix::importer::cloud {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using ::tavix::testing::FakeGoogle;
using ::tavix::testing::FakeGraph;
using ::tavix::testing::HttpTestServer;
using ::tavix::testing::ScriptedResponse;

// Builds a client against a local substitute server for each test, calls it, and checks both the
// returned value and the requests the server recorded. The Google half works with page tokens and
// the Graph half with next links, and both check which users are dropped. The fixtures register
// one shared token with their server and hand the same token to the client, so a client built with
// another string is refused. Recorded requests add up over a fixture's life, so index checks such
// as `reqs.at(2)` depend on the order of the calls before them.
const Context kCtx = Context::Background();
constexpr char kToken[] = "ya29.ACCESS-TOKEN";

json GoogleUser(int i, bool archived = false, bool suspended = false) {
  std::string n = std::to_string(i);
  return {{"id", "g" + n},
          {"primaryEmail", "user" + n + "@example.com"},
          {"name", {{"givenName", "Given" + n}, {"familyName", "Family" + n}}},
          {"archived", archived},
          {"suspended", suspended},
          {"customerId", "C01"}};
}

// An empty `mail` selects the default address, while an empty `given` or `surname` is sent as it
// is. A user without an address therefore has to be made by setting the field to null afterwards.
json GraphUser(int i, const std::string& mail = "", const std::string& given = "G",
               const std::string& surname = "S") {
  std::string n = std::to_string(i);
  return {{"id", "m" + n},
          {"mail", mail.empty() ? "user" + n + "@contoso.example" : mail},
          {"givenName", given},
          {"surname", surname}};
}

struct GoogleFixture {
  GoogleFixture() {
    google.AcceptToken(kToken);
    auto c = NewGsuiteClient(kToken, Options());
    // Throws because gtest's ASSERT macros return from the function, which a constructor does not
    // allow. The exception fails the test before a null client can be used.
    if (!c) throw std::runtime_error(c.error().Text());
    client = *c;
  }
  CloudClientOptions Options() const {
    // This base ends in a slash and the people base does not. The path checks below expect
    // "/admin/directory/v1/users" all the same, so joining base and path must not double the
    // slash.
    return {.google_directory_base = google.BaseUrl() + "/",
            .google_people_base = google.BaseUrl(),
            .ca_file = google.CaFile()};
  }
  // Declared before the client, so it is destroyed after it and the server outlives the fixture's
  // hold on the client.
  FakeGoogle google;
  std::shared_ptr<GsuiteClients> client;
};

// 1014 users are stored and 1012 count. Pages of 500 give 500, 500 and 14 users, hence three
// requests, with the archived and the suspended user both on the last page.
TEST(GsuiteClient, CountsActiveUsersInPagesOf500) {
  GoogleFixture f;
  for (int i = 0; i < 1012; ++i) f.google.AddUser(GoogleUser(i));
  f.google.AddUser(GoogleUser(2000, true));
  f.google.AddUser(GoogleUser(2001, false, true));
  auto count = f.client->UserCount(kCtx);
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(*count, 1012);
  auto reqs = f.google.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The substitute's page token is the offset of the next user, so the second request carries
  // "500" and the third "1000".
  const char* tokens[] = {"", "500", "1000"};
  for (size_t i = 0; i < reqs.size(); ++i) {
    auto q = FakeGraph::QueryOf(reqs[i].target);
    EXPECT_EQ(reqs[i].Path(), "/admin/directory/v1/users");
    EXPECT_EQ(q["customer"], "my_customer");
    EXPECT_EQ(q["showDeleted"], "false");
    EXPECT_EQ(q["maxResults"], "500");
    // A count needs no names or addresses, so the answer is cut down to what it uses. The two
    // flags have to stay in the list, since users are dropped by them.
    EXPECT_EQ(q["fields"], "nextPageToken,users(id),users(archived),users(suspended)");
    EXPECT_EQ(q["pageToken"], tokens[i]);
    // Looking up a missing key in the map also gives an empty string, so the check above cannot
    // tell an empty parameter from an absent one. The raw target shows that the first request
    // sends it too.
    EXPECT_TRUE(reqs[i].target.find("pageToken=") != std::string::npos);
    EXPECT_EQ(reqs[i].Header("Authorization"), std::string("Bearer ") + kToken);
  }
}

TEST(GsuiteClient, PagesDropArchivedAndSuspendedUsersAndGoOn) {
  GoogleFixture f;
  f.google.AddUser(GoogleUser(1, true));
  f.google.AddUser(GoogleUser(2, false, true));
  f.google.AddUser(GoogleUser(3));
  // A user without a name is still an active user: it must be kept with `Name` unset, not dropped
  // or turned into an error.
  json nameless = GoogleUser(4);
  nameless.erase("name");
  f.google.AddUser(nameless);

  auto first = f.client->UserPage(kCtx, "", 2);
  ASSERT_TRUE(first) << first.error().Text();
  // Users 1 and 2 fill the first page and both are dropped, yet the token is set. A caller must
  // stop on an empty token, not on an empty list.
  EXPECT_TRUE(first->users.empty());
  EXPECT_EQ(first->next_page_token, "2");
  auto second = f.client->UserPage(kCtx, first->next_page_token, 2);
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_EQ(second->users.size(), 2u);
  EXPECT_EQ(second->next_page_token, "");
  const GsuiteUser& u = second->users[0];
  EXPECT_EQ(u.ID, "g3");
  EXPECT_EQ(u.PrimaryEmail, "user3@example.com");
  ASSERT_TRUE(u.Name);
  EXPECT_EQ(u.Name->GivenName, "Given3");
  EXPECT_EQ(u.Name->FamilyName, "Family3");
  EXPECT_FALSE(second->users[1].Name.has_value());
  auto q = FakeGraph::QueryOf(f.google.Requests().at(0).target);
  // Unlike the count, a page read asks for whole user records.
  EXPECT_FALSE(q.contains("fields"));
  EXPECT_EQ(q["maxResults"], "2");
}

// An empty object is a valid answer for the first page, because a directory may have no users. For
// a page that an earlier token announced, it would cut the list short unnoticed, so either a users
// list or a further token is required: with token "2", `{}` fails and `{"users":[]}` passes.
TEST(GsuiteClient, AnAnnouncedPageWithNothingOnItFailsInsteadOfEndingTheList) {
  struct Case {
    const char* name;
    std::string token;  // the token of the page asked for; empty: the first page
    ScriptedResponse answer;
    bool ok;
  };
  const Case cases[] = {
      {"first page of an empty directory", "", ScriptedResponse::Json(200, "{}"), true},
      {"announced page without users or token", "2", ScriptedResponse::Json(200, "{}"), false},
      {"announced page with a null users list", "2",
       ScriptedResponse::Json(200, R"({"users":null})"), false},
      {"announced page without a body", "2", ScriptedResponse{200, {}, ""}, false},
      {"announced page with only a token", "2",
       ScriptedResponse::Json(200, R"({"nextPageToken":"4"})"), true},
      {"announced last page with its users list", "2",
       ScriptedResponse::Json(200, R"({"users":[]})"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GoogleFixture f;
    // Despite its name, `FailNext` also delivers the 200 answers of this table in place of the
    // substitute's own reply.
    f.google.FailNext("/admin", c.answer);
    auto page = f.client->UserPage(kCtx, c.token, 2);
    EXPECT_EQ(page.has_value(), c.ok) << (page ? std::string() : page.error().Text());
  }
}

TEST(GsuiteClient, CompanyAndSignedInAddress) {
  GoogleFixture f;
  auto empty = f.client->GetCompany(kCtx);
  ASSERT_TRUE(empty) << empty.error().Text();
  // The company is found through a user's customer ID. With no user to ask, the result is this
  // fixed text and not an error.
  EXPECT_EQ(*empty, "no users");
  auto no_mail = f.client->GetMeEmail(kCtx);
  ASSERT_TRUE(no_mail) << no_mail.error().Text();
  EXPECT_EQ(*no_mail, "");

  f.google.AddUser(GoogleUser(1));
  f.google.AddCustomer("C01", "example.com");
  // Two addresses are listed, and the first one is expected as the signed-in address.
  f.google.SetMe({{"resourceName", "people/1"},
                  {"emailAddresses", {{{"value", "admin@example.com"}}, {{"value", "b@x"}}}}});
  auto company = f.client->GetCompany(kCtx);
  ASSERT_TRUE(company) << company.error().Text();
  EXPECT_EQ(*company, "example.com");
  auto mail = f.client->GetMeEmail(kCtx);
  ASSERT_TRUE(mail) << mail.error().Text();
  EXPECT_EQ(*mail, "admin@example.com");

  auto reqs = f.google.Requests();
  // The two calls on the empty directory took requests 0 and 1. The second company look-up is 2
  // (one user) and 3 (that user's customer), and the second address look-up is 4.
  auto one = FakeGraph::QueryOf(reqs.at(2).target);
  EXPECT_EQ(one["maxResults"], "1");
  EXPECT_FALSE(one.contains("showDeleted"));
  EXPECT_EQ(reqs.at(3).Path(), "/admin/directory/v1/customers/C01");
  EXPECT_EQ(FakeGraph::QueryOf(reqs.at(4).target)["personFields"], "emailAddresses,names,metadata");
}

TEST(GsuiteClient, ErrorsAndAddresses) {
  GoogleFixture f;
  // Creating a client does not check the token, so this succeeds and the refusal shows on the
  // first call.
  auto stranger = NewGsuiteClient("other-token", f.Options());
  ASSERT_TRUE(stranger);
  auto refused = (*stranger)->UserCount(kCtx);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("401"), std::string::npos) << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("Request had invalid authentication credentials."),
            std::string::npos);
  // The server's message is passed on, but the token must not appear in the error text, which may
  // end up in logs.
  EXPECT_EQ(refused.error().Text().find("other-token"), std::string::npos);

  // Valid JSON of the wrong shape, a list where an object is expected, must be an error and not an
  // empty page.
  f.google.FailNext("/admin", ScriptedResponse::Json(200, "[]"));
  EXPECT_FALSE(f.client->UserPage(kCtx, "", 10));

  size_t before = f.google.Requests().size();
  CloudClientOptions plain = f.Options();
  // One base address without TLS is enough to refuse the client, even though the directory base is
  // still https. The unchanged request count shows that nothing was sent.
  plain.google_people_base = "http://127.0.0.1:1";
  EXPECT_FALSE(NewGsuiteClient(kToken, plain));
  EXPECT_EQ(f.google.Requests().size(), before);
}

struct GraphFixture {
  GraphFixture() {
    graph.AcceptToken(kToken);
    auto c = NewMicrosoftClient(kToken, Options());
    if (!c) throw std::runtime_error(c.error().Text());
    client = *c;
  }
  CloudClientOptions Options() const {
    return {.graph_base = graph.BaseUrl(), .ca_file = graph.CaFile()};
  }
  FakeGraph graph;
  std::shared_ptr<MicrosoftClients> client;
};

// Five users in pages of two: 1 and 2 are both dropped, 3 is kept while 4 lacks an address, and 5
// stands alone. That leaves "m3" and "m5" from three pages.
TEST(MicrosoftClient, PagesFollowNextLinksAndDropIncompleteUsers) {
  GraphFixture f;
  f.graph.AddUser(GraphUser(1, "", ""));       // no given name
  f.graph.AddUser(GraphUser(2, "", "G", ""));  // no surname
  f.graph.AddUser(GraphUser(3));
  json no_mail = GraphUser(4);
  no_mail["mail"] = nullptr;
  f.graph.AddUser(no_mail);
  f.graph.AddUser(GraphUser(5));

  std::vector<std::string> ids;
  std::vector<std::string> links;
  std::string link;
  // The empty link asks for the first page, and an empty link in the answer ends the loop. The
  // bound of ten keeps a link chain that does not end from hanging the test.
  do {
    auto page = f.client->UserPage(kCtx, link, 2);
    ASSERT_TRUE(page) << page.error().Text();
    for (const auto& u : page->users) ids.push_back(u.ID);
    link = page->next_link;
    links.push_back(link);
  } while (!link.empty() && links.size() < 10);
  EXPECT_EQ(ids, (std::vector<std::string>{"m3", "m5"}));
  ASSERT_EQ(links.size(), 3u);  // the first page (two incomplete users) went on

  auto reqs = f.graph.GraphRequests();
  ASSERT_EQ(reqs.size(), 3u);
  // "%24" is the percent-encoded "$" of the `$top` parameter.
  EXPECT_EQ(reqs[0].target, "/v1.0/users?%24top=2");
  for (size_t i = 1; i < reqs.size(); ++i) {
    // Each later request must be the previous page's link exactly as received, with no page size
    // or other parameter added again.
    EXPECT_EQ(f.graph.BaseUrl() + reqs[i].target, links[i - 1]);
  }
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
}

// 1101 users make pages of 500, 500 and 101. The one without a surname is on the last page and is
// left out of the count.
TEST(MicrosoftClient, CountsKeptUsersInPagesOf500) {
  GraphFixture f;
  for (int i = 0; i < 1100; ++i) f.graph.AddUser(GraphUser(i));
  f.graph.AddUser(GraphUser(5000, "", "G", ""));
  auto count = f.client->UserCount(kCtx);
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(*count, 1100);
  auto reqs = f.graph.GraphRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v1.0/users?%24top=500");
}

// The message is the trimmed `error_description` if it is not blank, else the message inside
// `error`, else the whole trimmed body. So a description of two spaces gives "Lifetime validation
// failed", and an error object with just a code is shown as raw JSON.
TEST(MicrosoftClient, AnswerChecks) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // "" passes
  };
  const Case cases[] = {
      {200, "{}", ""},
      {204, "", ""},
      {401, R"({"error_description":" AADSTS700082: expired ","error":{"code":"x","message":"m"}})",
       "Microsoft API Error: AADSTS700082: expired"},
      {401,
       R"({"error_description":"  ","error":{"code":"InvalidAuthenticationToken","message":"Lifetime validation failed"}})",
       "Microsoft API Error: Lifetime validation failed"},
      {500, "  upstream broke \n", "Microsoft API Error: upstream broke"},
      {201, R"({"error":{"code":"c"}})", R"(Microsoft API Error: {"error":{"code":"c"}})"},
  };
  for (const auto& c : cases) {
    auto s = CheckRspCode(c.status, c.body);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.status;
    } else {
      ASSERT_FALSE(s) << c.status;
      EXPECT_EQ(s.error().Text(), c.want);
    }
  }

  GraphFixture f;
  auto stranger = NewMicrosoftClient("expired-token", f.Options());
  ASSERT_TRUE(stranger);
  auto refused = (*stranger)->UserPage(kCtx, "", 10);
  ASSERT_FALSE(refused);
  // Comparing the whole text also shows that the rejected token is not part of it.
  EXPECT_EQ(refused.error().Text(), "Microsoft API Error: Access token is empty.");
}

TEST(MicrosoftClient, SignedInUser) {
  GraphFixture f;
  f.graph.SetMe({{"id", "me"}, {"mail", "admin@contoso.example"}, {"companyName", "Contoso"}});
  auto company = f.client->GetCompany(kCtx);
  ASSERT_TRUE(company) << company.error().Text();
  EXPECT_EQ(*company, "Contoso");
  auto mail = f.client->GetMeEmail(kCtx);
  ASSERT_TRUE(mail) << mail.error().Text();
  EXPECT_EQ(*mail, "admin@contoso.example");
  auto q = FakeGraph::QueryOf(f.graph.GraphRequests().at(0).target);
  // Company and address both come from the signed-in user's record, so one selection names both
  // fields.
  EXPECT_EQ(q["$select"], "companyName,mail");

  // 204 passes the status check; its empty body then fails to decode.
  f.graph.FailNext("/v1.0/me", ScriptedResponse{204, {}, ""});
  auto empty = f.client->GetMeEmail(kCtx);
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().Text().find("decode"), std::string::npos) << empty.error().Text();
}

// The next link comes out of a response, and following it sends the bearer token along. The first
// call hands the foreign link out unchanged; the refusal comes when it is passed back in.
TEST(MicrosoftClient, NextLinksOnlyToTheGraphOrigin) {
  GraphFixture f;
  const auto& pki = ::tavix::testing::SharedTestPki();
  // This server uses the localhost certificate of the shared test PKI, so it is a working https
  // server, and what must stop the client is the different origin.
  HttpTestServer other({pki.localhost.cert_file.string(), pki.localhost.key_file.string()});
  for (int i = 0; i < 3; ++i) f.graph.AddUser(GraphUser(i));
  f.graph.SetNextLinkBase(other.BaseUrl());
  auto first = f.client->UserPage(kCtx, "", 2);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->next_link.starts_with(other.BaseUrl()));
  auto refused = f.client->UserPage(kCtx, first->next_link, 2);
  ASSERT_FALSE(refused);
  // Plain http on the Graph host itself is refused too.
  std::string plain = "http" + f.graph.BaseUrl().substr(5) + "/v1.0/users";
  // Cutting five characters removes "https", so host and port stay the same and the scheme alone
  // differs.
  EXPECT_FALSE(f.client->UserPage(kCtx, plain, 2));
  EXPECT_EQ(other.RequestCount(), 0u);
  // The single request is the first page; neither refused link led to another.
  EXPECT_EQ(f.graph.GraphRequests().size(), 1u);
}

}  // namespace
}  // namespace tavix::importer::cloud
