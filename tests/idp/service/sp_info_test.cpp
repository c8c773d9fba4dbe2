/*
 * Checks how the service provider's addresses are derived and how new identity-provider rows are
 * filled, without a database or a running service. SetSpInfo combines the domain, the row id and
 * the stored entity id, while properties choose the portal host. GetCloudEnv gives the host suffix
 * that also appears in OrgProxyDomain. The row tests compare a row made from a submitted form with
 * the default rows made for each directory kind.
 */
#include "idp/service/sp_info.h"

#include <gtest/gtest.h>

#include "idp/service/idp_rows.h"

namespace tavix::idp {
namespace TAVIX_TEST_UNIT {

TEST(SpInfo, AddressesFollowDomainEnvironmentAndProxy) {
  struct Case {
    std::string name, cloud_env, stored_entity;
    bool proxy;
    std::string entity, portal;
  };
  const Case cases[] = {
      {"default path", "", "/saml/default", false, "https://d.example/saml/default",
       "https://d.example/idpLogin/"},
      {"empty entity id", "prd", "", false, "https://d.example/saml/u-1",
       "https://d.example/idpLogin/"},
      {"https entity id unchanged", "", "https://idp.other/e", false, "https://idp.other/e",
       "https://d.example/idpLogin/"},
      {"proxy portal in stg", "stg", "/saml/default", true, "https://d.example/saml/default",
       "https://account.stg.tavixcloud.com/idpLogin/index.html"},
      {"proxy portal in prd", "prd", "/saml/default", true, "https://d.example/saml/default",
       "https://account.tavixcloud.com/idpLogin/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    props::AppPropsImpl props;
    props.Set(kPropCloudEnv, c.cloud_env);
    props.Set(kPropOrgCloudProxy, c.proxy ? "true" : "false");
    models::IdpDetail detail;
    // Input and output share this field: SetSpInfo reads the stored form and overwrites it with
    // the public one.
    detail.EntityID = c.stored_entity;
    SetSpInfo(props, "d.example", "u-1", detail);
    EXPECT_EQ(detail.EntityID, c.entity);
    EXPECT_EQ(detail.AcsEndpoint, "https://d.example/api/idp/sso/saml");
    EXPECT_EQ(detail.TenantURL, "https://d.example/api/idp/scim/v2");
    EXPECT_EQ(detail.LoginPortalURL, c.portal);
  }
}

// Only the exact lower-case names dev and stg add a suffix; "STG" is treated like production. For
// "stg" and "org9" the domain becomes org9.idp.stg.tavixcloud.com.
TEST(SpInfo, CloudEnvironmentAndOrgProxyDomain) {
  const std::pair<std::string, std::string> envs[] = {
      {"dev", ".dev"}, {"stg", ".stg"}, {"prd", ""}, {"", ""}, {"STG", ""}};
  for (const auto& [env, suffix] : envs) {
    props::AppPropsImpl props;
    // Leaves the property unset for the empty case, so the behaviour without any setting is
    // covered.
    if (!env.empty()) props.Set(kPropCloudEnv, env);
    EXPECT_EQ(GetCloudEnv(props), suffix) << env;
    auto domain = OrgProxyDomain(props, "org9");
    ASSERT_TRUE(domain.has_value());
    EXPECT_EQ(*domain, "org9.idp" + suffix + ".tavixcloud.com");
  }
  props::AppPropsImpl props;
  // A configured suffix replaces the environment and the default host together, so "o" gives
  // o.idp.hosts.example.
  props.Set(kPropOrgProxyHostSuffix, "hosts.example");
  EXPECT_EQ(OrgProxyDomain(props, "o").value(), "o.idp.hosts.example");
  EXPECT_EQ(OrgProxyDomain(props, "").error().Text(), "org id is empty");
}

TEST(IdpRows, FormRowAndDefaultRows) {
  model::AddIdpParams form;
  form.Name = "Okta";
  form.Domain = "d.example";
  form.SystemKey = "okta";
  form.MetadataName = "md.xml";
  // Filled by position: actor, certificate, key, issuer, sign-on address, metadata. The
  // expectations below show where each one ends up.
  CompanyIdpParts parts{"actor-1", "CERT", "KEY", "https://idp/e", "https://idp/sso", "<md/>"};
  // The form is changed too: a generated token and the default for AutoAssignResource are written
  // back, so the caller can show what was stored.
  auto row = NewCompanyIdpPO(form, parts);
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  EXPECT_EQ(row->UniqueID.size(), 36u);
  EXPECT_EQ(form.ScimToken.size(), 36u) << "the new token is written back into the form";
  EXPECT_EQ(row->ApiKey.String(), form.ScimToken);
  EXPECT_EQ(row->ApiKeyHash, po::ApiKeyHash(form.ScimToken));
  EXPECT_EQ(form.AutoAssignResource, 1);
  EXPECT_EQ(row->AutoAssignResource, 1);
  EXPECT_EQ(row->Status, 1);
  EXPECT_EQ(row->ProvisionType, 1);
  EXPECT_EQ(row->Protocol, "SAML 2.0");
  EXPECT_EQ(row->NameIDMatchAgainst, "email");
  EXPECT_EQ(row->IfNoMatchesFound, "redirect_to_signin_page");
  EXPECT_EQ(row->EntityID, "/saml/default");
  EXPECT_EQ(row->IssuerID, "https://idp/e");
  EXPECT_EQ(row->SsoURL, "https://idp/sso");
  EXPECT_EQ(row->Metadata.String(), "<md/>");
  EXPECT_EQ(row->SpCertificate.String(), "CERT");
  EXPECT_EQ(row->SpKey.String(), "KEY");
  EXPECT_EQ(row->ActorID, "actor-1");
  EXPECT_EQ(row->Domain.String(), "d.example");

  // The counterpart to the form above: a given id and an explicit AutoAssignResource of 2 are
  // kept, and a google row gets provision type 2 and no token.
  model::AddIdpParams google;
  google.UniqueID = "given-id";
  google.SystemKey = "google";
  google.AutoAssignResource = 2;
  auto g = NewCompanyIdpPO(google, parts);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->UniqueID, "given-id");
  EXPECT_EQ(g->ApiKey.String(), "");
  EXPECT_EQ(g->ApiKeyHash, po::ApiKeyHash(""));
  // SHA-256 of the empty text, as the SCIM endpoint compares it.
  EXPECT_EQ(g->ApiKeyHash, "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
  EXPECT_EQ(g->ProvisionType, 2);
  EXPECT_EQ(g->AutoAssignResource, 2);

  // Kinds differ from system keys: entra-id is stored as office365 and google-ldap as google,
  // while ldap and ad have no key.
  const std::pair<std::string, std::string> kinds[] = {
      {"entra-id", "office365"}, {"google-ldap", "google"}, {"ldap", ""}, {"ad", ""}};
  for (const auto& [kind, key] : kinds) {
    auto d = NewDefaultIdpPO(kind, "org.idp.example");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->SystemKey, key) << kind;
    EXPECT_EQ(d->ProvisionType, key == "google" ? 2 : 1);
    EXPECT_EQ(d->Domain.String(), "org.idp.example");
    // A default row gets a token for every kind listed, google included, unlike the google row
    // made from a form.
    EXPECT_EQ(d->ApiKey.String().size(), 36u);
    EXPECT_EQ(d->ApiKeyHash, po::ApiKeyHash(d->ApiKey.String()));
    EXPECT_TRUE(d->Name.empty());
    EXPECT_TRUE(d->Metadata.String().empty());
    EXPECT_EQ(d->AutoAssignResource, 1);
    EXPECT_EQ(d->EntityID, "/saml/default");
  }
}

}  // namespace
}  // namespace tavix::idp
