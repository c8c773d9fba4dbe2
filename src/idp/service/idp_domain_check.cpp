// The domain checks of the configuration screens: whether the console's WAN
// address is public and whether a domain leads back to this process (a ping
// to its own ping endpoint with an id that only this process issued).
#include <arpa/inet.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "frame/helper/checks.h"
#include "idp/service/idp_service_impl.h"
#include "lib/errors/errs.h"
#include "lib/http/client.h"
#include "lib/utils/random.h"

namespace tavix::idp {
namespace {

constexpr std::string_view kCodeInvalidDomain = "CODE_DIRECTORY_IDP_INVALID_DOMAIN";
constexpr std::string_view kCodeDomainNoHost = "CODE_DIRECTORY_IDP_DOMAIN_NO_HOST";
constexpr std::string_view kCodeParamsInvalid = "CODE_DIRECTORY_PARAMS_INVALID";

constexpr size_t kMaxPingIDs = 100;
constexpr auto kPingIDLife = std::chrono::minutes(10);

// Whether the address is outside the private ranges (RFC 1918, RFC 4193);
// loopback and link-local addresses count as public. Not an address: false.
bool IsPublicIP(std::string_view text) {
  std::string s(text);
  unsigned char a[16];
  if (inet_pton(AF_INET, s.c_str(), a) == 1) {
    if (a[0] == 10) return false;                          // 10.0.0.0/8
    if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;  // 172.16.0.0/12
    if (a[0] == 192 && a[1] == 168) return false;          // 192.168.0.0/16
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), a) == 1) return (a[0] & 0xfe) != 0xfc;  // fc00::/7
  return false;
}

}  // namespace

Result<models::IDPConfigCheck> IdpServiceImpl::CheckConsoleIdpConfigs(
    const Context& ctx, const std::optional<std::string>& domain) {
  auto info = d_.zorvo->GetInfo();
  if (!info) return Fail(info.error());
  models::IDPConfigCheck check;
  check.IsPublicIP = IsPublicIP(info->DefaultWanIp());
  if (domain && !domain->empty()) {
    if (!helper::IsValidDomain(*domain)) {
      return Fail(errs::NewErrorByMsg(kCodeInvalidDomain, "invalid domain"));
    }
    auto pointed = CheckDomainIP(ctx, *domain);
    if (!pointed) return Fail(errs::NewError(kCodeDomainNoHost, pointed.error()));
    check.IsDomainPointed = *pointed;
  }
  return check;
}

std::string IdpServiceImpl::NewPingID() {
  std::string id = utils::NewUUID();
  if (id.empty()) return id;
  const clock::SteadyTime now = d_.clock->Steady();
  std::lock_guard lock(ping_ids_mu_);
  // Ids are kept in issue order: expired ones, then the oldest beyond the
  // limit, go first.
  while (!ping_ids_.empty() &&
         (now - ping_ids_.front().second >= kPingIDLife || ping_ids_.size() >= kMaxPingIDs)) {
    ping_ids_.pop_front();
  }
  ping_ids_.emplace_back(id, now);
  return id;
}

Result<bool> IdpServiceImpl::CheckDomainIP(const Context& ctx, std::string_view domain) {
  std::string id = NewPingID();
  if (id.empty()) return Fail("new id failed: the random source failed");
  http::Request req;
  req.url = "https://" + std::string(domain) + "/api/v1/idp/sso/ping?ping_id=" + id;
  auto resp = ping_client_->Do(ctx, req);
  if (!resp) {
    if (resp.error().Is(http::BodyTooLong())) {
      log_->Warnf("check domain ip: answer of {} too long", domain);
      return false;
    }
    return Fail(resp.error());
  }
  log_->Debugf("check domain ip: status {}, body {}", resp->status, resp->body);
  bool pointed = false;
  if (resp->status == 200) {
    auto body = nlohmann::json::parse(resp->body, nullptr, false);
    pointed = body.is_object() && body.contains("code") && body["code"] == 1;
  }
  if (!pointed) log_->Warnf("check domain ip: status {}, body {}", resp->status, resp->body);
  return pointed;
}

Status IdpServiceImpl::EndpointPing(const Context&, std::string_view ping_id) {
  if (ping_id.empty()) {
    return Fail(errs::NewErrorByMsg(kCodeParamsInvalid, "empty ping id"));
  }
  const clock::SteadyTime now = d_.clock->Steady();
  std::lock_guard lock(ping_ids_mu_);
  auto it = std::find_if(ping_ids_.begin(), ping_ids_.end(),
                         [&](const auto& p) { return p.first == ping_id; });
  if (it == ping_ids_.end() || now - it->second >= kPingIDLife) {
    return Fail(errs::NewErrorByMsg(kCodeParamsInvalid, "ping id not found"));
  }
  return Ok();
}

}  // namespace tavix::idp
