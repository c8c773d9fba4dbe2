// The API object apart from the server: slots, route table, readers and
// writers by media type, registrations, and the freeze at Serve.
#include <gtest/gtest.h>

#include "api/api.h"

namespace tavix::api {
namespace TAVIX_TEST_UNIT {

// EXPECT is used because ASSERT can't stand in a function that returns a value. Each test gets its
// own object, so a slot changed in one test doesn't reach another.
std::unique_ptr<TavixDirectoryAPI> NewApi() {
  auto d = LoadDescription();
  EXPECT_TRUE(d.has_value());
  return NewTavixDirectoryAPI(std::move(*d));
}

// Ignores the producer and writes only its status, so a test can tell from the status alone which
// handler ran.
class ConstResponder final : public Responder {
 public:
  explicit ConstResponder(int status) : status_(status) {}
  void WriteResponse(ResponseWriter& w, const Producer&) const override { w.WriteHeader(status_); }

 private:
  int status_;
};

// Runs the handler in-process, with no socket. The path goes through CleanPath first, and the
// returned writer holds the status, headers and body that the test then reads.
ResponseWriter Call(const Handler& h, std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = CleanPath(path);
  ResponseWriter w;
  h(r, w);
  return w;
}

TEST(ApiObjectTest, SlotsAndRegistrations) {
  auto api = NewApi();
  EXPECT_TRUE(api->Validate().has_value());
  auto ops = Operations();
  // ASSERT, because the lines below read the front, the second and the last entry.
  ASSERT_EQ(ops.size(), 81u);
  EXPECT_EQ(ops.front().slot, "TestActuatorHealthHandler");
  EXPECT_EQ(ops[1].slot, "LdapAdminSearchLdapGroupHandler");
  EXPECT_EQ(ops.back().slot, "IdpUpdateIdpHandler");
  // The lookup goes by operationId, whose spelling can differ from the slot's: "getById" leads to
  // "ScimGetByIDHandler".
  EXPECT_EQ(FindOperation("getById")->slot, "ScimGetByIDHandler");
  EXPECT_EQ(FindOperation("supportDump")->slot, "ZorvoSupportDumpHandler");
  EXPECT_EQ(FindOperation("ImportLogs")->slot, "ImportOperationsImportLogsHandler");
  api->LdapLdapSetupHandler = nullptr;
  api->ZorvoSupportDumpHandler = nullptr;
  api->TxtProducer = nullptr;
  auto st = api->Validate();
  ASSERT_FALSE(st.has_value());
  // The text names everything that is missing, with the producer first although it was cleared
  // last.
  EXPECT_EQ(st.error().Text(), "missing registration: TxtProducer, ldap.LdapSetupHandler, zorvo.SupportDumpHandler");
}

TEST(ApiObjectTest, ReadersAndWritersByExactMediaType) {
  auto api = NewApi();
  std::vector<std::string> types = {"application/json", "application/scim+json", "multipart/form-data",
                                    "application/x-www-form-urlencoded", "*/*", "text/plain"};
  auto consumers = api->ConsumersFor(types);
  EXPECT_EQ(consumers.size(), 5u);
  EXPECT_FALSE(consumers.contains("text/plain"));
  // The whole string is the key. With "; charset=utf-8" attached it matches no reader, so a caller
  // has to strip parameters first.
  EXPECT_TRUE(api->ConsumersFor(std::vector<std::string>{"application/json; charset=utf-8"}).empty());
  auto producers = api->ProducersFor(types);
  EXPECT_EQ(producers.size(), 3u);
  EXPECT_TRUE(producers.contains("text/plain"));
  EXPECT_FALSE(producers.contains("*/*"));
  auto empty = consumers["*/*"](RequestBody("x"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), " consumer has not yet been implemented");
}

TEST(ApiObjectTest, RouteTableByMethodAndTemplate) {
  auto api = NewApi();
  api->Init();
  // The method matches in any case, while the path must equal the template text: a trailing slash
  // misses, and "{action}" is compared literally.
  EXPECT_NE(api->HandlerFor("get", "/api/v1/admin/ad/ous"), nullptr);
  EXPECT_EQ(api->HandlerFor("GET", "/api/v1/admin/ad/ous/"), nullptr);
  EXPECT_NE(api->HandlerFor("PUT", "/api/v1/admin/ldap/status/{action}"), nullptr);
  EXPECT_EQ(api->HandlerFor("POST", "/api/v1/admin/ldap/status/{action}"), nullptr);
}

TEST(ApiObjectTest, SlotWrittenAfterServeNeverRuns) {
  auto api = NewApi();
  api->AdListAdConnectOuHandler = [](OperationParams&) -> Result<ResponderPtr> {
    return std::make_shared<ConstResponder>(202);
  };
  Handler h = api->Serve();
  api->AdListAdConnectOuHandler = [](OperationParams&) -> Result<ResponderPtr> {
    return std::make_shared<ConstResponder>(203);
  };
  // This slot still held its default when Serve ran, so the route keeps answering 501 although the
  // slot is filled now.
  api->AdListAdOuHandler = api->AdListAdConnectOuHandler;
  EXPECT_EQ(Call(h, "GET", "/api/v1/admin/ad/ous/connect").status(), 202);
  EXPECT_EQ(Call(h, "GET", "/api/v1/admin/ad/ous").status(), 501);
}

TEST(ApiObjectTest, LiteralSegmentBeatsParameter) {
  auto api = NewApi();
  Handler h = api->Serve();
  auto w = Call(h, "GET", "/api/v1/idp/scim/v2/ServiceProviderConfig");
  // An operation without a handler of its own names itself in the body, which shows the route that
  // was chosen.
  EXPECT_NE(w.body().find("scim.GetServiceProviderConfig"), std::string::npos);
  w = Call(h, "POST", "/api/v1/idp/scim/v2/ServiceProviderConfig");
  // The literal path has no POST, so the parameter route takes it. The blank after "Create" keeps
  // a longer operation name from matching.
  EXPECT_NE(w.body().find("scim.Create "), std::string::npos);
  w = Call(h, "GET", "/api/v1/idp/scim/v2/Users");
  EXPECT_NE(w.body().find("scim.SearchViaGet"), std::string::npos);
  w = Call(h, "GET", "/api/v1/admin/import/fetch/user/u1");
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(*w.headers().Last("Allow"), "POST");
}

}  // namespace
}  // namespace tavix::api
