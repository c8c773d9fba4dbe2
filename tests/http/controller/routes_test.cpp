// The controllers as the API object serves them: every bound operation over
// HTTP (curl) to the program controller_routes_main, whose services are
// recording fakes. A row names the request, the service call it must reach
// and the answer's shape.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/process.h"
#include "support/running_service.h"
#include "support/temp_dir.h"

namespace tavix::testing {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;

// The value picks the branch of the switch in the table test, so a new shape needs its own case
// there. For the envelope shapes the HTTP status alone says little: failures are answered with
// status 200 too, and only "code" tells them apart.
enum class Shape {
  kEnvelope,  // exactly {"code":1,"codeS":"CODE_SUCCESS","msg":""}
  kData,      // the success envelope with "data" set
  kDataNull,  // the success envelope with "data": null
  kPage,      // the page envelope with the fake's page (2, 3 items a page, 7 in all)
  kRecord,    // a SCIM document, no envelope
  kText,      // text/plain "success"
  kNoContent,
  kRedirect,
};

// Rows are brace-initialised by position, so the member order is part of the table's format.
// curl_args stays last with a default so that most rows can leave it out.
struct Row {
  std::string method;
  std::string path;
  std::string body;  // JSON body; "" for none
  // Matched as a substring after "call " has been put in front, so a row may stop after the
  // leading arguments. A row that expects several calls joins them with "\ncall ", which also
  // demands that they are adjacent and in that order. A call without arguments is printed with a
  // trailing space, hence "Import.GetLastProvisionSettings \ncall ...".
  std::string call;  // what the recorded calls must contain
  Shape shape;
  std::vector<std::string> curl_args = {};  // in place of a JSON body
};

struct Answer {
  HttpAnswer http;
  // Holds a discarded value when the answer is not JSON, as with the text, empty and redirect
  // answers; those are checked through http instead.
  json body;
  std::string calls;  // the "call ..." lines the request caused
};

// One server process is shared by all tests of the suite, so its state outlives a test. A failure
// mode that a test switches on has to be switched off again before the test ends, or later tests
// meet it.
class ControllerRoutesTest : public ::testing::Test {
 protected:
  // The port is not chosen here: the program gets "0" as its argument and the real number is read
  // back from its "listening N" line. If that line never comes, port_ stays 0 and SetUp reports
  // it, because this function only returns.
  static void SetUpTestSuite() {
    tmp_ = new TempDir("controllers");
    program_ = new ChildProcess({std::string(TAVIX_TEST_BIN_DIR) + "/controller_routes_main", "0"});
    if (!program_->WaitForOutput("listening ")) return;
    std::smatch m;
    std::string out = program_->output();
    if (std::regex_search(out, m, std::regex("listening (\\d+)"))) port_ = std::stoi(m[1]);
  }
  // The program is signalled and waited for before its object is deleted, and the temporary
  // directory goes last, once nothing runs that could still use it.
  static void TearDownTestSuite() {
    program_->Signal(SIGTERM);
    program_->Wait();
    delete program_;
    delete tmp_;
  }
  // A fatal failure here makes gtest skip the test body, so a server that did not start shows its
  // own output in place of a series of failed requests.
  void SetUp() override { ASSERT_NE(port_, 0) << program_->output(); }

  // The path is appended as it stands, so callers must percent-encode it themselves, as
  // "Active%20Directory" does.
  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Sends the request, then a marker request whose recorded read ends the
  // calls this request caused.
  static Answer Send(const std::string& method, const std::string& path, const std::string& body,
                     std::vector<std::string> args = {}) {
    // The program's output only grows, so its length before the request marks where this request's
    // calls begin. It must be taken before Curl runs.
    size_t from = program_->output().size();
    // args is a copy owned by this call, so adding the method and the body leaves the row's own
    // list untouched.
    args.insert(args.begin(), {"-X", method});
    if (!body.empty()) {
      // --data-binary sends the body byte for byte. A row with form arguments leaves body empty,
      // so that this JSON content type does not replace the one curl sets for the form.
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    Answer a;
    a.http = Curl(Url(path), args);
    // The counter runs over the whole suite, so a marker is never reused and an earlier marker
    // line cannot be taken for this one.
    std::string marker = "marker-" + std::to_string(++markers_);
    Curl(Url("/ipc/api/v1/config/" + marker));
    // The closing quote belongs to the needle: without it "marker-1" would also match the line of
    // "marker-10".
    std::string needle = "call Configs.Read \"" + marker + "\"";
    // The program's output reaches the test separately from the HTTP answer, so having the answer
    // does not mean that the call lines have arrived. Once the marker's line is there, the lines
    // printed before it are there too.
    program_->WaitForOutput(needle);
    const std::string& out = program_->output();
    // With from at 100 and the needle found at 180, calls is the 80 characters between them. The
    // needle begins at the word "call", so nothing of the marker's own line is included. If the
    // marker is not found, everything after from is kept, which still gives a failing check
    // something to print.
    size_t end = out.find(needle, from);
    a.calls = out.substr(from, end == std::string::npos ? std::string::npos : end - from);
    // The false turns exceptions off: a body that is not JSON gives a discarded value instead of
    // ending the test here.
    a.body = json::parse(a.http.body, nullptr, false);
    return a;
  }

  // The call and the mode travel as key and value of a configuration PUT, so a mode with a space
  // is written with %20. The mode stays in force until it is set to "off". The ASSERT leaves only
  // this function; the calling test goes on with its next line.
  static void SetFailure(const std::string& call, const std::string& mode) {
    ASSERT_EQ(Curl(Url("/test/api/v1/config/fail." + call + "/" + mode), {"-X", "PUT"}).status,
              200);
  }

  // The stream is a temporary that is destroyed at the end of its statement, so the content is
  // flushed and the file closed before the path is handed to curl.
  static std::string File(const std::string& name, const std::string& content) {
    auto path = tmp_->path() / name;
    std::ofstream(path) << content;
    return path.string();
  }

  static TempDir* tmp_;
  static ChildProcess* program_;
  // 0 means that no server is listening; SetUp relies on it.
  static int port_;
  static int markers_;
};

TempDir* ControllerRoutesTest::tmp_ = nullptr;
ChildProcess* ControllerRoutesTest::program_ = nullptr;
int ControllerRoutesTest::port_ = 0;
int ControllerRoutesTest::markers_ = 0;

// Compared as a whole object, so an answer with an extra member, even "data": null, does not equal
// it.
const json kEnvelope = {{"code", 1}, {"codeS", "CODE_SUCCESS"}, {"msg", ""}};

// Failed EXPECTs let the loop go on to the remaining rows, so one run can report several broken
// operations. Only the missing "data" check ends the test early.
TEST_F(ControllerRoutesTest, EveryBoundOperationReachesItsMethodAndAnswersItsResponder) {
  // The file must exist before the rows are sent: the form row names it with "@", and the expected
  // call contains both its file name and its content.
  std::string metadata = File("metadata.xml", "<EntityDescriptor/>");
  const std::string setup =
      R"({"ldap_impl":"ldap","host":"h","port":389,"bind_dn":"cn=a","root_dn":"dc=x"})";
  // Several rows also pin a conversion between request and call. Two equal import rules are saved
  // as 1. A fetch body with trigger "auto" reaches the service as "manual". A user list with
  // status 0 is asked for with status 1. "microsoft-ad" becomes "ad", and refresh=TRUE is read as
  // true. The source key "ldap" in a path arrives as 4. The paging values differ in order:
  // page_size=3&page_num=2 is printed as "2 3" by the directory listings and as "3 2" by
  // Import.ImportLogs.
  const std::vector<Row> rows = {
      // The directory administration.
      {"POST", "/api/v1/admin/ldap/setup", setup, "Directory.LdapSetup \"ldap\" \"h\"",
       Shape::kEnvelope},
      {"PUT", "/api/v1/admin/ldap/config/base", setup, "Directory.LdapBaseUpdate \"ldap\"",
       Shape::kEnvelope},
      {"DELETE", "/api/v1/admin/ldap/remove", "",
       "Directory.LdapRemove false\ncall Entra.Clear \ncall Import.ClearImportData 5",
       Shape::kEnvelope},
      {"POST", "/api/v1/admin/system/deactivate", "", "Directory.LdapRemove true",
       Shape::kEnvelope},
      {"GET", "/api/v1/admin/ldap/config/base", "", "Directory.GetLdapBaseConfig", Shape::kData},
      {"GET", "/api/v1/admin/ldap/config/attribute-mapping", "", "Directory.GetLdapAttrMapping",
       Shape::kData},
      {"POST", "/api/v1/admin/ldap/config/attribute-mapping",
       R"({"attributes":[{"title":"ldap.user.email","attribute_name":"mail"}]})",
       "Directory.UpdateLdapAttrMapping 1", Shape::kEnvelope},
      {"GET", "/api/v1/admin/ldap/config/integration", "", "Directory.GetLdapIntegrationConfig",
       Shape::kData},
      {"POST", "/api/v1/admin/ldap/config/integration", R"({"test_email":"a@b.test"})",
       "Directory.UpdateLdapIntegrationConfig", Shape::kEnvelope},
      {"POST", "/api/v1/admin/ldap/config/integration/check", R"({"test_email":"a@b.test"})",
       "Directory.CheckIntegrationConfig \"a@b.test\"", Shape::kData},
      {"GET", "/api/v1/admin/ldap/config/import/rules", "", "DirectoryImport.ListImportRules",
       Shape::kData},
      {"POST", "/api/v1/admin/ldap/config/import/rules",
       R"([{"third_part_group_id":"g","qrv_group_id":"q"},{"third_part_group_id":"g","qrv_group_id":"q"}])",
       "DirectoryImport.SaveImportRules 1", Shape::kDataNull},
      {"POST", "/api/v1/admin/ldap/import/now", "", "DirectoryImport.Fetch 5 \"full_import\"",
       Shape::kEnvelope},
      {"GET", "/api/v1/admin/ad/ous?refresh=TRUE", "", "DirectoryImport.ListAdOus true \"ldap\"",
       Shape::kData},
      {"GET", "/api/v1/admin/ad/ous/search?page_size=3&page_num=2", "",
       "DirectoryImport.ListAdOusByPage null 2 3 false", Shape::kPage},
      {"GET", "/api/v1/admin/ad/ous/connect", "", "Directory.ListAdConnectOus false []",
       Shape::kData},
      {"POST", "/api/v1/admin/ad/ous/connect", R"({"is_all":false,"ids":["o1"]})",
       "Directory.UpdateAdConnectOus false [\"o1\"]", Shape::kEnvelope},
      {"GET", "/api/v1/admin/ldap/groups/search?page_size=3&page_num=2&query=q", "",
       "DirectoryImport.ListAdGroupsByPage \"q\" 2 3", Shape::kPage},
      {"GET", "/api/v1/admin/ldap/users/search?page_size=3&page_num=2", "",
       "DirectoryImport.ListAdUsersByPage null 2 3", Shape::kPage},
      {"POST", "/api/v1/admin/ldap/import-scope", R"({"is_all":true})",
       "Directory.UpdateAdImportScope true [] [] []", Shape::kEnvelope},
      {"GET", "/api/v1/admin/ldap/import-scope", "", "Directory.GetAdImportScope", Shape::kData},
      {"PUT", "/api/v1/admin/ldap/status/activate", "", "Directory.LdapUpdateStatus \"activate\"",
       Shape::kEnvelope},
      {"POST", "/api/v1/user/ldap/delegate", R"({"username":"a@b.test","password":"pw"})",
       "Import.GetLastProvisionSettings \ncall Directory.DelegateAuth \"a@b.test\" \"***\" true",
       Shape::kData},
      {"GET", "/api/v1/user/ldap/users/search?email=a@b.test", "",
       "Directory.DelegateAuth \"a@b.test\" \"\" false", Shape::kData},
      // The import workflow.
      {"GET", "/api/v1/admin/cloud-directory/config/base", "", "Import.GetOauthImportBaseConfig",
       Shape::kData},
      {"DELETE", "/api/v1/admin/cloud-directory/remove", "", "Import.RemoveOauthImportBaseConfig",
       Shape::kEnvelope},
      {"GET", "/api/v1/admin/import/bind?user_id=u1", "", "Import.GetBindUser \"u1\"",
       Shape::kData},
      {"POST", "/api/v1/admin/import/fetch/user/u1", "", "UserSync.Run \"u1\"", Shape::kEnvelope},
      {"GET", "/api/v1/admin/import/progress/t1", "", "Import.GetProgressBar \"t1\"",
       Shape::kDataNull},
      {"GET", "/api/v1/admin/import/result/t1", "", "Import.GetImportResult \"t1\"",
       Shape::kDataNull},
      {"GET", "/api/v1/admin/import/ldap/authorize", "", "Import.OpenImportAuthorize 4",
       Shape::kData},
      {"POST", "/api/v1/admin/import/ldap/clear", "", "Import.ClearUmConfirmUser 4",
       Shape::kEnvelope},
      {"POST", "/api/v1/admin/import/ldap/confirm", "{}", "Import.ImportConfirm 4", Shape::kData},
      {"POST", "/api/v1/admin/import/ldap/fetch",
       R"({"trigger":"auto","import_type":"full_import"})",
       "Import.FetchUserBySource 4 \"manual\" \"full_import\"", Shape::kData},
      {"POST", "/api/v1/admin/import/ldap/logs?page_size=3&page_num=2", "{}",
       "Import.ImportLogs 4 3 2", Shape::kPage},
      {"GET", "/api/v1/admin/import/ldap/provision_settings", "", "Import.GetProvisionSettings 4",
       Shape::kData},
      {"POST", "/api/v1/admin/import/ldap/provision_settings", "{}",
       "Import.SaveProvisionSettings 4", Shape::kData},
      {"POST", "/api/v1/admin/import/ldap/records?page_size=3&page_num=2", "{}",
       "Import.ImportRecords 4", Shape::kPage},
      {"POST", "/api/v1/admin/import/ldap/undo_ignore", R"({"all":true})", "Import.UndoIgnore 4",
       Shape::kDataNull},
      {"POST", "/api/v1/admin/import/ldap/users?page_size=3&page_num=2", R"({"status":0})",
       "Import.ListImportUsers 4 1", Shape::kPage},
      {"GET", "/api/v1/admin/profile-master/pm1", "", "Import.GetPmInfo \"pm1\"", Shape::kData},
      {"GET", "/api/v1/admin/safeguard", "", "Import.GetSafeguard", Shape::kData},
      {"POST", "/api/v1/admin/safeguard", R"({"status":1,"threshold":0.2})", "Import.SaveSafeguard",
       Shape::kData},
      {"GET", "/api/v1/admin/test/auto-import?source=4", "", "Import.ScheduleImport 4 true",
       Shape::kDataNull},
      // The system operations.
      {"GET", "/api/v1/admin/system/metrics", "", "System.Metrics", Shape::kData},
      {"GET", "/api/v1/admin/system/status", "", "System.GetSystemStatus", Shape::kData},
      {"POST", "/api/v1/system/directory/init", R"({"directory_type":"microsoft-ad"})",
       "Idp.DelSamlIdp \ncall Directory.DraftRemoveLdap \ncall Directory.InitLdapByType \"ad\"",
       Shape::kEnvelope},
      {"GET", "/ipc/api/v1/config/k1", "", "Configs.Read \"k1\"", Shape::kData},
      {"DELETE", "/ipc/api/v1/organization", "", "System.OrgDelete", Shape::kEnvelope},
      {"POST", "/api/zorvo/support-dump", R"({"dir":"/tmp/x"})",
       "Dump.Run \"/tmp/x/tavix-directory\"", Shape::kText},
      {"POST", "/api/v1/system/backup", R"({"dir":"/tmp/b"})", "System.Backup \"/tmp/b\"",
       Shape::kData},
      {"POST", "/api/v1/system/restore", R"({"file_path":"/tmp/b.zip"})",
       "System.Restore \"/tmp/b.zip\"", Shape::kEnvelope},
      // The identity provider and SCIM.
      {"POST",
       "/api/v1/idp/identity_provider",
       "",
       "Idp.AddSamlIdp \"\" \"metadata.xml\" \"<EntityDescriptor/>\"",
       Shape::kEnvelope,
       {"-F", "metadata=@" + metadata, "-F", "name=corp", "-F", "cert_id=c1"}},
      {"GET", "/api/v1/idp/identity_provider/check?domain=d.test", "",
       "Idp.CheckConsoleIdpConfigs \"d.test\"", Shape::kData},
      {"POST", "/api/v1/idp/scim/v2/Users", R"({"userName":"a"})", "Idp.ScimCreate \"Users\"",
       Shape::kRecord},
      {"DELETE", "/api/v1/idp/scim/v2/Users/u1", "", "Idp.ScimDelete \"Users\" \"u1\"",
       Shape::kNoContent},
      {"DELETE", "/api/v1/admin/user/u1", "", "Idp.DeleteDirectoryUser \"u1\"", Shape::kDataNull},
      {"DELETE", "/api/v1/idp/identity_provider", "", "Idp.DelSamlIdp", Shape::kEnvelope},
      {"GET", "/api/v1/idp/sso/ping?ping_id=p1", "", "Idp.EndpointPing \"p1\"", Shape::kDataNull},
      {"GET", "/api/v1/idp/scim/v2/Users/u1", "", "Idp.ScimGetByID \"Users\" \"u1\"",
       Shape::kRecord},
      {"GET", "/api/v1/idp/identity_provider", "", "Idp.GetIdpDetail", Shape::kDataNull},
      {"GET", "/api/v1/idp/identity_provider/init", "", "Idp.GetIdpInit", Shape::kData},
      {"GET", "/api/v1/idp/configs", "", "Idp.GetIdps", Shape::kData},
      {"GET", "/api/v1/idp/sso/identity_providers", "", "Idp.GetIdpAndOrgInfo", Shape::kData},
      {"GET", "/api/v1/idp/sso/identity_provider/test", "", "Idp.GetIdpSsoTestURL", Shape::kData},
      {"GET", "/api/v1/idp/sso/identity_provider/url", "", "Idp.GetIdpSsoURL", Shape::kData},
      {"GET", "/api/v1/idp/scimgroups", "", "Idp.GetScimGroups", Shape::kData},
      {"GET", "/api/v1/idp/scimusers", "", "Idp.GetScimUsers", Shape::kData},
      {"GET", "/api/v1/idp/scim/v2/ServiceProviderConfig", "", "Idp.ScimGetServiceProviderConfig",
       Shape::kRecord},
      {"GET", "/api/v1/idp/cert/userCertificates", "", "Zorvo.GetUserCertificates", Shape::kData},
      {"POST", "/api/v1/idp/ldap/delegate/login", R"({"username":"a","password":"b"})",
       "Idp.DelegateAuthorizeLogin \"a\"", Shape::kData},
      {"PATCH", "/api/v1/idp/scim/v2/Users/u1", R"({"schemas":[],"Operations":[]})",
       "Idp.ScimPatch \"Users\" \"u1\"", Shape::kRecord},
      {"PUT", "/api/v1/idp/scim/v2/Users/u1", R"({"userName":"a"})",
       "Idp.ScimReplace \"Users\" \"u1\"", Shape::kRecord},
      {"POST",
       "/api/v1/idp/sso/saml",
       "",
       "Idp.SamlSignOn \"abc\" \"\"",
       Shape::kRedirect,
       {"--data-urlencode", "SAMLResponse=abc"}},
      {"GET", "/api/v1/idp/scim/v2/Users?count=5", "", "Idp.ScimSearchViaGet \"Users\" null 5 0",
       Shape::kRecord},
      {"PUT",
       "/api/v1/idp/identity_provider/i1",
       "",
       "Idp.UpdateSamlIdp \"\" \"i1\" null",
       Shape::kEnvelope,
       {"-F", "name=corp"}},
      // The test operations.
      {"GET", "/test/api/v1/status", "", "Idp.GetIdps \ncall Import.GetLastImportRecord",
       Shape::kData},
      {"DELETE", "/test/api/v1/org", "", "Database.Reset", Shape::kEnvelope},
      {"GET", "/test/api/v1/config/k2", "", "Configs.Read \"k2\"", Shape::kData},
      {"PUT", "/test/api/v1/config/k3/v3", "", "Configs.Read \"k3\"", Shape::kData},
  };
  // Ties the table to a fixed size, so a row lost or added by accident is noticed. Change the
  // number together with the table.
  EXPECT_EQ(rows.size(), 80u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    Answer a = Send(row.method, row.path, row.body, row.curl_args);
    // The "call " prefix makes the match start at a service name, not in the middle of one.
    EXPECT_NE(a.calls.find("call " + row.call), std::string::npos) << a.calls;
    switch (row.shape) {
      case Shape::kEnvelope:
        EXPECT_EQ(a.http.status, 200);
        EXPECT_EQ(a.body, kEnvelope) << a.http.body;
        break;
      // The two shapes differ only in whether "data" is null, which the last check of this branch
      // compares with the row's shape. The default 0 given to value() makes a missing "code" fail
      // as well.
      case Shape::kData:
      case Shape::kDataNull:
        EXPECT_EQ(a.http.status, 200);
        EXPECT_EQ(a.body.value("code", 0), 1) << a.http.body;
        // This has to come before the indexing below: on a non-const json, operator[] adds a
        // missing key with a null value, so an answer without "data" would otherwise pass as
        // kDataNull.
        ASSERT_TRUE(a.body.contains("data")) << a.http.body;
        EXPECT_EQ(a.body["data"].is_null(), row.shape == Shape::kDataNull) << a.http.body;
        break;
      // "num" and "page" echo the page_size=3 and page_num=2 that every page row sends, while 7
      // comes from the fake. All the defaults are 0, so a missing member fails.
      case Shape::kPage:
        EXPECT_EQ(a.http.status, 200);
        EXPECT_EQ(a.body.value("code", 0), 1) << a.http.body;
        EXPECT_EQ(a.body.value("num", 0), 3) << a.http.body;
        EXPECT_EQ(a.body.value("page", 0), 2) << a.http.body;
        EXPECT_EQ(a.body.value("total", 0), 7) << a.http.body;
        EXPECT_TRUE(a.body.contains("data")) << a.http.body;
        break;
      case Shape::kRecord:
        // Creating a SCIM record answers 201; reading, replacing, patching and searching answer
        // 200. The row's method is enough to tell them apart.
        EXPECT_EQ(a.http.status, row.method == "POST" ? 201 : 200) << a.http.body;
        // A failure would also arrive as a JSON object, but inside the envelope, so the absence of
        // "code" is what shows a bare record.
        EXPECT_TRUE(a.body.is_object() && !a.body.contains("code")) << a.http.body;
        break;
      case Shape::kText:
        EXPECT_EQ(a.http.status, 200);
        EXPECT_EQ(a.http.body, "success");
        break;
      case Shape::kNoContent:
        EXPECT_EQ(a.http.status, 204);
        EXPECT_EQ(a.http.body, "");
        break;
      case Shape::kRedirect:
        EXPECT_EQ(a.http.status, 302);
        // The header is looked up by its lower-case name, and the target must match in full,
        // including the final slash.
        EXPECT_EQ(a.http.headers["location"], "https://portal.example.test/");
        break;
    }
  }
}

// The answers of another operation's responder carry that operation's body.
TEST_F(ControllerRoutesTest, SiblingResponderBodies) {
  // An empty object is enough to start a fetch, and the task id must come back inside "data", not
  // beside it.
  Answer fetch = Send("POST", "/api/v1/admin/import/ldap/fetch", "{}");
  EXPECT_EQ(fetch.body["data"].value("task_id", ""), "task-1") << fetch.http.body;
  Answer set = Send("PUT", "/test/api/v1/config/k4/v4", "");
  // The PUT answers with the value just written, as a plain string in "data".
  EXPECT_EQ(set.body["data"], "v4") << set.http.body;
  Answer base = Send("GET", "/api/v1/admin/ldap/config/base", "");
  // The password member stays in the answer but is masked.
  EXPECT_EQ(base.body["data"].value("bind_password", ""), "***") << base.http.body;
  Answer certs = Send("GET", "/api/v1/idp/cert/userCertificates", "");
  // Fatal, because the next lines index the first element and need an array for that.
  ASSERT_TRUE(certs.body["data"].is_array()) << certs.http.body;
  EXPECT_EQ(certs.body["data"][0].value("id", ""), "cert-1");
  // Unlike the password above, the key is left out of the answer altogether, not masked.
  EXPECT_FALSE(certs.body["data"][0].contains("key")) << certs.http.body;
  // A stored OAuth token shows only that it is there.
  Answer cloud = Send("GET", "/api/v1/admin/cloud-directory/config/base", "");
  // The whole object is compared, so no further member may appear in it. A token that is set reads
  // "***" and an unset one stays "", which keeps the two cases distinguishable for the caller.
  EXPECT_EQ(cloud.body["data"]["certificate"],
            json({{"AccessToken", "***"}, {"RefreshToken", ""}, {"ExpireIn", 0}}))
      << cloud.http.body;
  // Searches the raw text, not one parsed member, so these digits would be found wherever in the
  // answer they turned up.
  EXPECT_EQ(cloud.http.body.find("0123"), std::string::npos) << cloud.http.body;
  // Pages without items: staged users "data" null, records and log lines [].
  for (const auto& [list, empty] : std::vector<std::pair<std::string, json>>{
           {"users", nullptr}, {"records", json::array()}, {"logs", json::array()}}) {
    Answer page =
        Send("POST", "/api/v1/admin/import/ldap/" + list + "?page_size=3&page_num=1", "{}");
    EXPECT_EQ(page.body.value("code", 0), 1) << page.http.body;
    EXPECT_EQ(page.body["data"], empty) << page.http.body;
  }
}

// The empty calls string shows that the request ended before any recorded service call. Send's
// marker is cut off, so it does not count as one.
TEST_F(ControllerRoutesTest, TheUnboundOperationKeepsItsPresetAnswer) {
  Answer a = Send("GET", "/api/v1/admin/ldap/config/import", "");
  EXPECT_EQ(a.http.status, 501);
  // The body was parsed, so the server must send this text as a quoted JSON string; bare text
  // would be a discarded value and would not match.
  EXPECT_EQ(a.body, "operation ldap.GetLdapImportConfig has not yet been implemented");
  EXPECT_EQ(a.calls, "");
}

// The key in the path chooses the source number without regard to case: "ldap" and "LDAP" both
// give 4, and "Ad" gives 5.
TEST_F(ControllerRoutesTest, SourceKeys) {
  for (const auto& [key, source] : std::vector<std::pair<std::string, std::string>>{
           {"ldap", "4"}, {"LDAP", "4"}, {"entra-id", "3"}, {"gsuite", "2"}, {"Ad", "5"}}) {
    SCOPED_TRACE(key);
    Answer a = Send("POST", "/api/v1/admin/import/" + key + "/clear", "");
    EXPECT_EQ(a.body, kEnvelope) << a.http.body;
    // The newline closes the argument, so that "4" cannot match the start of a longer number.
    EXPECT_NE(a.calls.find("call Import.ClearUmConfirmUser " + source + "\n"), std::string::npos)
        << a.calls;
  }
  // The key arrives decoded, as "Active Directory". An unknown key is refused in the envelope with
  // HTTP status 200, and the empty calls string shows that this happens before the service is
  // reached.
  Answer unknown = Send("POST", "/api/v1/admin/import/Active%20Directory/clear", "");
  EXPECT_EQ(unknown.http.status, 200);
  EXPECT_EQ(unknown.body,
            json({{"code", 0}, {"codeS", "CODE_DIRECTORY_PARAMS_INVALID"}, {"msg", ""}}))
      << unknown.http.body;
  EXPECT_EQ(unknown.calls, "");
}

// Runs one operation through each way its service can fail. An error without a code becomes
// CODE_DIRECTORY_ERROR, an error with a code keeps its code and message, and an exception becomes
// CODE_DIRECTORY_PANIC with an empty message.
TEST_F(ControllerRoutesTest, ServiceFailuresAreRaisedWithTheirCodes) {
  struct Case {
    std::string mode;
    json answer;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", {{"code", 0}, {"codeS", "CODE_DIRECTORY_ERROR"}, {"msg", ""}}},
           {"coded:CODE_DIRECTORY_U_LDAP_ACTIVATED:activated",
            {{"code", 0}, {"codeS", "CODE_DIRECTORY_U_LDAP_ACTIVATED"}, {"msg", "activated"}}},
           {"throw", {{"code", 0}, {"codeS", "CODE_DIRECTORY_PANIC"}, {"msg", ""}}}}) {
    SCOPED_TRACE(c.mode);
    // Each mode replaces the one before, so the loop needs no "off" between its cases, only one
    // after the last.
    SetFailure("Directory.GetAdImportScope", c.mode);
    Answer a = Send("GET", "/api/v1/admin/ldap/import-scope", "");
    EXPECT_EQ(a.http.status, 200);
    EXPECT_EQ(a.body, c.answer) << a.http.body;
  }
  SetFailure("Directory.GetAdImportScope", "off");
  // A failure of the first of two calls ends the handler before the second.
  SetFailure("Directory.GetLdapBaseConfig", "plain");
  // The handler reads the base configuration first and lists the units afterwards, so with the
  // first call failing, no DirectoryImport line may be recorded.
  Answer ous = Send("GET", "/api/v1/admin/ad/ous", "");
  EXPECT_EQ(ous.body.value("codeS", ""), "CODE_DIRECTORY_ERROR") << ous.http.body;
  EXPECT_EQ(ous.calls.find("DirectoryImport."), std::string::npos) << ous.calls;
  // "Not registered" is answered in the operation's own body, data null.
  SetFailure("Directory.GetLdapBaseConfig", "coded:CODE_DIRECTORY_NOT_REGISTERED:not%20registered");
  Answer base = Send("GET", "/api/v1/admin/ldap/config/base", "");
  // Two things differ from the coded failure above: "data" is present and null, and "msg" is empty
  // although the mode supplied the text "not registered".
  EXPECT_EQ(base.body, json({{"code", 0},
                             {"codeS", "CODE_DIRECTORY_NOT_REGISTERED"},
                             {"msg", ""},
                             {"data", nullptr}}))
      << base.http.body;
  // The base configuration is also read by other tests against the same process, so the failure
  // must not stay on.
  SetFailure("Directory.GetLdapBaseConfig", "off");
}

TEST_F(ControllerRoutesTest, SetupKeepsItsActionRecordOnEveryWayOut) {
  // Reads the record back through the metrics operation and returns the first one that matches.
  // The checks below therefore need the record of the latest set-up to be the first match. With no
  // match the result is a null value.
  auto setup_record = [&] {
    Answer m = Send("GET", "/api/v1/admin/system/metrics", "");
    for (const auto& r : m.body["data"]["action_records"]) {
      if (r.value("category", "") == "setup" && r.value("action", "") == "setup_ldap") return r;
    }
    return json();
  };
  // A raised failure: its code and text, from the cloud-side service.
  SetFailure("Directory.LdapSetup", "coded:CODE_DIRECTORY_SETUP_NEED_WAIT_PING_SUCCESS:need");
  const std::string body =
      R"({"ldap_impl":"ldap","host":"h","port":389,"bind_dn":"cn=a","root_dn":"dc=x"})";
  // The extra header is what makes from_vqs true in the record; the later requests do not send it.
  Answer raised = Send("POST", "/api/v1/admin/ldap/setup", body, {"-H", "X-From-Service: VQS"});
  EXPECT_EQ(raised.body.value("codeS", ""), "CODE_DIRECTORY_SETUP_NEED_WAIT_PING_SUCCESS");
  json r = setup_record();
  EXPECT_EQ(r.value("err_code", ""), "CODE_DIRECTORY_SETUP_NEED_WAIT_PING_SUCCESS") << r;
  // The error's text, as the raising helper writes it.
  EXPECT_EQ(r.value("err_string", ""), "CODE_DIRECTORY_SETUP_NEED_WAIT_PING_SUCCESS: need") << r;
  // In these checks the default is always the opposite of the expected value, so a member missing
  // from the record fails instead of passing by accident. "succss" is the member's actual spelling
  // in the answer.
  EXPECT_TRUE(r.value("from_vqs", false)) << r;
  EXPECT_FALSE(r.value("succss", true)) << r;
  SetFailure("Directory.LdapSetup", "off");

  // A refused set-up answers code 0 itself, calls no service and keeps the record.
  Answer refused = Send("POST", "/api/v1/admin/ldap/setup", R"({"ldap_impl":"ad","port":389})");
  EXPECT_EQ(
      refused.body,
      json({{"code", 0}, {"codeS", "CODE_DIRECTORY_PARAMS_INVALID"}, {"msg", "host is required"}}))
      << refused.http.body;
  EXPECT_EQ(refused.calls.find("Directory.LdapSetup"), std::string::npos) << refused.calls;
  r = setup_record();
  EXPECT_EQ(r.value("err_code", ""), "CODE_DIRECTORY_PARAMS_INVALID") << r;
  // Here the text is the bare message, while the raised failure above put its code in front of it.
  EXPECT_EQ(r.value("err_string", ""), "host is required") << r;
  EXPECT_FALSE(r.value("from_vqs", true)) << r;

  // A success has neither field.
  EXPECT_EQ(Send("POST", "/api/v1/admin/ldap/setup", body).body, kEnvelope);
  r = setup_record();
  // The default "x" makes an absent member fail too: after a success both members must be present
  // in the record and hold an empty string, with nothing left from the refused attempt.
  EXPECT_EQ(r.value("err_code", "x"), "") << r;
  EXPECT_EQ(r.value("err_string", "x"), "") << r;
  EXPECT_TRUE(r.value("succss", false)) << r;
}

// The query each import handler builds, with and without a body: the JSON
// the recording fake prints after the call's other arguments.
TEST_F(ControllerRoutesTest, ImportQueriesWithAndWithoutBodies) {
  struct Case {
    std::string name, path, body;
    std::string call;  // "Service.Method" whose query is read
    // Members that the query has but the case does not name are ignored, so a case lists only what
    // it is about.
    json expected;     // the query holds these members
  };
  const std::string page = "?page_size=3&page_num=2";
  // The three nulls must really be present in the query: a missing member is compared as "absent"
  // and fails.
  const json no_filter = {{"Key", nullptr}, {"MatchStatus", nullptr}, {"Status", nullptr}};
  // The cases show where a missing value, an empty one and zero part ways. For the user list,
  // status 0 in a body becomes 1, but with no body at all it stays null. match_status 0 becomes
  // null, while an empty key is kept as "". For a fetch, only import_type and options come through
  // from the body: the sent task_id "t9" is dropped to "" and both id lists become null.
  const std::vector<Case> cases = {
      {"fetch: the body's trigger, actor and id lists unused",
       "/api/v1/admin/import/ldap/fetch",
       R"({"trigger":"auto","actor_id":"a1","import_type":"full_import","include_ids":["i"],)"
       R"("exclude_ids":["x"],"task_id":"t9","options":{"delegate_auth":1}})",
       "Import.FetchUserBySource",
       {{"Source", 4},
        {"trigger", "manual"},
        {"import_type", "full_import"},
        {"include_ids", nullptr},
        {"exclude_ids", nullptr},
        {"task_id", ""},
        {"options", {{"delegate_auth", 1}}}}},
      {"fetch with an empty body",
       "/api/v1/admin/import/LDAP/fetch",
       "{}",
       "Import.FetchUserBySource",
       {{"Source", 4}, {"trigger", "manual"}, {"import_type", ""}, {"options", nullptr}}},
      {"users: empty key kept, match status 0 and status 0 read as unset and 1",
       "/api/v1/admin/import/ldap/users" + page,
       R"({"key":"","match_status":0,"status":0})",
       "Import.ListImportUsers",
       {{"Key", ""},
        {"MatchStatus", nullptr},
        {"Status", 1},
        {"PageQuery", {{"PageSize", 3}, {"PageNum", 2}}}}},
      {"users: every filter",
       "/api/v1/admin/import/ldap/users" + page,
       R"({"key":"ann","match_status":2,"status":3})",
       "Import.ListImportUsers",
       {{"Key", "ann"}, {"MatchStatus", 2}, {"Status", 3}}},
      {"users without a body: no filter", "/api/v1/admin/import/ldap/users" + page, "",
       "Import.ListImportUsers", no_filter},
      {"records",
       "/api/v1/admin/import/ad/records" + page,
       R"({"trigger":"auto","status":2})",
       "Import.ImportRecords",
       {{"Source", 5}, {"Trigger", "auto"}, {"Status", 2}}},
      {"records with an empty body",
       "/api/v1/admin/import/ad/records" + page,
       "{}",
       "Import.ImportRecords",
       {{"Source", 5}, {"Trigger", ""}, {"Status", 0}}},
      {"logs",
       "/api/v1/admin/import/ldap/logs" + page,
       R"({"record_id":"r1","key":"k","trigger":"manual","action":3})",
       "Import.ImportLogs",
       {{"record_id", "r1"}, {"key", "k"}, {"trigger", "manual"}, {"action", 3}, {"order", ""}}},
      {"logs with an empty body",
       "/api/v1/admin/import/ldap/logs" + page,
       "{}",
       "Import.ImportLogs",
       {{"Source", 4}, {"trigger", ""}, {"order", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Send("POST", c.path, c.body);
    EXPECT_EQ(a.body.value("code", 0), 1) << a.http.body;
    // The space after the name makes it match in full. In "call Import.ImportRecords 4 {...}" the
    // query runs from the first brace to the end of the line.
    size_t line = a.calls.find("call " + c.call + " ");
    size_t open = a.calls.find('{', line);
    size_t end = a.calls.find('\n', line);
    // open >= end covers both a line without any brace and a brace that belongs to a later call.
    // Skipping to the next case keeps substr and the parser away from unusable positions.
    if (line == std::string::npos || open >= end) {
      ADD_FAILURE() << "no query in " << a.calls;
      continue;
    }
    json query = json::parse(a.calls.substr(open, end - open), nullptr, false);
    EXPECT_FALSE(query.is_discarded()) << a.calls;
    // Objects are matched by the members the case names.
    std::function<void(const json&, const json&, const std::string&)> holds =
        [&](const json& have, const json& want, const std::string& at) {
          // Walks the expected members only and calls itself for nested objects, which is why it
          // is held in a named std::function. The at argument collects the path, so a mismatch
          // inside "options" is reported as "options.delegate_auth".
          for (const auto& [key, value] : want.items()) {
            // The string "absent" stands in for a missing member, so a case that expects null can
            // tell a null that was sent from a member that was left out.
            const json got = have.is_object() && have.contains(key) ? have[key] : json("absent");
            if (value.is_object()) {
              holds(got, value, at + key + ".");
            } else {
              EXPECT_EQ(got, value) << at << key << " " << query;
            }
          }
        };
    holds(query, c.expected, "");
    // Selected by name, so this text must stay identical to the name in the table. The comparison
    // above looks only at members a case names, so absence has to be tested separately.
    if (c.name == "logs with an empty body") {
      // With an empty body these members are left out of the query entirely, whereas trigger and
      // order are still sent as "".
      for (const char* absent : {"record_id", "key", "action", "user_ids"}) {
        EXPECT_FALSE(query.contains(absent)) << absent << " " << query;
      }
    }
  }
}

}  // namespace
}  // namespace tavix::testing
