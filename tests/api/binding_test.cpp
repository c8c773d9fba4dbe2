// Binding, validation and answers, by curl against a test program that serves
// the API with every operation echoing what it was bound (and a few answering
// through the responders).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "api/echo_server.h"
#include "support/running_service.h"

namespace tavix::api {
namespace TAVIX_TEST_UNIT {

using tavix::testing::Curl;

// All tests of the suite share one server process, started once before the first test and stopped
// after the last. A test must therefore leave no files or state behind that another one would
// notice.
class BindingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    echo_ = new EchoServer("binding");
    // Port 0 means the server didn't come up. Its output is printed, since that is the only hint
    // at the cause from a separate process.
    ASSERT_NE(echo_->port(), 0) << echo_->output();
  }
  static void TearDownTestSuite() { delete echo_; }
  static std::string Url(const std::string& path) { return echo_->Url(path); }

  static EchoServer* echo_;
};
// A static member that isn't inline needs this definition outside the class, or the test wouldn't
// link.
EchoServer* BindingTest::echo_ = nullptr;

// One request and the answer it must get. The members are filled by position in the table, so a
// new one belongs at the end with a default, or existing rows would shift.
struct Case {
  std::string name;
  // Extra arguments for curl, placed as they would be on its command line. An empty list gives a
  // plain GET.
  std::vector<std::string> curl;
  std::string path;
  int status;
  std::string body;  // exact, or a part when `part`
  bool part = false;
  // Compared exactly, parameters included. A row whose answer has no body type, such as the 204,
  // sets it to the empty string.
  std::string content_type = "application/json";
};

// Rows that send JSON must pass this header, because curl's --data otherwise announces
// application/x-www-form-urlencoded.
const std::string kJson = "Content-Type: application/json";

// The status tells the kinds of failure apart. A value that is missing, of the wrong type or out
// of bounds gives 422 with a code from the 600s in the body; a body that can't be parsed gives
// 400; a refused media type gives 415; and a type that is let through but has no reader gives 500.
TEST_F(BindingTest, Cases) {
  // Rows with two faults pin the order of the checks, because only the first fault is answered.
  // With "page_num=&page_size=abc" the empty page_num is reported, and a bad body comes before a
  // bad header or a missing page_num. Other rows pin decoding: "page_num=5&page_num=0" uses the
  // last value, 0, and fails the minimum of 1; "%2B100" decodes to "+100" and binds as 100; a bare
  // "+5" decodes to " 5" and is no integer. For a field sent twice, the multipart body beats the
  // query (status 7, not 5), but the query beats an urlencoded body ("b", not "a").
  const std::vector<Case> cases = {
      // Query integers, bounds and binding order.
      {"page parameters missing", {}, "/api/v1/admin/ad/ous/search", 422,
       R"({"code":602,"message":"page_num in query is required"})"},
      {"page_num letters", {}, "/api/v1/admin/ad/ous/search?page_num=abc&page_size=10", 422,
       R"({"code":601,"message":"page_num in query must be of type int64: \"abc\""})"},
      {"last value counts", {}, "/api/v1/admin/ad/ous/search?page_num=5&page_num=0&page_size=10", 422,
       R"({"code":609,"message":"page_num in query should be greater than or equal to 1"})"},
      {"above the maximum", {}, "/api/v1/admin/ad/ous/search?page_num=1&page_size=1001", 422,
       R"({"code":608,"message":"page_size in query should be less than or equal to 1000"})"},
      {"empty page_num before bad page_size", {}, "/api/v1/admin/ad/ous/search?page_num=&page_size=abc", 422,
       R"({"code":602,"message":"page_num in query is required"})"},
      {"beyond 64 bits", {}, "/api/v1/admin/ad/ous/search?page_num=9223372036854775808&page_size=1", 422,
       R"({"code":601,"message":"page_num in query must be of type int64: \"9223372036854775808\""})"},
      {"bounds reached", {}, "/api/v1/admin/ad/ous/search?page_num=%2B100&page_size=1000&query=%20", 200,
       "{\"page_num\":100,\"page_size\":1000,\"query\":\" \",\"refresh\":\"<unset>\"}\n"},
      {"bare plus decodes to a blank", {}, "/api/v1/admin/ldap/users/search?page_num=+5&page_size=1", 422,
       R"({"code":601,"message":"page_num in query must be of type int64: \" 5\""})"},
      {"no bounds on import listings", {"-X", "POST"}, "/api/v1/admin/import/LDAP/logs?page_num=-5&page_size=0",
       200, "{\"ImportSearchParams\":\"<unset>\",\"page_num\":-5,\"page_size\":0,\"source\":\"LDAP\"}\n"},
      {"keys match exactly", {}, "/api/v1/admin/import/bind?USER_ID=a", 422,
       R"({"code":602,"message":"user_id in query is required"})"},
      {"booleans", {}, "/api/v1/admin/ldap/config/base?unmask=YES", 200, "{\"unmask\":true}\n"},
      {"other words are false", {}, "/api/v1/admin/ldap/config/base?unmask=maybe", 200, "{\"unmask\":false}\n"},
      // Headers and path enumerations.
      {"header enumeration", {"-X", "POST", "-H", kJson, "-H", "X-From-Service: vqs", "--data", "{}"},
       "/api/v1/admin/ldap/setup", 422,
       R"({"code":606,"message":"x-from-service in header should be one of [qrv-go VQS]"})"},
      {"body failure first", {"-X", "POST", "-H", kJson, "-H", "X-From-Service: x", "--data",
        R"({"ldap_impl":"okta-ldap","type":"ad"})"}, "/api/v1/admin/ldap/setup", 422,
       R"({"code":606,"message":"ldap_impl in body should be one of [google-ldap jumpcloud ldap entra-id ad]"})"},
      {"path enumeration", {"-X", "PUT"}, "/api/v1/admin/ldap/status/Activate", 422,
       R"({"code":606,"message":"action in path should be one of [activate deactivate]"})"},
      {"path enumeration binds", {"-X", "PUT"}, "/api/v1/admin/ldap/status/activate", 200,
       "{\"action\":\"activate\"}\n"},
      // JSON bodies.
      {"required body missing", {"-X", "POST"}, "/api/v1/admin/ldap/setup", 422,
       R"({"code":602,"message":"ldapSetupReq in body is required"})"},
      {"blanks are no value", {"-X", "POST", "-H", kJson, "--data", "   "}, "/api/v1/system/backup", 422,
       R"({"code":602,"message":"body in body is required"})"},
      {"body cut short", {"-X", "POST", "-H", kJson, "--data", "{"}, "/api/v1/admin/ldap/setup", 400,
       R"({"code":400,"message":"parsing ldapSetupReq body from \"\" failed, because )", true},
      {"required dir", {"-X", "POST", "-H", kJson, "--data", "{}"}, "/api/v1/system/backup", 422,
       R"({"code":602,"message":"dir in body is required"})"},
      {"array body", {"-X", "POST", "-H", kJson, "--data", "[]"}, "/api/v1/admin/ldap/config/import/rules", 200,
       "{\"LdapImportRuleReq\":[]}\n"},
      {"object for an array", {"-X", "POST", "-H", kJson, "--data", "{}"},
       "/api/v1/admin/ldap/config/import/rules", 400, R"({"code":400,"message":"parsing ldapImportRuleReq body)",
       true},
      {"optional body absent", {"-X", "POST"}, "/api/v1/admin/ad/ous/connect", 200,
       "{\"SaveAdConnectOuBody\":\"<unset>\"}\n"},
      {"optional body null", {"-X", "POST", "-H", kJson, "--data", "null"}, "/api/v1/admin/ad/ous/connect", 200,
       "{\"SaveAdConnectOuBody\":{\"ids\":null,\"is_all\":false}}\n"},
      {"optional body of blanks", {"-X", "POST", "-H", kJson, "--data", " "},
       "/api/v1/admin/import/LDAP/records?page_num=1&page_size=1", 400,
       R"({"code":400,"message":"parsing importSearchParams body from \"\" failed, because EOF"})"},
      {"body before page_num", {"-X", "POST", "-H", kJson, "--data", "nope"}, "/api/v1/admin/import/LDAP/logs",
       400, R"({"code":400,"message":"parsing importSearchParams body from \"\" failed, because )", true},
      {"what follows the value is not read", {"-X", "POST", "-H", kJson, "--data", "{\"username\":\"u\"} trailing"},
       "/api/v1/user/ldap/delegate", 200, "{\"LdapDelegateReq\":{\"password\":\"\",\"username\":\"u\"}}\n"},
      {"inline body by value", {"-X", "POST", "-H", kJson, "--data", "{\"attributes\":[{\"title\":\"t\"}]}"},
       "/api/v1/admin/ldap/config/attribute-mapping", 200,
       "{\"UpdateLdapAttributeMappingConfigReq\":{\"attributes\":[{\"attribute_name\":\"\",\"title\":\"t\"}]}}\n"},
      // SCIM.
      {"SCIM defaults", {}, "/api/v1/idp/scim/v2/Users", 200,
       "{\"count\":100,\"filter\":\"<unset>\",\"resource_type\":\"Users\",\"startIndex\":0}\n", false,
       "application/scim+json"},
      {"SCIM int32", {}, "/api/v1/idp/scim/v2/Users?count=3000000000", 422,
       R"({"code":601,"message":"count in query must be of type int32: \"3000000000\""})"},
      {"SCIM reader by type", {"-X", "POST", "-H", "Content-Type: text/plain", "--data", "{}"},
       "/api/v1/idp/scim/v2/Users", 500, R"({"code":500,"message":"no consumer registered for text/plain"})"},
      {"SCIM any type", {"-X", "PUT", "-H", "Content-Type: */*", "--data", "{}"}, "/api/v1/idp/scim/v2/Users/1",
       400,
       R"({"code":400,"message":"parsing body body from \"\" failed, because  consumer has not yet been implemented"})"},
      {"SCIM numbers exact", {"-X", "PUT", "-H", "Content-Type: application/scim+json; charset=utf-8", "--data",
                              "{\"n\":1.50}"},
       "/api/v1/idp/scim/v2/Users/1", 200, "{\"body\":{\"n\":1.50},\"id\":\"1\",\"resource_type\":\"Users\"}\n",
       false, "application/scim+json"},
      {"patch without schemas", {"-X", "PATCH", "-H", kJson, "--data", "{\"Operations\":[]}"},
       "/api/v1/idp/scim/v2/Users/1", 422, R"({"code":602,"message":"schemas in body is required"})"},
      {"create answers 201", {"-X", "POST"}, "/api/v1/idp/scim/v2/Groups", 201, "", false,
       "application/scim+json"},
      {"delete answers 204", {"-X", "DELETE"}, "/api/v1/idp/scim/v2/Users/1", 204, "", false, ""},
      // Forms and files.
      {"files need multipart", {"-X", "POST", "-H", kJson, "--data", "{}"}, "/api/v1/idp/identity_provider", 400,
       R"({"code":400,"message":"reading file \"cert\" failed: request Content-Type isn't multipart/form-data"})"},
      {"urlencoded refused", {"-X", "POST", "--data", "name=x"}, "/api/v1/idp/identity_provider", 415,
       R"({"code":415,"message":"unsupported media type \"application/x-www-form-urlencoded\", only [multipart/form-data application/json] are allowed"})"},
      {"multipart without files", {"-F", "name=x", "-F", "domain=d"}, "/api/v1/idp/identity_provider", 200,
       "{\"cert\":\"<unset>\",\"cert_id\":\"<unset>\",\"domain\":\"d\",\"issuer_id\":\"<unset>\",\"metadata\":"
       "\"<unset>\",\"name\":\"x\",\"scim_token\":\"<unset>\",\"ssl_cert\":\"<unset>\",\"ssl_key\":\"<unset>\","
       "\"sso_url\":\"<unset>\",\"system_key\":\"<unset>\",\"unique_id\":\"<unset>\",\"x-from-service\":\"<unset>\"}\n"},
      {"malformed multipart", {"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=zz", "--data", "x"},
       "/api/v1/idp/identity_provider", 400, R"({"code":400,"message":"multipart: NextPart: EOF"})"},
      {"form integer", {"-X", "PUT", "-F", "status=1.0"}, "/api/v1/idp/identity_provider/i1", 422,
       R"({"code":601,"message":"status in formData must be of type int64: \"1.0\""})"},
      {"body beats query", {"-X", "PUT", "-F", "status=7", "-F", "renew_token=Yes"},
       "/api/v1/idp/identity_provider/i1?status=5", 200, "\"renew_token\":true,\"status\":7}", true},
      {"required form field", {"-X", "POST", "--data", "SAMLResponse=&RelayState=r"}, "/api/v1/idp/sso/saml", 422,
       R"({"code":602,"message":"SAMLResponse in formData is required"})"},
      {"query beats urlencoded body", {"-X", "POST", "--data", "SAMLResponse=a"}, "/api/v1/idp/sso/saml?SAMLResponse=b",
       200, "{\"RelayState\":\"<unset>\",\"SAMLResponse\":\"b\"}\n"},
      // Text answers and envelopes.
      {"text answer", {"-X", "POST", "-H", kJson, "--data", "{}"}, "/api/zorvo/support-dump", 400, "body is empty",
       false, "text/plain"},
      {"text answer as JSON", {"-X", "POST", "-H", kJson, "-H", "Accept: application/json", "--data",
                               "{\"dir\":\"a\"}"},
       "/api/zorvo/support-dump", 200, "\"dump <a>\"\n"},
      {"envelope escapes", {"-X", "DELETE"}, "/test/api/v1/org", 200,
       "{\"code\":1,\"codeS\":\"CODE_SUCCESS\",\"msg\":\"a\\u003cb \\u0026 c\\u003ed\",\"data\":null}\n"},
      {"no responder", {"-X", "DELETE"}, "/ipc/api/v1/organization", 200, "null\n"},
  };
  // The checks in this loop are EXPECTs, so one failing row doesn't hide the rows after it.
  for (const auto& c : cases) {
    // Every row fails on the same source lines, so the case name is attached to tell which row it
    // was.
    SCOPED_TRACE(c.name);
    auto a = Curl(Url(c.path), c.curl);
    EXPECT_EQ(a.status, c.status);
    // A fragment is enough where the rest of the answer is parser wording or a long list of fields
    // that the row isn't about. All other rows compare the whole body, including the newline that
    // ends a JSON answer but not an error.
    if (c.part) {
      EXPECT_NE(a.body.find(c.body), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.body, c.body);
    }
    // Checked for error rows too: errors are JSON even where the successful answer is
    // application/scim+json, as the "SCIM int32" row shows.
    EXPECT_EQ(a.headers["content-type"], c.content_type);
  }
}

// Sends a file of 40 MiB, which the server has to put on disk while it handles the request, and
// then checks that the temporary copy is gone.
TEST_F(BindingTest, LargeMultipartFileSpillsAndGoes) {
  std::string file = (echo_->dir() / "cert.bin").string();
  { std::ofstream(file, std::ios::binary) << std::string(40u << 20, 'c'); }
  // The "@" makes curl send the file's content as a file part, with "cert.bin" as its filename.
  // The stream that wrote the file is closed by now, so curl reads all of it.
  auto a = Curl(Url("/api/v1/idp/identity_provider"), {"-F", "cert=@" + file});
  ASSERT_EQ(a.status, 200) << a.body;
  std::smatch m;
  // The size must be 40 << 20 = 41943040 bytes. The group captures the path of the temporary file
  // as the server echoed it, and an empty path wouldn't match. ASSERT, because m[1] is used below.
  ASSERT_TRUE(std::regex_search(a.body, m, std::regex(R"re("cert":\{"filename":"cert.bin","size":41943040,"spilled":"([^"]+)"\})re")))
      << a.body;
  // The server runs on the same machine, so the echoed path can be looked up directly once the
  // answer has arrived.
  EXPECT_FALSE(std::filesystem::exists(m[1].str()));
  // Looking at the whole directory also catches a leftover under a name that wasn't echoed.
  EXPECT_TRUE(std::filesystem::is_empty(echo_->spill_dir()));
}

// Resident memory of a process in KiB, read from Linux's /proc, or -1 when there is no such line,
// for example because the process has ended.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // substr(6) drops "VmRSS:"; stol then skips the blanks and stops at the unit, so "VmRSS:
    // 5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The body is one valid JSON string of 100 MiB plus two quotes, so its size is the reason for the
// refusal and not its syntax.
TEST_F(BindingTest, HugeJsonBodyIsRefusedUnread) {
  std::string file = (echo_->dir() / "huge.json").string();
  { std::ofstream(file, std::ios::binary) << '"' << std::string(100u << 20, 'x') << '"'; }
  // Taken just before the request, since the server's memory also depends on the tests that ran
  // earlier.
  long before = RssKiB(echo_->pid());
  auto a = Curl(Url("/api/v1/user/ldap/delegate"), {"-H", kJson, "--data-binary", "@" + file});
  EXPECT_EQ(a.status, 413);
  long after = RssKiB(echo_->pid());
  // Both figures are in KiB, so the limit is 32 MiB of growth. A server that held the body of 100
  // MiB when it answered would go well past that.
  EXPECT_LT(after - before, 32 * 1024) << before << " -> " << after;
  // The checks above are EXPECTs, so this line is reached and the large file removed even when
  // they fail.
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace tavix::api
