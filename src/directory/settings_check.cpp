// The settings test: looks up a sample user with the mapping under test.
#include <nlohmann/json.hpp>

#include "data/define/enums.h"
#include "directory/directory_service_impl.h"
#include "frame/metadata/request_context.h"
#include "lib/strings/ascii.h"
#include "lib/strings/ldap_filter.h"

namespace tavix::directory {
namespace {

// Searches each base DN in turn with a filter made of the given user filter and the sample
// address, and stops at the first entry found. CheckIntegrationConfig first gathers the
// connection, the base settings and the deployed user fields, so a failure in one of them ends the
// test before a search or a log event. A search without a result is still an answer: the response
// then carries the last DN's message and no user.
std::string Lookup(const std::map<std::string, std::string>& attrs, const std::string& name) {
  auto it = attrs.find(name);
  return it == attrs.end() ? std::string() : it->second;
}

model::TestConfigurationUser newTestConfigurationUser(const model::LDAPEntry& entry,
                                                      const model::CheckIntegrationConfig& input) {
  // The keys are lowercased here, so each lookup below needs a lowercase name: a configured
  // objectGUID is looked up as objectguid. An attribute the entry lacks reads as empty text.
  const auto attrs = entry.ToLowerKeyAttrs();
  model::TestConfigurationUser u;
  u.SN = Lookup(attrs, "sn");
  u.GivenName = Lookup(attrs, "givenname");
  u.CN = Lookup(attrs, "cn");
  u.Name = u.GivenName + " " + u.SN;
  u.Mail = input.Mail;
  u.UniqueIdentifier = Lookup(attrs, strings::AsciiLower(input.UniqueIdentifier));
  u.DN = entry.DN;
  return u;
}

}  // namespace

// Answers the user with an empty message, or no user with the message of the last DN tried. If DN
// A fails and DN B holds no match, only B's text comes back; an empty list of DNs gives neither
// user nor message.
std::pair<std::optional<model::TestConfigurationUser>, std::string>
directoryService::testConfigurationUser(BindLDAPConn& conn, const std::vector<std::string>& dns,
                                        const model::CheckIntegrationConfig& input) {
  std::string message;
  // The user filter is the administrator's own; the address is a value.
  const std::string filter =
      "(&(" + input.UserFilter + ")(mail=" + strings::EscapeLdapFilterValue(input.Mail) + "))";
  const std::vector<std::string> fields = input.UserField.value_or(std::vector<std::string>{});
  for (const auto& dn : dns) {
    l_->Debugf("testConfigurationUser, filter: {}", filter);
    auto entry = conn.Get(dn, filter, fields);
    if (!entry && entry.error().Is(model::DoesntExist())) {
      l_->Warnf("testConfigurationUser, user not found, dn: {} filter: {}", dn, filter);
      message = "User not found while executing query: " + filter;
      continue;
    }
    if (!entry) {
      l_->Warnf("testConfigurationUser, dn {} get {} failed, {}", dn, filter, entry.error().Text());
      message =
          "Based on your settings, the following search query was used and failed to return an "
          "object: [Query: " +
          filter + ";SearchDN: " + dn + "], " + entry.error().Text();
      continue;
    }
    // The level is tested first so that the JSON is not built for nothing. The replace handler
    // matters for binary attributes: dump would otherwise throw on bytes that are not valid UTF-8.
    if (l_->Enabled(log::Level::kDebug)) {
      l_->Debugf("testConfigurationUser, entry: {}",
                 nlohmann::json(entry->ToLowerKeyAttrs())
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return {newTestConfigurationUser(*entry, input), ""};
  }
  return {std::nullopt, message};
}

Result<model::CheckIntegrationConfigResp> directoryService::CheckIntegrationConfig(
    const Context& ctx, model::CheckIntegrationConfig input) {
  auto conn = getOrCreateAuthConn(ctx);
  if (!conn) return Fail(conn.error());
  auto base = GetLdapBaseConfig(ctx);
  if (!base) {
    l_->Warnf("get config failed {}", base.error().Text());
    return Fail(base.error());
  }
  auto deploy = GetDeployConfig(ctx);
  if (!deploy) {
    l_->Warnf("get deploy config failed {}", deploy.error().Text());
    return Fail(deploy.error());
  }
  // Fields sent by the caller are replaced by the deployed ones; the filter, the address and the
  // identifier name stay the caller's.
  input.UserField = deploy->ImportConfig.UserField;
  const auto dns = base->GetAllBaseDn();
  l_->Debugf("check integration config, allDNS: [{}]", fmt::join(dns, " "));
  auto [user, message] = testConfigurationUser(**conn, dns, input);

  model::Entity target;
  target.Type = "ldap";
  target.DisplayName = std::string(define::LdapImplType(base->LdapImpl).GetName());
  systemLog_->ToBuilder()
      .Tag(std::string(systemlog::kTagDirectory))
      .EventType(std::string(systemlog::kEventConfigTest))
      .ActorUserByID(metadata::GetUserID(ctx))
      .Target(target)
      .EventSuccess()
      .Post();
  return model::CheckIntegrationConfigResp{std::move(message), std::move(user)};
}

}  // namespace tavix::directory
