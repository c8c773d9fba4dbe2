/*
 * Sets up the identity-provider service, runs its periodic refresh and answers questions about the
 * current provider. The constructor wires the dependencies and the SCIM handlers, and Start then
 * launches RefreshLoop; NewIdpService does both in that order. The detail and list methods work on
 * the last stored row, and without one GetIdps describes the delegated directory log-in instead.
 * Where the organisation's proxy domain is wanted, the hub is asked first, because the domain is
 * derived from its organisation id.
 */
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "data/directory/conversions.h"
#include "frame/cfgs/config_keys.h"
#include "idp/saml/signing_certificates.h"
#include "idp/service/idp_service_impl.h"
#include "idp/service/sp_info.h"
#include "lib/saml/metadata.h"
#include "lib/utils/random.h"

namespace tavix::idp {
namespace {

constexpr auto kFirstRefresh = std::chrono::seconds(10);
constexpr auto kRefreshPeriod = std::chrono::seconds(600);
constexpr auto kPingTimeout = std::chrono::seconds(10);
// CheckDomainIP treats an answer above this limit as a domain that does not lead here, not as an
// error.
constexpr size_t kMaxPingAnswer = 64 * 1024;

// The certificate's NotAfter; nothing when it cannot be read.
std::optional<clock::WallTime> NotAfter(const X509& cert) {
  struct tm t = {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(&cert), &t) != 1) return std::nullopt;
  // ASN.1 times are in UTC, which timegm expects; mktime would shift the result by the local time
  // zone.
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

// The latest NotAfter of the stored metadata's signing certificates. Metadata
// that cannot be read, or that lacks the identity-provider descriptor, has
// none; a certificate that cannot be read fails.
Result<std::optional<clock::WallTime>> LatestSigningExpiry(const std::string& metadata) {
  auto md = ::tavix::saml::EntityDescriptor::UnmarshalXML(metadata);
  if (!md || md->IDPSSODescriptors.empty()) return std::optional<clock::WallTime>();
  // Just the first identity-provider descriptor is read; certificates in later ones do not affect
  // the date.
  auto certs = saml::ReadSigningCertificates(md->IDPSSODescriptors.front());
  if (!certs) return Fail(certs.error());
  std::optional<clock::WallTime> latest;
  for (const cert::Certificate& c : *certs) {
    auto t = NotAfter(*c);
    // A certificate without a readable date is passed over. Dates of 2030, none and 2028 give
    // 2030; if none can be read, the result is empty.
    if (t && (!latest || *t > *latest)) latest = t;
  }
  return latest;
}

}  // namespace

// The other initialisers read d_, and members are initialised in the order of their declaration,
// so d_ must be declared before them.
IdpServiceImpl::IdpServiceImpl(IdpServiceDeps deps)
    : d_(std::move(deps)),
      log_(d_.logger),
      ping_client_(http::NewClient(
          {.timeout = kPingTimeout, .max_body_bytes = kMaxPingAnswer, .skip_tls_verify = true})),
      replay_store_(clock::OrSystem(d_.clock), d_.consumed_assertion_dao),
      loop_(log_, d_.clock) {
  // From here on the service uses the loop's clock. This comes before RegisterScimHandlers and
  // before Start, so RefreshLoop measures time on the same clock that it sleeps on.
  d_.clock = loop_.Clock();
  RegisterScimHandlers();
}

// Kept apart from the constructor so that the loop cannot run on a half-built object.
void IdpServiceImpl::Start() {
  loop_.Start([this] { RefreshLoop(); });
}

// A user without a SCIM row counts as already deleted, so repeating the call succeeds. The search
// goes by the platform's user id, but the delete needs the row's own UniqueID.
Status IdpServiceImpl::DeleteDirectoryUser(const Context& ctx, std::string_view user_id) {
  auto row = d_.scim_user_dao->GetByUserID(ctx, user_id);
  if (!row) return Fail(row.error());
  if (!*row) return Ok();
  return d_.scim_user_dao->Delete(ctx, (*row)->UniqueID);
}

Result<models::GetIDPsResp> IdpServiceImpl::GetIdpAndOrgInfo(const Context& ctx) {
  auto idps = GetIdps(ctx);
  if (!idps) return Fail(idps.error());
  auto hub = Proxy().SystemGetHubInfo(ctx);
  if (!hub) return Fail(hub.error());
  models::GetIDPsResp resp;
  resp.Idps.emplace();
  for (auto& idp : *idps) resp.Idps->push_back(std::move(idp));
  resp.OrgDomain = hub->OrgDomain;
  resp.OrgIcon = hub->OrgIcon;
  resp.OrgID = hub->OrgID;
  resp.OrgName = hub->OrgName;
  return resp;
}

// No stored row gives an empty optional, not an error. Metadata that does not parse just leaves
// the expiry unset, while an unreadable signing certificate fails the whole call.
Result<std::optional<models::IdpDetail>> IdpServiceImpl::GetIdpDetail(const Context& ctx) {
  auto row = d_.idp_dao->GetLast(ctx);
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<models::IdpDetail>();
  const po::IdpPO& idp = **row;
  models::IdpDetail detail = model::NewIdpDetailFromModel(idp);
  detail.ScimToken = idp.ApiKey.String();
  SetSpInfo(*d_.props, idp.Domain.String(), idp.UniqueID, detail);
  if (!idp.Metadata.String().empty()) {
    auto expiry = LatestSigningExpiry(idp.Metadata.String());
    if (!expiry) return Fail(expiry.error());
    if (*expiry) detail.CertExpireAt = models::DateTime::FromTimePoint(**expiry);
  }
  return std::optional<models::IdpDetail>(std::move(detail));
}

// Makes a new id and token on each call and returns them without storing them here; what is stored
// is the flag that the set-up was begun.
Result<models::IdpInitData> IdpServiceImpl::GetIdpInit(const Context& ctx) {
  models::IdpInitData data;
  data.UniqueID = utils::NewUUID();
  data.ScimToken = utils::NewUUID();
  if (data.UniqueID.empty() || data.ScimToken.empty()) {
    return Fail("new id failed: the random source failed");
  }
  data.PathEntityID = std::string(kDefaultEntityPath);
  data.PathAcsEndpoint = std::string(kAcsPath);
  data.PathTenantURL = std::string(kTenantPath);
  if (d_.props->GetBool(kPropOrgCloudProxy)) {
    auto domain = GetOrgProxyDomainAndPingStatus(ctx);
    if (!domain) return Fail(domain.error());
    data.OrgProxyDomain = domain->first;
    data.OrgProxy = true;
  }
  // Written once: later calls find the key and skip the write.
  if (!d_.cfg->Exits(cfgs::kIdpInited)) {
    if (auto s = d_.cfg->SetBool(cfgs::kIdpInited, true); !s) return Fail(s.error());
  }
  return data;
}

// On success the list holds exactly one entry: the last stored row, or failing that a "delegated"
// one built from the directory's base configuration.
Result<std::vector<models::IDPConfig>> IdpServiceImpl::GetIdps(const Context& ctx) {
  auto row = d_.idp_dao->GetLast(ctx);
  if (!row) return Fail(row.error());
  models::IDPConfig entry;
  if (*row) {
    const po::IdpPO& idp = **row;
    entry.Protocol = "saml";
    entry.UniqueID = idp.UniqueID;
    entry.Name = idp.Name;
    entry.SystemKey = idp.SystemKey;
    entry.Domain = idp.Domain.String();
    entry.Status = idp.Status == po::kIdpActive ? "ACTIVATED" : "DEACTIVATED";
    return std::vector<models::IDPConfig>{std::move(entry)};
  }
  auto base = d_.directory_service->GetLdapBaseConfig(ctx);
  if (!base) return Fail(base.error());
  std::string domain;
  // If the switch cannot be read it counts as off, and the address comes from the fallback below.
  if (d_.env_manager->IsVQSEnabled(ctx).value_or(false)) {
    if (d_.props->GetBool(kPropOrgCloudProxy)) {
      auto proxy = GetOrgProxyDomainAndPingStatus(ctx);
      if (!proxy) return Fail(proxy.error());
      domain = proxy->first;
    } else {
      auto hub = Proxy().SystemGetHubInfo(ctx);
      if (!hub) return Fail(hub.error());
      domain = hub->Host;
    }
  }
  // Reached with VQS off and also when the proxy or hub gave an empty name; the default WAN
  // address then stands in.
  if (domain.empty()) {
    auto info = d_.zorvo->GetInfo();
    if (!info) return Fail(info.error());
    domain = info->DefaultWanIp();
  }
  entry.Protocol = "delegated";
  entry.Domain = std::move(domain);
  entry.Status = base->Status;
  return std::vector<models::IDPConfig>{std::move(entry)};
}

Result<std::pair<std::string, bool>> IdpServiceImpl::GetOrgProxyDomainAndPingStatus(
    const Context& ctx) {
  auto hub = Proxy().SystemGetHubInfo(ctx);
  if (!hub) return Fail(hub.error());
  auto domain = OrgProxyDomain(*d_.props, hub->OrgID);
  if (!domain) return Fail(domain.error());
  return std::make_pair(std::move(*domain), hub->HostPingPassed);
}

void IdpServiceImpl::RefreshLoop() {
  log_->Infof("Starting VQS sync loop");
  const clock::SteadyTime start = d_.clock->Steady();
  if (!loop_.SleepUntil(start + kFirstRefresh)) return;
  (void)Proxy().SystemIdpUpdated(Context::Background());
  // Ticks are counted from the start, not from the end of the last update, so slow calls do not
  // shift the schedule: 10 s for the first update, then 600 s, 1200 s and so on. SleepUntil
  // returning false ends the loop.
  for (clock::SteadyTime tick = start + kRefreshPeriod;; tick += kRefreshPeriod) {
    if (!loop_.SleepUntil(tick)) return;
    if (!d_.env_manager->IsVQSEnabled(Context::Background()).value_or(false)) continue;
    if (auto s = Proxy().SystemIdpUpdated(Context::Background()); !s) {
      log_->Warnf("Error updating SystemIdp: {}", s.error());
    }
  }
}

Result<bool> IdpServiceImpl::CheckVqsEnabled() {
  return d_.env_manager->IsVQSEnabled(Context::Background());
}

std::unique_ptr<IdpService> NewIdpService(IdpServiceDeps deps) {
  auto service = std::make_unique<IdpServiceImpl>(std::move(deps));
  service->Start();
  return service;
}

}  // namespace tavix::idp
