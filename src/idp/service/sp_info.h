// The service-provider addresses that hang off the identity provider's
// domain, the organisation proxy domain, and the console's WAN address.
#pragma once

#include <string>
#include <string_view>

#include "data/apitypes/idp.h"
#include "frame/props/app_props.h"
#include "gateway/rest/zorvo_types.h"
#include "lib/errors/error.h"

namespace tavix::idp {

inline constexpr std::string_view kPropOrgCloudProxy = "idp.org_cloud_proxy.enable";
inline constexpr std::string_view kPropCloudEnv = "cloud.env";
// Deployment values: the host suffix of the maker's per-organisation
// identity-provider hosts and the first label of its login portal's host.
inline constexpr std::string_view kPropOrgProxyHostSuffix = "idp.org_proxy.host_suffix";
inline constexpr std::string_view kPropLoginPortalHost = "idp.login_portal.host_prefix";
inline constexpr std::string_view kDefaultOrgProxyHostSuffix = "tavixcloud.com";
inline constexpr std::string_view kDefaultLoginPortalHost = "account";

inline constexpr std::string_view kDefaultEntityPath = "/saml/default";
inline constexpr std::string_view kAcsPath = "/api/idp/sso/saml";
inline constexpr std::string_view kTenantPath = "/api/idp/scim/v2";

// ".dev" for "dev", ".stg" for "stg", empty otherwise.
std::string GetCloudEnv(const props::AppProps& props);

// The organisation's identity-provider host: "<org id>.idp<env>.<suffix>";
// fails with "org id is empty" for an empty org id.
Result<std::string> OrgProxyDomain(const props::AppProps& props, std::string_view org_id);

// Replaces the detail's entity id and fills the ACS, tenant and login portal
// addresses for `domain` and the row's unique id.
void SetSpInfo(const props::AppProps& props, std::string_view domain, std::string_view unique_id,
               models::IdpDetail& detail);

// The ipv4 of the last WAN port of type "WAN", else of the last of type
// "WAN2", else empty.
std::string DefaultWanIp(const rest::ZorvoInfo& info);

}  // namespace tavix::idp
