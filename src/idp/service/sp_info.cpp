/*
 * Builds the service provider's addresses and the organisation's proxy host from application
 * properties and the caller's domain, keeping no state. An empty property falls back to its
 * default, and the cloud environment label goes into both cloud host names.
 */
#include "idp/service/sp_info.h"

namespace tavix::idp {
namespace {

std::string PropOr(const props::AppProps& props, std::string_view key, std::string_view def) {
  std::string v = props.GetString(key);
  return v.empty() ? std::string(def) : v;
}

}  // namespace

std::string GetCloudEnv(const props::AppProps& props) {
  const std::string env = props.GetString(kPropCloudEnv);
  if (env == "dev") return ".dev";
  if (env == "stg") return ".stg";
  return "";
}

Result<std::string> OrgProxyDomain(const props::AppProps& props, std::string_view org_id) {
  if (org_id.empty()) return Fail("org id is empty");
  // Org id "acme" in environment "stg" gives "acme.idp.stg." followed by the suffix.
  return std::string(org_id) + ".idp" + GetCloudEnv(props) + "." +
         PropOr(props, kPropOrgProxyHostSuffix, kDefaultOrgProxyHostSuffix);
}

void SetSpInfo(const props::AppProps& props, std::string_view domain, std::string_view unique_id,
               models::IdpDetail& detail) {
  const std::string base = "https://" + std::string(domain);
  // An empty id is built from the unique id; a path such as "/saml/default" gets the domain in
  // front; a full https id stays unchanged.
  if (detail.EntityID.empty()) {
    detail.EntityID = base + "/saml/" + std::string(unique_id);
  } else if (!detail.EntityID.starts_with("https")) {
    detail.EntityID = base + detail.EntityID;
  }
  detail.AcsEndpoint = base + std::string(kAcsPath);
  detail.TenantURL = base + std::string(kTenantPath);
  if (props.GetBool(kPropOrgCloudProxy)) {
    detail.LoginPortalURL =
        "https://" + PropOr(props, kPropLoginPortalHost, kDefaultLoginPortalHost) +
        GetCloudEnv(props) + "." +
        PropOr(props, kPropOrgProxyHostSuffix, kDefaultOrgProxyHostSuffix) + "/idpLogin/index.html";
  } else {
    detail.LoginPortalURL = base + "/idpLogin/";
  }
}

}  // namespace tavix::idp
