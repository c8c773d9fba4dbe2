// The identity-provider service's reads and refresh loop on a real database,
// the substitute user platform (local over a unix socket, cloud-side over
// HTTP) and a scripted console core.
#include "idp/service/idp_service.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "frame/cfgs/config_keys.h"
#include "idp/saml/codes.h"
#include "idp/service/idp_world.h"
#include "idp/service/sp_info.h"
#include "lib/errors/errs.h"
#include "lib/strings/base64.h"
#include "support/process.h"

namespace tavix::idp {
namespace TAVIX_TEST_UNIT {

using std::chrono::seconds;
using ::tavix::testing::ScriptedResponse;
using ::tavix::testing::SubstituteUserPlatform;

const Context kCtx = Context::Background();

// Counts the recorded calls of one method, working on a copy so that both iterators come from the
// same container.
size_t Calls(const SubstituteUserPlatform& p, const std::string& method) {
  auto calls = p.Calls();
  return std::count_if(calls.begin(), calls.end(),
                       [&](const auto& c) { return c.method == method; });
}

using ::tavix::idp::testing::World;

TEST(IdpService, DetailCarriesAddressesTokenAndTheLatestSigningExpiry) {
  World w;
  auto none = w.service->GetIdpDetail(kCtx);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  // No stored provider is a success holding an empty optional, so callers have two levels to
  // check.
  EXPECT_FALSE(none->has_value());

  // Two signing certificates with different ends, and an encryption one that
  // outlives both.
  auto cert = [&](const std::string& name, int days) {
    // Makes a self-signed certificate that is valid for the given number of days from now. Its DER
    // bytes are returned in base64, the form an X509Certificate element holds, and -nodes avoids a
    // passphrase prompt.
    auto r = ::tavix::testing::RunCommand(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name,
         "-days", std::to_string(days), "-keyout", w.dir.File(name + ".key"), "-out",
         w.dir.File(name + ".crt"), "-outform", "DER"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return strings::Base64Encode(::tavix::testing::ReadFile(w.dir.File(name + ".crt")));
  };
  // The three helpers nest: x509 wraps one certificate, descriptor gives a group of them a use,
  // and metadata puts the descriptors into an entity.
  auto descriptor = [](const std::string& use, const std::string& body) {
    return "<md:KeyDescriptor use=\"" + use +
           "\"><ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:X509Data>" + body +
           "</ds:X509Data></ds:KeyInfo></md:KeyDescriptor>";
  };
  auto x509 = [](const std::string& b64) {
    return "<ds:X509Certificate>" + b64 + "</ds:X509Certificate>";
  };
  auto metadata = [](const std::string& descriptors) {
    return "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" "
           "entityID=\"https://idp\"><md:IDPSSODescriptor>" +
           descriptors + "</md:IDPSSODescriptor></md:EntityDescriptor>";
  };
  const std::string short_cert = cert("short", 30), long_cert = cert("long", 400),
                    enc_cert = cert("enc", 4000);
  std::string wrapped = long_cert;
  // Each insertion lengthens the text, so the size is read again on every turn. The first break
  // lands at index 64 and the next at 130, leaving 65 characters between them.
  for (size_t at = 64; at < wrapped.size(); at += 66) wrapped.insert(at, "\n");
  std::string spaced = long_cert;
  // One space inside the base64 text, to set against the line breaks, which are tolerated.
  spaced.insert(10, " ");

  struct Case {
    std::string name, metadata;
    int days;  // expected days from now to the expiry; 0: zero time; -1: error
  };
  // The encryption certificate runs 4000 days, so counting it by mistake would show at once in the
  // first row. Elements outside the metadata namespace are not found and give the zero time, like
  // absent metadata. An empty certificate is an error even though a good one follows it.
  const Case cases[] = {
      {"later of two",
       metadata(descriptor("signing", x509(short_cert) + x509(long_cert)) +
                descriptor("encryption", x509(enc_cert))),
       400},
      {"line breaks pass", metadata(descriptor("signing", x509(wrapped))), 400},
      {"encryption only", metadata(descriptor("encryption", x509(enc_cert))), 0},
      {"no metadata", "", 0},
      {"not in the namespace", "<EntityDescriptor><IDPSSODescriptor/></EntityDescriptor>", 0},
      {"empty first certificate", metadata(descriptor("signing", x509("") + x509(long_cert))), -1},
      {"a space fails", metadata(descriptor("signing", x509(spaced))), -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of earlier cases stay in the table, so the UniqueID check below also shows that the
    // newest row is the one answered.
    po::IdpPO row = w.Row("idp-" + std::to_string(++n));
    row.Metadata = db::CipherText{c.metadata};
    ASSERT_TRUE(w.idp_dao->Insert(kCtx, row).has_value());
    auto detail = w.service->GetIdpDetail(kCtx);
    if (c.days < 0) {
      ASSERT_FALSE(detail.has_value());
      EXPECT_EQ(errs::GetCodeErr(detail.error()).GetErrorCode(), saml::kCodeInvalidCert);
      if (c.name == "empty first certificate") {
        EXPECT_NE(detail.error().Text().find("metadata certificate(0) must not be empty"),
                  std::string::npos);
      }
      continue;
    }
    ASSERT_TRUE(detail.has_value()) << detail.error().Text();
    ASSERT_TRUE(detail->has_value());
    const models::IdpDetail& d = **detail;
    EXPECT_EQ(d.UniqueID, row.UniqueID);
    // The addresses are built from the row's domain with https in front and a path behind.
    EXPECT_EQ(d.EntityID, "https://sso.corp.example/saml/default");
    EXPECT_EQ(d.AcsEndpoint, "https://sso.corp.example/api/idp/sso/saml");
    EXPECT_EQ(d.TenantURL, "https://sso.corp.example/api/idp/scim/v2");
    EXPECT_EQ(d.LoginPortalURL, "https://sso.corp.example/idpLogin/");
    EXPECT_EQ(d.ScimToken, "scim-token-1");
    if (c.days == 0) {
      EXPECT_TRUE(d.CertExpireAt == models::DateTime()) << d.CertExpireAt.String();
    } else {
      // Measured with the system clock, because openssl stamps real time and knows nothing of the
      // fake clock. The hour of tolerance covers the time spent making the keys.
      const auto expires = std::chrono::system_clock::now() + std::chrono::days(c.days);
      const auto got = d.CertExpireAt.TimePoint();
      EXPECT_LT(std::chrono::abs(got - expires), std::chrono::hours(1));
    }
  }
  // The token is handed out in the answer above but must not show up in any log line.
  for (const std::string& line : w.logger->Lines()) {
    EXPECT_EQ(line.find("scim-token-1"), std::string::npos) << line;
  }
}

TEST(IdpService, InitProposesFreshIdsAndMarksTheSetupOnce) {
  World w;
  // Two calls in a row, to show that the proposed id and token are made anew each time.
  auto a = w.service->GetIdpInit(kCtx), b = w.service->GetIdpInit(kCtx);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->UniqueID, b->UniqueID);
  EXPECT_NE(a->ScimToken, b->ScimToken);
  EXPECT_EQ(a->UniqueID.size(), 36u);
  EXPECT_EQ(a->PathEntityID, "/saml/default");
  EXPECT_EQ(a->PathAcsEndpoint, "/api/idp/sso/saml");
  EXPECT_EQ(a->PathTenantURL, "/api/idp/scim/v2");
  EXPECT_FALSE(a->OrgProxy);
  EXPECT_TRUE(w.cfg->Exits(cfgs::kIdpInited.Text()));
  // Set only when absent: a stored false stays.
  ASSERT_TRUE(w.cfg->SetBool(cfgs::kIdpInited, false));
  ASSERT_TRUE(w.service->GetIdpInit(kCtx).has_value());
  EXPECT_EQ(w.cfg->GetBool(cfgs::kIdpInited).value(), std::optional<bool>(false));
  auto row = w.idp_dao->GetLast(kCtx);
  ASSERT_TRUE(row.has_value());
  // The proposals are only returned; no provider row is written for them.
  EXPECT_FALSE(row->has_value());

  // Changed after the service was built and after earlier calls, so these properties have to be
  // read on each call.
  w.props->Set(kPropOrgCloudProxy, "true");
  w.props->Set(kPropCloudEnv, "stg");
  // The organisation id comes from the cloud-side hub information, which the local platform does
  // not have.
  w.UseVqs(true);
  w.cloud.SetHubInfo({{"org_id", "org7"}, {"host_ping_passed", true}});
  auto proxied = w.service->GetIdpInit(kCtx);
  ASSERT_TRUE(proxied.has_value()) << proxied.error().Text();
  EXPECT_TRUE(proxied->OrgProxy);
  // Joined from the organisation id "org7" and the environment "stg"; with no environment set the
  // middle label drops out, as the next test shows.
  EXPECT_EQ(proxied->OrgProxyDomain, "org7.idp.stg.tavixcloud.com");
}

// The steps build on each other: first nothing is configured, then a directory, then the cloud
// side, then the proxy, and at last stored rows, each one changing the answer.
TEST(IdpService, IdpsAnswerTheRowOrDelegatedLogIn) {
  World w;
  // Neither row nor directory: the directory service's error.
  auto none = w.service->GetIdps(kCtx);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(errs::GetCodeErr(none.error()).GetErrorCode(), "CODE_DIRECTORY_NOT_REGISTERED");

  // The directory counts as registered once it has both a configuration and the activated flag.
  ASSERT_TRUE(w.cfg->SetJsonText(cfgs::kLdapConfigBase, R"({"host":"ldap.corp.example"})"));
  ASSERT_TRUE(w.cfg->SetBool(cfgs::kLdapIsActivated, true));
  w.zorvo.SetHandler([](const auto&) {
    return ScriptedResponse::Json(
        200, R"({"wans":[{"type":"WAN2","ipv4":"2.2.2.2"},{"type":"WAN","ipv4":"1.1.1.1"}]})");
  });
  auto local = w.service->GetIdps(kCtx);
  ASSERT_TRUE(local.has_value()) << local.error().Text();
  ASSERT_EQ(local->size(), 1u);
  EXPECT_EQ((*local)[0].Protocol, "delegated");
  // WAN2 is listed first, yet the WAN address is chosen, so the type outranks the position in the
  // list.
  EXPECT_EQ((*local)[0].Domain, "1.1.1.1");
  EXPECT_EQ((*local)[0].Status, "ACTIVATED");
  EXPECT_TRUE((*local)[0].UniqueID.empty());

  w.UseVqs(true);
  w.cloud.SetHubInfo({{"org_id", "org7"}, {"host", "https://console.corp.example"}});
  auto cloud = w.service->GetIdps(kCtx);
  ASSERT_TRUE(cloud.has_value()) << cloud.error().Text();
  // The hub's host is a full URL; only its host name is used as the domain.
  EXPECT_EQ((*cloud)[0].Domain, "console.corp.example");
  w.props->Set(kPropOrgCloudProxy, "true");
  auto proxied = w.service->GetIdps(kCtx);
  ASSERT_TRUE(proxied.has_value()) << proxied.error().Text();
  // With the proxy on, its domain replaces the hub's host.
  EXPECT_EQ((*proxied)[0].Domain, "org7.idp.tavixcloud.com");

  // A stored row takes the place of the delegated entry even when its status is 2: it is reported
  // as DEACTIVATED, with no falling back to the directory. The row's own domain is used although
  // the proxy is still on.
  for (po::IdpStatus status : {1, 2}) {
    po::IdpPO row = w.Row("row-" + std::to_string(status), status);
    ASSERT_TRUE(w.idp_dao->Insert(kCtx, row).has_value());
    auto idps = w.service->GetIdps(kCtx);
    ASSERT_TRUE(idps.has_value());
    ASSERT_EQ(idps->size(), 1u);
    const models::IDPConfig& c = (*idps)[0];
    EXPECT_EQ(c.Protocol, "saml");
    EXPECT_EQ(c.UniqueID, row.UniqueID);
    EXPECT_EQ(c.Domain, "sso.corp.example");
    EXPECT_EQ(c.Status, status == 1 ? "ACTIVATED" : "DEACTIVATED");
  }
  auto info = w.service->GetIdpAndOrgInfo(kCtx);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->OrgID, "org7");
  ASSERT_TRUE(info->Idps.has_value());
  // Two rows are stored by now, but only the last one is reported.
  EXPECT_EQ(info->Idps->size(), 1u);
}

TEST(IdpService, OrgProxyDomainNeedsAnOrgId) {
  World w;
  // The local platform has no hub information.
  auto local = w.service->GetOrgProxyDomainAndPingStatus(kCtx);
  ASSERT_FALSE(local.has_value());
  // An error and not a domain with an empty first label, which is what joining a missing id would
  // give.
  EXPECT_EQ(local.error().Text(), "org id is empty");
  w.UseVqs(true);
  w.props->Set(kPropCloudEnv, "dev");
  w.cloud.SetHubInfo({{"org_id", "o1"}, {"host_ping_passed", true}});
  auto cloud = w.service->GetOrgProxyDomainAndPingStatus(kCtx);
  ASSERT_TRUE(cloud.has_value()) << cloud.error().Text();
  EXPECT_EQ(cloud->first, "o1.idp.dev.tavixcloud.com");
  // The second half of the pair repeats host_ping_passed from the hub information.
  EXPECT_TRUE(cloud->second);
}

// The row is found by the platform's user id, "up-1", not by its own UniqueID, "scim-1".
TEST(IdpService, DeleteDirectoryUserRemovesOnlyItsScimRow) {
  World w;
  po::ScimUserPO user;
  user.UniqueID = "scim-1";
  user.UserID = "up-1";
  user.Username = db::CipherText{std::string("a@corp.example")};
  ASSERT_TRUE(w.scim_users->Create(kCtx, user).has_value());
  // An unknown user is no error, so deleting a user that never came through SCIM goes through and
  // leaves other rows alone.
  EXPECT_TRUE(w.service->DeleteDirectoryUser(kCtx, "up-unknown").has_value());
  EXPECT_TRUE(w.scim_users->GetByID(kCtx, "scim-1").value().has_value());
  EXPECT_TRUE(w.service->DeleteDirectoryUser(kCtx, "up-1").has_value());
  EXPECT_FALSE(w.scim_users->GetByID(kCtx, "scim-1").value().has_value());
}

TEST(IdpService, RefreshLoopTellsTheCloudSide) {
  // Built without starting the loop, so that the failing hook is in place before the first call
  // can be made.
  World w(false);
  w.UseVqs(true);
  ::tavix::testing::PlatformHook failing;
  failing.message = "hub down";
  w.cloud.AddHook("system_idpUpdated", failing);
  w.Start();
  // Once the loop waits on the fake clock, a count of zero means that starting alone makes no
  // call.
  w.clock->AwaitWaiters(1);
  EXPECT_EQ(Calls(w.cloud, "system_idpUpdated"), 0u);
  // Deadlines are fixed from the start, so each step may be taken at once.
  size_t expected = 0;
  // The steps add up to 10, 600 and 1200 seconds from the start, one call being due at each.
  for (int step : {10, 590, 600}) {
    w.clock->Advance(seconds(step));
    ASSERT_TRUE(w.cloud.WaitForCalls(++expected)) << "after " << step << " s more";
  }
  // The platform sees a call before the loop has dealt with its answer. Waiting until the loop
  // sleeps again makes sure the last failure has been logged before the lines are read.
  w.clock->AwaitWaiters(1);
  EXPECT_EQ(Calls(w.cloud, "system_idpUpdated"), 3u);
  // The first call's failure is ignored; each later one is logged and the
  // loop goes on.
  auto lines = w.logger->Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("Error updating SystemIdp: ") != std::string::npos &&
                                   l.find("hub down") != std::string::npos;
                          }),
            2);
  // Cloud-side mode must leave the local platform untouched.
  EXPECT_EQ(Calls(w.local, "system_idpUpdated"), 0u);
  w.service.reset();  // stops and joins the loop
}

TEST(IdpService, RefreshLoopStaysQuietOnTheLocalPlatform) {
  World w;
  w.clock->AwaitWaiters(1);
  // Goes as far as the last deadline of the cloud-side test, so a loop that called out here would
  // have had its chance.
  w.clock->Advance(seconds(1200));
  // The loop has to settle again before the counts are read, or zero might only mean that it had
  // not woken yet.
  w.clock->AwaitWaiters(1);
  EXPECT_EQ(Calls(w.cloud, "system_idpUpdated"), 0u);
  EXPECT_EQ(Calls(w.local, "system_idpUpdated"), 0u);
}

}  // namespace
}  // namespace tavix::idp
