// The service-provider addresses that hang off the identity provider's
// domain, and the organisation proxy domain.
#pragma once

#include <string>
#include <string_view>

#include "data/apitypes/idp.h"
#include "frame/props/app_props.h"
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

// The Google account chooser that a Google identity provider's sign-on
// address goes through.
inline constexpr std::string_view kPropGoogleAccountChooser = "idp.google.account_chooser_url";
inline constexpr std::string_view kDefaultGoogleAccountChooser =
    "https://accounts.google.com/AccountChooser";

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

}  // namespace tavix::idp
