// API records of the identity-provider operations: the listing, the detail,
// the initial data, the reachability check and the sign-on address.
#pragma once

#include <cstdint>
#include <string>

#include "data/apitypes/schema.h"

namespace tavix::models {

// One entry of the identity-provider listing.
struct IDPConfig {
  std::string Domain;
  std::string Name;      // empty for delegated log-in
  std::string Protocol;  // "saml" or "delegated"
  std::string Status;
  std::string SystemKey;
  std::string UniqueID;

  TAVIX_API_RECORD(IDPConfig, TAVIX_FIELD(Domain, "domain"), TAVIX_FIELD(Name, "name"),
                   TAVIX_FIELD(Protocol, "protocol"), TAVIX_FIELD(Status, "status"),
                   TAVIX_FIELD(SystemKey, "system_key"), TAVIX_FIELD(UniqueID, "unique_id"));
};

// The identity providers with the organisation they serve.
struct GetIDPsResp {
  List<Ref<IDPConfig>> Idps;
  std::string OrgDomain;
  std::string OrgIcon;
  std::string OrgID;
  std::string OrgName;

  TAVIX_API_RECORD(GetIDPsResp, TAVIX_FIELD(Idps, "idps"), TAVIX_FIELD(OrgDomain, "org_domain"),
                   TAVIX_FIELD(OrgIcon, "org_icon"), TAVIX_FIELD(OrgID, "org_id"),
                   TAVIX_FIELD(OrgName, "org_name"));
};

struct IDPConfigCheck {
  bool FirewallEnabled = false;  // nothing sets it
  bool IsDomainPointed = false;  // the configured domain reaches this console
  bool IsPublicIP = false;       // the console has a public address

  TAVIX_API_RECORD(IDPConfigCheck, TAVIX_FIELD(FirewallEnabled, "firewall_enabled"),
                   TAVIX_FIELD(IsDomainPointed, "is_domain_pointed"),
                   TAVIX_FIELD(IsPublicIP, "is_public_ip"));
};

// The identity-provider configuration as the administrator sees it.
struct IdpDetail {
  std::string AcsEndpoint;
  int32_t AutoAssignResource = 0;
  DateTime CertExpireAt;
  std::string CertID;
  DateTime CreatedAt;
  std::string Domain;
  std::string EntityID;
  std::string IfNoMatchesFound;
  std::string IssuerID;
  int64_t LastSyncTime = 0;  // Unix seconds of the last SCIM sync
  std::string LoginPortalURL;
  std::string MetadataName;
  std::string Name;
  std::string NameIDMatchAgainst;
  std::string ScimToken;  // shown as the answering operation decides
  std::string SsoURL;
  int32_t Status = 0;  // 1 active
  std::string SystemKey;
  std::string TenantURL;
  std::string UniqueID;
  DateTime UpdatedAt;

  TAVIX_API_RECORD(IdpDetail, TAVIX_FIELD(AcsEndpoint, "acs_endpoint"),
                   TAVIX_FIELD(AutoAssignResource, "auto_assign_resource"),
                   TAVIX_FIELD(CertExpireAt, "cert_expire_at"), TAVIX_FIELD(CertID, "cert_id"),
                   TAVIX_FIELD(CreatedAt, "created_at"), TAVIX_FIELD(Domain, "domain"),
                   TAVIX_FIELD(EntityID, "entity_id"),
                   TAVIX_FIELD(IfNoMatchesFound, "if_no_matches_found"),
                   TAVIX_FIELD(IssuerID, "issuer_id"), TAVIX_FIELD(LastSyncTime, "last_sync_time"),
                   TAVIX_FIELD(LoginPortalURL, "login_portal_url"),
                   TAVIX_FIELD(MetadataName, "metadata_name"), TAVIX_FIELD(Name, "name"),
                   TAVIX_FIELD(NameIDMatchAgainst, "name_id_match_against"),
                   TAVIX_FIELD(ScimToken, "scim_token"), TAVIX_FIELD(SsoURL, "sso_url"),
                   TAVIX_FIELD(Status, "status"), TAVIX_FIELD(SystemKey, "system_key"),
                   TAVIX_FIELD(TenantURL, "tenant_url"), TAVIX_FIELD(UniqueID, "unique_id"),
                   TAVIX_FIELD(UpdatedAt, "updated_at"));
};

// What a new identity-provider configuration starts from.
struct IdpInitData {
  bool OrgProxy = false;
  std::string OrgProxyDomain;
  std::string PathAcsEndpoint;
  std::string PathEntityID;
  std::string PathTenantURL;
  std::string ScimToken;  // a new SCIM bearer token
  std::string UniqueID;

  TAVIX_API_RECORD(IdpInitData, TAVIX_FIELD(OrgProxy, "org_proxy"),
                   TAVIX_FIELD(OrgProxyDomain, "org_proxy_domain"),
                   TAVIX_FIELD(PathAcsEndpoint, "path_acs_endpoint"),
                   TAVIX_FIELD(PathEntityID, "path_entity_id"),
                   TAVIX_FIELD(PathTenantURL, "path_tenant_url"),
                   TAVIX_FIELD(ScimToken, "scim_token"), TAVIX_FIELD(UniqueID, "unique_id"));
};

// The address that starts a sign-on at the identity provider.
struct SAMLSsoURL {
  std::string URL;

  TAVIX_API_RECORD(SAMLSsoURL, TAVIX_FIELD(URL, "url"));
};

}  // namespace tavix::models
