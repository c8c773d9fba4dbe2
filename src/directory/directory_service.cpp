/*
 * Reads one directory's connection settings and attribute mapping from the local settings, keeps
 * decoded copies in two in-memory caches, and lends out two long-lived LDAP connections, one bound
 * and one not. The deploy parameters and the connection dials start from the connection settings,
 * so an unregistered directory stops them early. A connection request first pings the held
 * connection, dials with the lock released when there is none alive, then offers the new one to
 * the slot. The connection mutex guards both slots. State flags bypass the caches and are read
 * from the local settings at each call.
 */
#include "directory/directory_service.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "directory/codes.h"
#include "directory/directory_service_impl.h"
#include "directory/kind_defaults.h"
#include "directory/settings_cache.h"
#include "frame/cfgs/config_keys.h"
#include "lib/errors/errs.h"

namespace tavix::directory {
namespace {

constexpr std::string_view kTitleUserEmail = "ldap.user.email";

Error DbError(const Error& cause) { return errs::NewError(kCodeDB, cause); }

Error NotRegistered() { return errs::NewErrorByMsg(kCodeNotRegistered, "not registered"); }

// Completes a stored mapping with the kind's defaults: user attributes the
// stored schema lacks are added (never changing one it has), and the required
// titles become the stored ones without "ldap.user.email", then the defaults'
// ones not yet listed.
void CompleteMapping(model::ImportSchemeDefinition& stored,
                     const model::ImportSchemeDefinition& defaults) {
  // The index operator creates the user schema when the stored mapping has none, so the defaults
  // then fill it entirely.
  if (const auto* user = defaults.Find(model::kObjectTypeUser)) {
    auto& attrs = stored.AttributeSchema[std::string(model::kObjectTypeUser)].Attributes;
    for (const auto& [key, attr] : user->Attributes) attrs.try_emplace(key, attr);
  }
  const auto& old = stored.Metadata.RequiredField;
  const auto& wanted = defaults.Metadata.RequiredField;
  // With neither list present the field stays unset; if either exists it becomes set, possibly to
  // an empty list.
  if (!old && !wanted) return;
  std::vector<std::string> required;
  if (old) {
    for (const auto& t : *old) {
      if (t != kTitleUserEmail) required.push_back(t);
    }
  }
  // Stored titles keep their order and come first: stored {"ldap.user.email", "a"} with defaults
  // {"a", "b"} gives {"a", "b"}. The email title dropped above returns if the defaults list it.
  if (wanted) {
    for (const auto& t : *wanted) {
      if (std::find(required.begin(), required.end(), t) == required.end()) required.push_back(t);
    }
  }
  stored.Metadata.RequiredField = std::move(required);
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list. The checker reads
// options.entra, so it must stay declared before options_, whose initialiser moves the options
// away.
directoryService::directoryService(DirectoryServiceDeps deps, DirectoryServiceOptions options)
    : configs_(std::move(deps.configs)),
      l_(std::move(deps.logger)),
      envManager_(std::move(deps.env_manager)),
      ldapDialer_(std::move(deps.ldap_dialer)),
      eventBus_(std::move(deps.event_bus)),
      entryService_(std::move(deps.entry_service)),
      importRuleDao_(std::move(deps.import_rule_dao)),
      adOuDao_(std::move(deps.ad_ou_dao)),
      entraConfigChecker_(deps.entra_config_checker ? std::move(deps.entra_config_checker)
                                                    : GetEntraConfigChecker(options.entra)),
      systemLog_(std::move(deps.system_log)),
      strategyManager_(std::move(deps.strategy_manager)),
      entraService_(std::move(deps.entra_service)),
      options_(std::move(options)) {
  options_.clock = clock::OrSystem(std::move(options_.clock));
  if (eventBus_) {
    // The handler holds what it uses, never the service: a delivery may
    // still be running while the service goes.
    setupedSubscription_ = eventBus_->SubscribeAsync(
        kTopicDirectorySetuped,
        [manager = strategyManager_](const std::any&) { (void)handleDirectorySetuped(*manager); });
  }
}

directoryService::~directoryService() {
  // The same topic and subscription must be given as at the start; without a bus nothing was
  // subscribed.
  if (eventBus_) eventBus_->Unsubscribe(kTopicDirectorySetuped, setupedSubscription_);
  closeConns();
}

Result<model::LdapBaseConfig> directoryService::GetLdapBaseConfig(const Context&) {
  // The generation read here goes back with the decoded record, so the cache can tell whether it
  // changed while the settings were being read.
  auto cached = cachedConfigBase_.Get();
  std::shared_ptr<const model::LdapBaseConfig> base = cached.record;
  if (!base) {
    auto text = configs_->GetJsonText(cfgs::kLdapConfigBase);
    if (!text) return Fail(DbError(text.error()));
    if (!*text) return Fail(NotRegistered());
    auto decoded = models::DecodeJSON<model::LdapBaseConfig>(**text);
    // Text that does not decode is answered like missing text, as not registered, and nothing is
    // cached.
    if (!decoded) return Fail(NotRegistered());
    base = cachedConfigBase_.SetIfUnchanged(std::move(*decoded), cached.generation);
  }
  // Work on a copy: the cached record is shared and const, and the import time and status are read
  // afresh below, so a changed flag shows without clearing the cache.
  model::LdapBaseConfig out = *base;
  auto last = configs_->GetDefInt64(cfgs::kLdapLastImportedAt, 0);
  if (!last) return Fail(DbError(last.error()));
  out.LastImportedAt = *last;
  auto activated = IsActivated();
  if (!activated) return Fail(activated.error());
  out.Status = std::string(*activated ? model::kStatusActivated : model::kStatusDeactivated);
  return out;
}

Result<model::LdapIntegrationConfig> directoryService::GetAttrMappingConfig(
    const model::LdapBaseConfig& base) {
  auto cached = cacheConfigAttrMapping_.Get();
  // On a hit `base` is not looked at, since it only shapes the defaults.
  if (cached.record) return *cached.record;

  auto defaults = getDefaultAttrMapping(base);
  auto text = configs_->GetJsonText(cfgs::kLdapConfigAttrMapping);
  if (!text) return Fail(DbError(text.error()));
  std::optional<model::LdapIntegrationConfig> stored;
  if (*text) {
    // A decoding failure leaves `stored` empty, so unreadable text takes the same path as none and
    // the defaults are stored in its place.
    if (auto decoded = models::DecodeJSON<model::LdapIntegrationConfig>(**text)) {
      stored = std::move(*decoded);
    }
  }
  model::LdapIntegrationConfig chosen;
  if (!stored) {
    chosen = std::move(defaults);
    storeMapping(chosen);
  } else if (stored->AttributeSchema && defaults.AttributeSchema) {
    CompleteMapping(*stored->AttributeSchema, *defaults.AttributeSchema);
    chosen = std::move(*stored);
    storeMapping(chosen);
  } else {
    // One side has no attribute schema, so there is nothing to complete: the stored mapping is
    // used as it is and not written back.
    chosen = std::move(*stored);
  }
  return *cacheConfigAttrMapping_.SetIfUnchanged(std::move(chosen), cached.generation);
}

Result<model::LdapIntegrationConfig> directoryService::GetLdapIntegrationConfig(
    const Context& ctx) {
  auto base = GetLdapBaseConfig(ctx);
  if (!base) return Fail(base.error());
  return GetAttrMappingConfig(*base);
}

Result<model::LdapDeployConfig> directoryService::GetDeployConfig(const Context& ctx) {
  auto base = GetLdapBaseConfig(ctx);
  if (!base) return Fail(base.error());
  auto mapping = GetAttrMappingConfig(*base);
  if (!mapping) return Fail(mapping.error());
  l_->Debugf("GetDeployConfig: {}, {}", base->RootDn, mapping->GroupSearchBaseDn);
  return model::NewLdapDeployConfig(*base, *mapping);
}

Result<bool> directoryService::IsRegistered() { return flag(cfgs::kLdapIsRegistered); }
Result<bool> directoryService::IsActivated() { return flag(cfgs::kLdapIsActivated); }
Result<bool> directoryService::IsConfigured() { return flag(cfgs::kLdapIsConfigured); }

void directoryService::SetCachedConfigBase(model::LdapBaseConfig base) {
  cachedConfigBase_.Set(std::move(base));
}
void directoryService::ClearCachedConfigBase() { cachedConfigBase_.Clear(); }
void directoryService::SetCachedAttrMapping(model::LdapIntegrationConfig mapping) {
  cacheConfigAttrMapping_.Set(std::move(mapping));
}
void directoryService::ClearCachedAttrMapping() { cacheConfigAttrMapping_.Clear(); }

Status directoryService::CheckActivated() {
  auto activated = IsActivated();
  if (!activated) return Fail(activated.error());
  if (!*activated)
    return Fail(errs::NewErrorByMsg(kCodeLdapDeactivated, "directory not activated"));
  return Ok();
}

Result<BindLDAPConnPtr> directoryService::GetOrCreateAuthConn(const Context& ctx) {
  return getOrCreateAuthConn(ctx);
}

Result<BindLDAPConnPtr> directoryService::getOrCreateAuthConn(const Context& ctx) {
  // The settings are read only when no live connection is held, so a held one keeps those it was
  // dialled with until its ping fails or closeConns empties the slot.
  if (auto held = liveConn(authConn_, "ping auth conn failed {}, recreate it")) return held;
  auto conn = dialAuthConn(ctx);
  if (!conn) return Fail(conn.error());
  return keepFirst(authConn_, std::move(*conn));
}

Result<BindLDAPConnPtr> directoryService::dialAuthConn(const Context& ctx) {
  auto base = GetLdapBaseConfig(ctx);
  if (!base) {
    l_->Warnf("get config failed {}", base.error().Text());
    return Fail(base.error());
  }
  // Loading the certificate may fail with just a warning; the dial is tried all the same.
  if (base->SSL && !ldapDialer_->ValidateCert()) loadClientCert();
  auto conn = ldapDialer_->DialBind(base->Host, static_cast<int>(base->Port), base->SSL,
                                    base->BindDn, base->BindPassword);
  if (!conn) {
    // The dialer's message might quote the bind password, so it is masked before it is logged.
    l_->Warnf("dial bind failed {}", Scrub(conn.error().Text(), base->BindPassword));
    return Fail(conn.error());
  }
  return conn;
}

Result<LDAPConnPtr> directoryService::getOrCreateUnAuthConn(const Context& ctx) {
  if (auto held = liveConn(unAuthConn_, "ping unauth conn failed {}, recreate it")) return held;
  auto base = GetLdapBaseConfig(ctx);
  if (!base) {
    l_->Warnf("get config failed {}", base.error().Text());
    return Fail(base.error());
  }
  auto conn = ldapDialer_->Dial(base->Host, static_cast<int>(base->Port), base->SSL);
  if (!conn) {
    l_->Warnf("dial failed {}", Scrub(conn.error().Text(), base->BindPassword));
    return Fail(conn.error());
  }
  return keepFirst(unAuthConn_, std::move(*conn));
}

void directoryService::closeConns() {
  BindLDAPConnPtr auth;
  LDAPConnPtr unauth;
  {
    // Both slots are emptied under the lock and closed after it, so closing does not hold up other
    // callers. Whoever still holds one of these connections finds it closed.
    std::lock_guard lock(connsMu_);
    auth = std::exchange(authConn_, nullptr);
    unauth = std::exchange(unAuthConn_, nullptr);
  }
  if (auth) (void)auth->Close();
  if (unauth) (void)unauth->Close();
}

std::string directoryService::Scrub(std::string text, std::string_view secret) {
  // An empty secret would match at every position and the loop would insert asterisks without end.
  if (secret.empty()) return text;
  // The search resumes after the six asterisks, or a secret of "*" would match its own mask
  // forever. For "bind abc failed" and "abc", the match is at 5 and the next search starts at 11.
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 6)) {
    text.replace(pos, secret.size(), "******");
  }
  return text;
}

template <typename Ptr>
Ptr directoryService::liveConn(Ptr& slot, log::LocFormat<std::string> warning) {
  Ptr dead;
  {
    std::lock_guard lock(connsMu_);
    if (!slot) return nullptr;
    // The ping runs under the lock, so the slot cannot change between the check and its emptying;
    // a slow answer delays other users of either slot. Null tells the caller to dial.
    auto ping = slot->Ping();
    if (ping) return slot;
    l_->Warnf(warning, ping.error().Text());
    dead = std::exchange(slot, nullptr);
  }
  (void)dead->Close();
  return nullptr;
}

template <typename Ptr>
Ptr directoryService::keepFirst(Ptr& slot, Ptr fresh) {
  Ptr stored;
  {
    std::lock_guard lock(connsMu_);
    // Look again, because the lock was free during the dial and another caller may have filled the
    // slot.
    if (!slot) {
      slot = fresh;
      return fresh;
    }
    // Copied under the lock, as the slot may be emptied once it is released.
    stored = slot;
  }
  (void)fresh->Close();
  return stored;
}

void directoryService::loadClientCert() {
  auto text = configs_->GetJsonText(cfgs::kLdapCert);
  if (text && *text) {
    // An unreadable, absent, undecodable or invalid certificate ends in the same warning, and the
    // dialer is left as it was.
    if (auto cert = models::DecodeJSON<model::ClientCert>(**text); cert && cert->IsValid()) {
      ldapDialer_->SetClientCert(std::move(*cert));
      return;
    }
  }
  l_->Warnf("client cert not found");
}

Result<bool> directoryService::flag(cfgs::BoolConfigKey key) {
  auto v = configs_->GetDefBool(key, false);
  // A failed read is an error and not false, so callers can tell "off" from "unknown".
  if (!v) return Fail(DbError(v.error()));
  return *v;
}

model::LdapIntegrationConfig directoryService::getDefaultAttrMapping(
    const model::LdapBaseConfig& base) {
  return DefaultAttrMapping(base, options_.static_path, *l_);
}

void directoryService::storeMapping(const model::LdapIntegrationConfig& mapping) {
  auto json = models::EncodeJSON(mapping);
  // Encoding and writing failures are only logged: the caller still caches and returns the
  // mapping, and storing is tried again at the next read that misses the cache.
  Status s = json ? configs_->SetJsonText(cfgs::kLdapConfigAttrMapping, *json)
                  : Status(Fail(json.error()));
  if (!s) l_->Warnf("store attribute mapping failed: {}", s.error().Text());
}

DirectoryServiceOptions DirectoryServiceOptionsFromProps(const props::AppProps& props) {
  // Fills the first member by position, so static_path must stay first; the others keep their
  // defaults, and the service's constructor supplies the clock.
  return {props.GetString("path.static")};
}

DialerOptions DialerOptionsFromProps(const props::AppProps& props) {
  DialerOptions o;
  // Without the property the dialer's own default limit stands.
  if (props.IsSet("ldap.response_timeout")) {
    o.response_timeout = std::chrono::seconds(props.GetInt("ldap.response_timeout"));
  }
  return o;
}

std::unique_ptr<DirectoryService> NewDirectoryService(DirectoryServiceDeps deps,
                                                      DirectoryServiceOptions options) {
  return std::make_unique<directoryService>(std::move(deps), std::move(options));
}

}  // namespace tavix::directory
