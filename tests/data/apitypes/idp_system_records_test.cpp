/*
 * Checks the JSON of the identity provider and system records, and the validation of the two that
 * have rules of their own here. The golden cases fill a record, encode it and compare the exact
 * text. The validation tests start either from a JSON body through Failures, or from a record
 * filled in code whose nested errors Flatten turns into a plain list.
 */
#include <gtest/gtest.h>

#include <functional>

#include "data/apitypes/idp.h"
#include "data/apitypes/system.h"
#include "record_checks.h"

namespace tavix::models::testing {
namespace TAVIX_TEST_UNIT {

TEST(IdpSystemRecordsTest, GoldenJson) {
  const Golden cases[] = {
      {"reachability check always carries the firewall flag",
       [] {
         IDPConfigCheck c;
         // Only one flag is set, so the expected text shows that flags which are false are written
         // and not left out.
         c.IsDomainPointed = true;
         return Encode(c);
       },
       R"({"firewall_enabled":false,"is_domain_pointed":true,"is_public_ip":false})"},
      {"identity providers with the organisation",
       [] {
         GetIDPsResp r;
         r.Idps = std::vector<Ref<IDPConfig>>{
             IDPConfig{"sso.example.com", "Okay", "saml", "ACTIVATED", "k", "i1"}};
         r.OrgID = "o1";
         return Encode(r);
       },
       R"({"idps":[{"domain":"sso.example.com","name":"Okay","protocol":"saml",)"
       R"("status":"ACTIVATED","system_key":"k","unique_id":"i1"}],"org_domain":"",)"
       R"("org_icon":"","org_id":"o1","org_name":""})"},
      {"detail with date-times in their own zone",
       [] {
         IdpDetail d;
         d.CertExpireAt = DateTime::FromUnix(1893456000);
         // The seconds stand for 22:13:20 UTC, which the offset of minus four hours turns into
         // 18:13:20. The 5000000 nanoseconds become .005, and UpdatedAt, never set, is written as
         // year 1.
         d.CreatedAt = DateTime::FromUnix(1700000000, 5000000, -4 * 3600);
         d.Status = 1;
         d.AutoAssignResource = 1;
         return Encode(d);
       },
       R"({"acs_endpoint":"","auto_assign_resource":1,)"
       R"("cert_expire_at":"2030-01-01T00:00:00.000Z","cert_id":"",)"
       R"("created_at":"2023-11-14T18:13:20.005-04:00","domain":"","entity_id":"",)"
       R"("if_no_matches_found":"","issuer_id":"","last_sync_time":0,"login_portal_url":"",)"
       R"("metadata_name":"","name":"","name_id_match_against":"","scim_token":"",)"
       R"("sso_url":"","status":1,"system_key":"","tenant_url":"","unique_id":"",)"
       R"("updated_at":"0001-01-01T00:00:00.000Z"})"},
      {"initial data",
       [] {
         IdpInitData d;
         d.PathAcsEndpoint = "/api/idp/sso/saml";
         d.PathEntityID = "/saml/default";
         d.PathTenantURL = "/api/idp/scim/v2";
         return Encode(d);
       },
       R"({"org_proxy":false,"org_proxy_domain":"","path_acs_endpoint":"/api/idp/sso/saml",)"
       R"("path_entity_id":"/saml/default","path_tenant_url":"/api/idp/scim/v2",)"
       R"("scim_token":"","unique_id":""})"},
      {"sign-on address", [] { return Encode(SAMLSsoURL{"https://idp/sso"}); },
       R"({"url":"https://idp/sso"})"},
      {"status",
       [] {
         // The members are filled by position: in use, the list of services, then the last flag.
         return Encode(SystemStatus{
             true, std::vector<std::string>{"directory-integration", "identity-provider"}, false});
       },
       R"({"in_use":true,"services":["directory-integration","identity-provider"],)"
       R"("vqs_enabled":false})"},
      {"metrics", [] { return Encode(SystemMetrics{}); },
       R"({"action_records":null,"directory_import_error":"","directory_latest_sync":0,)"
       R"("directory_sync_group_count":0,"directory_sync_user_count":0,"directory_type":""})"},
      {"backup request without a folder", [] { return Encode(SystemBackupReq{}); },
       R"({"dir":null})"},
  };
  ExpectGolden(cases);
}

// A missing key, null and empty text all read without error, and validation then gives the same
// single failure for each. The null in the golden text above is therefore a form that can be
// written but does not validate.
TEST(IdpSystemRecordsTest, BackupFolderIsRequiredAndNotEmpty) {
  for (auto body : {R"({})", R"({"dir":null})", R"({"dir":""})"}) {
    auto f = Failures<SystemBackupReq>(body);
    ASSERT_EQ(f.size(), 1u) << body;
    EXPECT_EQ(f[0].code, 602);
    EXPECT_EQ(f[0].message, "dir in body is required");
  }
  EXPECT_TRUE(Failures<SystemBackupReq>(R"({"dir":"/var/backup"})").empty());
}

TEST(IdpSystemRecordsTest, DetailChecksItsDateTimesInOrder) {
  // Empty text reads as the Unix epoch, which is a valid date-time, so it causes no failure.
  EXPECT_TRUE(
      Failures<IdpDetail>(R"({"created_at":"2024-01-02T03:04:05Z","cert_expire_at":""})").empty());
  IdpDetail d;
  // The times are set in code, and the later field is filled first on purpose of order: the
  // failures must follow the record's fields, not the assignments.
  d.UpdatedAt = DateTime::FromUnix(253402300800);  // year 10000
  d.CertExpireAt = DateTime::FromUnix(253402300801);
  auto s = d.Validate();
  ASSERT_FALSE(s.has_value());
  std::vector<Failure> f;
  // Flatten unpacks the composite error, so both faults can be checked by index. One bad date-time
  // does not stop the check of the next.
  Flatten(s.error(), f);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].code, 601);
  EXPECT_EQ(f[0].name, "cert_expire_at");
  EXPECT_EQ(f[1].name, "updated_at");
}

}  // namespace
}  // namespace tavix::models::testing
