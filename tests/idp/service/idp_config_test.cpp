// The identity-provider configuration on a real database (encrypted columns),
// the substitute user platform, the console core on an HTTP test server, the
// directory service over the local settings and a recording import service.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <thread>

#include "frame/cfgs/config_keys.h"
#include "idp/saml/metadata.h"
#include "idp/service/idp_world.h"
#include "lib/cert/cert.h"
#include "lib/errors/errs.h"
#include "lib/saml/metadata.h"
#include "support/test_ca.h"

namespace tavix::idp {
namespace TAVIX_TEST_UNIT {

using ::tavix::idp::testing::World;
using ::tavix::testing::PlatformHook;
using ::tavix::testing::ScriptedResponse;

// Runs the service's add, update and removal of a SAML provider against a World whose rows,
// settings, importer and platform calls can be inspected afterwards. The helpers build the
// metadata and the form that the tests hand to the service. On adding, the form's UniqueID decides
// the path: a known id updates or revives that provider, an empty one creates a provider that
// takes the old one's place. Replacement and removal also reach the SCIM rows, the token and the
// settings, so the tests plant markers there first.
const Context kCtx = Context::Background();

// entity_attr is pasted right behind the namespace attribute, so it has to bring its own leading
// space; an empty string yields a document with no entityID. The arguments are inserted as they
// are, so they must already be valid XML text.
std::string Metadata(const std::string& entity_attr, const std::string& services) {
  return "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\"" + entity_attr +
         "><md:IDPSSODescriptor>" + services + "</md:IDPSSODescriptor></md:EntityDescriptor>";
}
std::string Sso(const std::string& binding, const std::string& location) {
  return "<md:SingleSignOnService Binding=\"" + binding + "\" Location=\"" + location + "\"/>";
}
const std::string kRedirect = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";
const std::string kPost = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
// Has to stay below kRedirect and kPost: namespace-scope objects in one file are initialised in
// order of definition, and this one reads both. The POST service comes first, and the first test
// depends on that when it expects its address as the SsoURL.
const std::string kGoodMetadata = Metadata(" entityID=\"https://idp.corp.example/entity\"",
                                           Sso(kPost, "https://idp.corp.example/post") +
                                               Sso(kRedirect, "https://idp.corp.example/redirect"));

// IssuerID and SsoURL are left unset, so the document passed with this form is read as metadata
// until a test sets both.
model::AddIdpParams Form(std::string unique_id = "", std::string system_key = "okta") {
  model::AddIdpParams form;
  form.UniqueID = std::move(unique_id);
  form.Name = "Corp";
  form.Domain = "sso.corp.example";
  form.SystemKey = std::move(system_key);
  form.MetadataName = "metadata.xml";
  return form;
}

std::string Code(const Error& e) { return errs::GetCodeErr(e).GetErrorCode(); }

TEST(IdpConfig, AddsFromMetadataOrFromACertificate) {
  World w;
  auto id = w.service->AddSamlIdp(kCtx, "actor-1", Form(), kGoodMetadata);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  auto row = w.idp_dao->GetLast(kCtx).value();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->UniqueID, *id);
  EXPECT_EQ(row->IssuerID, "https://idp.corp.example/entity");
  EXPECT_EQ(row->SsoURL, "https://idp.corp.example/post");  // the first, whatever its binding
  EXPECT_EQ(row->Metadata.String(), kGoodMetadata);
  EXPECT_EQ(row->ActorID, "actor-1");
  EXPECT_EQ(row->EntityID, "/saml/default");
  EXPECT_EQ(row->ApiKeyHash, po::ApiKeyHash(row->ApiKey.String()));
  EXPECT_EQ(row->ApiKey.String().size(), 36u);
  // The service-provider certificate and key belong together.
  auto cert = cert::ParseCert(row->SpCertificate.String());
  auto key = cert::ParsePrivateKey(row->SpKey.String());
  ASSERT_TRUE(cert.has_value() && key.has_value());
  EXPECT_EQ(X509_check_private_key(cert->get(), key->get()), 1);

  // A certificate with the issuer and the SSO address becomes metadata.
  const auto& pki = ::tavix::testing::SharedTestPki();
  model::AddIdpParams form = Form(*id);
  form.IssuerID = "https://issuer.corp.example";
  form.SsoURL = "https://issuer.corp.example/sso?x=1";
  form.MetadataName = "idp.pem";
  ASSERT_TRUE(w.service->AddSamlIdp(kCtx, "actor-1", form, pki.localhost.cert_pem).has_value());
  row = w.idp_dao->GetLast(kCtx).value();
  ASSERT_TRUE(row.has_value());
  auto der = cert::ParseCert(pki.localhost.cert_pem);
  ASSERT_TRUE(der.has_value());
  ::tavix::saml::IdentityProvider expected;
  unsigned char* buf = nullptr;
  // With buf null, i2d_X509 allocates the DER buffer itself and returns its length. The buffer
  // then belongs to this test, which copies it before handing it to OPENSSL_free.
  int n = i2d_X509(der->get(), &buf);
  expected.CertificateDer.assign(reinterpret_cast<char*>(buf), n);
  OPENSSL_free(buf);
  expected.MetadataURL = *form.IssuerID;
  expected.SsoURL = *form.SsoURL;
  EXPECT_EQ(row->Metadata.String(), expected.Metadata(*w.clock).StoredText());
  EXPECT_EQ(row->IssuerID, "https://issuer.corp.example");
  EXPECT_EQ(row->SsoURL, "https://issuer.corp.example/sso?x=1");
  EXPECT_EQ(row->MetadataName, "idp.pem");
}

TEST(IdpConfig, RefusesUnusableDocuments) {
  World w;
  // An empty cause means that just the code is checked, not the error text. certificate_form fills
  // in issuer and SSO address, which is what sends good metadata into the certificate parser in
  // the first case.
  struct Case {
    std::string name, document, cause;
    bool certificate_form;
  };
  // The causes also fix the order of the checks: with neither service nor entity id, the missing
  // service is the one reported, and the entity id is named once a service exists. The doctype
  // case prefixes otherwise good metadata, so the declaration alone accounts for the refusal.
  const Case cases[] = {
      {"xml read as a certificate", kGoodMetadata, "invalid cert file", true},
      {"no entity id", Metadata("", Sso(kPost, "https://idp/sso")), "entity id is empty", false},
      {"neither", Metadata("", ""), "no single sign on service found", false},
      {"a doctype", "<!DOCTYPE x [<!ENTITY e \"e\">]>" + kGoodMetadata, "", false},
      {"not xml", "hello", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::AddIdpParams form = Form();
    if (c.certificate_form) {
      form.IssuerID = "https://issuer";
      form.SsoURL = "https://issuer/sso";
    }
    auto id = w.service->AddSamlIdp(kCtx, "a", form, c.document);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(Code(id.error()), "CODE_DIRECTORY_IDP_SAML_INVALID_METADATA");
    if (!c.cause.empty()) {
      EXPECT_NE(id.error().Text().find(c.cause), std::string::npos) << id.error().Text();
    }
  }
  // Only one of issuer and SSO address: the document is read as metadata.
  model::AddIdpParams half = Form();
  half.IssuerID = "https://issuer";
  // Blanks count as no address. Were they taken as a value, both fields would be set and the XML
  // would fail as a certificate, as in the first case above.
  half.SsoURL = "  ";
  EXPECT_TRUE(w.service->AddSamlIdp(kCtx, "a", half, kGoodMetadata).has_value());
}

TEST(IdpConfig, ReAddingReplacesOrRevives) {
  World w;
  w.UseVqs(true);
  auto first = w.service->AddSamlIdp(kCtx, "a", Form(), kGoodMetadata);
  ASSERT_TRUE(first.has_value());
  w.AddScimRows();
  // Markers for the cleanup: the values do not matter, just whether the settings exist after each
  // re-add. The certificate id and sync time set next are stored on the row and are looked for
  // again after the revival.
  ASSERT_TRUE(w.cfg->SetInt64(cfgs::kIdpScimLastUsedAt, 77));
  ASSERT_TRUE(w.cfg->SetBool(cfgs::kIdpInited, true));
  ASSERT_TRUE(w.service->UpdateIdPSSLCertID(kCtx, "cert-9").has_value());
  ASSERT_TRUE(w.idp_dao->UpdateLastSyncTime(kCtx).has_value());
  const std::string first_token = w.idp_dao->GetLast(kCtx).value()->ApiKey.String();

  // The same id: updated in place, nothing cleared.
  model::AddIdpParams same = Form(*first);
  same.Name = "Renamed";
  ASSERT_TRUE(w.service->AddSamlIdp(kCtx, "a", same, kGoodMetadata).has_value());
  EXPECT_EQ(w.idp_dao->GetLast(kCtx).value()->Name, "Renamed");
  EXPECT_EQ(w.ScimRowCount(), 3);
  EXPECT_TRUE(w.cfg->Exits(cfgs::kIdpScimLastUsedAt.Text()));

  // Another id: the old provider goes with its SCIM rows and settings.
  auto second = w.service->AddSamlIdp(kCtx, "a", Form(), kGoodMetadata);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(w.idp_dao->GetLast(kCtx).value()->UniqueID, *second);
  EXPECT_EQ(w.ScimRowCount(), 0);
  EXPECT_FALSE(w.cfg->Exits(cfgs::kIdpScimLastUsedAt.Text()));
  EXPECT_FALSE(w.cfg->Exits(cfgs::kIdpInited.Text()));
  EXPECT_FALSE(w.TokenPasses(first_token));

  // Reviving the first keeps its certificate id and last-sync time.
  ASSERT_TRUE(w.service->AddSamlIdp(kCtx, "a", Form(*first), kGoodMetadata).has_value());
  auto revived = w.idp_dao->GetLast(kCtx).value();
  ASSERT_TRUE(revived.has_value());
  EXPECT_EQ(revived->UniqueID, *first);
  // The form carries neither this value nor the sync time, so they have to come from the removed
  // row: removing a provider must keep its data recoverable by id.
  EXPECT_EQ(revived->CertID, "cert-9");
  EXPECT_NE(revived->LastSyncTime, 0);
  EXPECT_FALSE(w.idp_dao->GetByUniqueId(kCtx, *second).value().has_value());
}

TEST(IdpConfig, AFailedAddLeavesTheOldProvider) {
  World w;
  auto first = w.service->AddSamlIdp(kCtx, "a", Form(), kGoodMetadata);
  ASSERT_TRUE(first.has_value());
  w.AddScimRows();
  const std::string token = w.idp_dao->GetLast(kCtx).value()->ApiKey.String();
  // The refusal hits the insert of the new provider. The checks after it expect the old row, its
  // token and its three SCIM rows to be unaffected, so a cleanup that ran earlier and stayed would
  // fail here.
  w.failing_idp_dao->fail_insert = true;
  EXPECT_FALSE(w.service->AddSamlIdp(kCtx, "a", Form(), kGoodMetadata).has_value());
  EXPECT_EQ(w.idp_dao->GetLast(kCtx).value()->UniqueID, *first);
  EXPECT_TRUE(w.TokenPasses(token));
  EXPECT_EQ(w.ScimRowCount(), 3);
}

TEST(IdpConfig, ConcurrentAddsLeaveOneProvider) {
  World w;
  constexpr int kThreads = 4;
  // Sized up front so that each thread writes its own element and needs no lock. A failed add
  // leaves its element empty, which the main thread catches after the join.
  std::vector<std::string> ids(kThreads);
  {
    // The inner block ends the lifetime of the jthreads, whose destructors join; without it ids
    // would be read while still being written.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        model::AddIdpParams form = Form();
        form.ScimToken = "token-" + std::to_string(i);
        auto id = w.service->AddSamlIdp(kCtx, "a", form, kGoodMetadata);
        if (id) ids[i] = *id;
      });
    }
  }
  int live = 0, passing = 0;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_FALSE(ids[i].empty());
    live += w.idp_dao->GetByUniqueId(kCtx, ids[i]).value().has_value() ? 1 : 0;
    passing += w.TokenPasses("token-" + std::to_string(i)) ? 1 : 0;
  }
  EXPECT_EQ(live, 1);
  EXPECT_EQ(passing, 1);
}

TEST(IdpConfig, UpdateChangesWhatTheFormGives) {
  World w;
  EXPECT_EQ(w.service->UpdateSamlIdp(kCtx, "a", Form("nope"), std::nullopt).error().Text(),
            "not exist");
  auto id = w.service->AddSamlIdp(kCtx, "a", Form(), kGoodMetadata);
  ASSERT_TRUE(id.has_value());
  const po::IdpPO before = *w.idp_dao->GetLast(kCtx).value();

  // Just the id is filled in, and no document is given, so this shows what an otherwise empty
  // update leaves alone. The actor is still taken over from the call.
  model::AddIdpParams keep;
  keep.UniqueID = *id;  // status 0 and an empty name change neither
  ASSERT_TRUE(w.service->UpdateSamlIdp(kCtx, "b", keep, std::nullopt).has_value());
  po::IdpPO after = *w.idp_dao->GetLast(kCtx).value();
  EXPECT_EQ(after.Status, before.Status);
  EXPECT_EQ(after.Name, before.Name);
  EXPECT_EQ(after.ActorID, "b");
  EXPECT_EQ(after.ApiKeyHash, before.ApiKeyHash);

  model::AddIdpParams change = keep;
  change.Status = 2;
  change.Name = "New";
  change.RenewToken = true;
  change.EntityID = "https://sp.corp.example/entity";
  ASSERT_TRUE(w.service
                  ->UpdateSamlIdp(kCtx, "b", change,
                                  Metadata(" entityID=\"https://other\"", Sso(kPost, "https://o")))
                  .has_value());
  after = *w.idp_dao->GetLast(kCtx).value();
  EXPECT_EQ(after.Status, 2);
  EXPECT_EQ(after.Name, "New");
  EXPECT_EQ(after.IssuerID, "https://other");
  EXPECT_EQ(after.SsoURL, "https://o");
  EXPECT_EQ(after.EntityID, "https://sp.corp.example/entity");
  EXPECT_NE(after.ApiKeyHash, before.ApiKeyHash);
  EXPECT_EQ(after.ApiKeyHash, po::ApiKeyHash(after.ApiKey.String()));
  EXPECT_FALSE(w.TokenPasses(before.ApiKey.String()));
  EXPECT_TRUE(w.HasEvent(w.local, "identity.directory.manage", "update"));

  // A document that is present gets parsed, unlike nullopt, so junk is refused with the same code
  // as on adding.
  auto bad = w.service->UpdateSamlIdp(kCtx, "b", keep, std::string_view("junk"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(Code(bad.error()), "CODE_DIRECTORY_IDP_SAML_INVALID_METADATA");
}

TEST(IdpConfig, RemovalClearsWhatWasProvisioned) {
  World w;
  w.UseVqs(true);
  // Without an identity provider nothing happens.
  ASSERT_TRUE(w.service->DelSamlIdp(kCtx).has_value());
  EXPECT_TRUE(w.CallsOf(w.cloud, "system_idpUpdated").empty());

  // No directory: the profile-master binding of the provider's users goes.
  auto id = w.service->AddSamlIdp(kCtx, "a", Form(), kGoodMetadata);
  ASSERT_TRUE(id.has_value());
  w.AddScimRows();
  ASSERT_TRUE(w.cfg->SetBool(cfgs::kIdpInited, true));
  ASSERT_TRUE(w.cfg->SetInt64(cfgs::kIdpScimLastUsedAt, 5));
  // Adding a provider may call the platform too; clearing here makes the counts below belong to
  // the removal.
  w.cloud.ClearCalls();
  ASSERT_TRUE(w.service->DelSamlIdp(kCtx).has_value());
  auto pm = w.CallsOf(w.cloud, "user_updateUsersProfileMaster");
  ASSERT_EQ(pm.size(), 1u);
  // Parsing and dumping again brings the JSON into compact form, so the text searches do not
  // depend on the spacing of the call.
  auto params = nlohmann::json::parse(pm[0].params);
  EXPECT_NE(params.dump().find("\"pm_id\":\"" + *id + "\""), std::string::npos) << params;
  EXPECT_NE(params.dump().find("\"clear_all\":true"), std::string::npos) << params;
  EXPECT_EQ(w.ScimRowCount(), 0);
  EXPECT_FALSE(w.cfg->Exits(cfgs::kIdpInited.Text()));
  EXPECT_FALSE(w.cfg->Exits(cfgs::kIdpScimLastUsedAt.Text()));
  EXPECT_FALSE(w.idp_dao->GetLast(kCtx).value().has_value());
  EXPECT_TRUE(w.HasEvent(w.cloud, "identity.directory.manage", "removed"));
  EXPECT_EQ(w.CallsOf(w.cloud, "system_idpUpdated").size(), 1u);

  // A failing step ends the removal, and the peer still hears of it.
  ASSERT_TRUE(w.service->AddSamlIdp(kCtx, "a", Form(), kGoodMetadata).has_value());
  // A default-constructed hook makes the call fail, and it stays in force until ClearHooks.
  w.cloud.AddHook("user_updateUsersProfileMaster", PlatformHook{});
  w.cloud.ClearCalls();
  EXPECT_FALSE(w.service->DelSamlIdp(kCtx).has_value());
  EXPECT_EQ(w.CallsOf(w.cloud, "system_idpUpdated").size(), 1u);
  // The removal returned an error, yet the provider no longer shows up, so a caller must not read
  // the failure as nothing having changed.
  EXPECT_FALSE(w.idp_dao->GetLast(kCtx).value().has_value());
  w.cloud.ClearHooks();

  // A directory setup goes with the provider, with the import data of its
  // source: 5 for "entra-id" and "ad", else 4.
  for (const auto& [kind, source] : {std::pair{"entra-id", define::ImportUserSource::kAd},
                                     std::pair{"ad", define::ImportUserSource::kAd},
                                     std::pair{"ldap", define::ImportUserSource::kLdap}}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(w.service->AddSamlIdp(kCtx, "a", Form(), kGoodMetadata).has_value());
    w.RegisterDirectory(kind);
    ASSERT_TRUE(w.service->DelSamlIdp(kCtx).has_value());
    ASSERT_FALSE(w.importer->cleared.empty());
    // One World serves the whole loop, so cleared keeps growing and the last entry is the one for
    // this round.
    EXPECT_EQ(w.importer->cleared.back(), source);
    EXPECT_FALSE(w.cfg->Exits(cfgs::kLdapConfigBase.Text()));
  }
}

}  // namespace
}  // namespace tavix::idp
