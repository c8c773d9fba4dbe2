#include "directory/directory_service.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "directory/codes.h"
#include "directory/kind_defaults.h"
#include "directory/settings_cache.h"
#include "frame/cfgs/config_keys.h"
#include "lib/errors/errs.h"

namespace tavix::directory {
namespace {

constexpr std::string_view kTitleUserEmail = "ldap.user.email";

Error DbError(const Error& cause) { return errs::NewError(kCodeDB, cause); }

// Completes a stored mapping with the kind's defaults: user attributes the
// stored schema lacks are added (never changing one it has), and the required
// titles become the stored ones without "ldap.user.email", then the defaults'
// ones not yet listed.
void CompleteMapping(model::ImportSchemeDefinition& stored,
                     const model::ImportSchemeDefinition& defaults) {
  if (const auto* user = defaults.Find(model::kObjectTypeUser)) {
    auto& attrs = stored.AttributeSchema[std::string(model::kObjectTypeUser)].Attributes;
    for (const auto& [key, attr] : user->Attributes) attrs.try_emplace(key, attr);
  }
  const auto& old = stored.Metadata.RequiredField;
  const auto& wanted = defaults.Metadata.RequiredField;
  if (!old && !wanted) return;
  std::vector<std::string> required;
  if (old) {
    for (const auto& t : *old) {
      if (t != kTitleUserEmail) required.push_back(t);
    }
  }
  if (wanted) {
    for (const auto& t : *wanted) {
      if (std::find(required.begin(), required.end(), t) == required.end()) required.push_back(t);
    }
  }
  stored.Metadata.RequiredField = std::move(required);
}

class directoryService : public DirectoryService {
 public:
  directoryService(std::shared_ptr<cfgs::LocalConfigs> configs, log::LoggerPtr l,
                   std::shared_ptr<Dialer> ldap_dialer, DirectoryServiceOptions options)
      : configs_(std::move(configs)),
        l_(std::move(l)),
        ldapDialer_(std::move(ldap_dialer)),
        options_(std::move(options)) {}

  ~directoryService() override { closeConns(); }

  Result<model::LdapBaseConfig> GetLdapBaseConfig(const Context&) override {
    auto cached = cachedConfigBase_.Get();
    std::shared_ptr<const model::LdapBaseConfig> base = cached.record;
    if (!base) {
      auto text = configs_->GetJsonText(cfgs::kLdapConfigBase);
      if (!text) return Fail(DbError(text.error()));
      if (!*text) return Fail(NotRegistered());
      auto decoded = models::DecodeJSON<model::LdapBaseConfig>(**text);
      if (!decoded) return Fail(NotRegistered());
      base = cachedConfigBase_.SetIfUnchanged(std::move(*decoded), cached.generation);
    }
    model::LdapBaseConfig out = *base;
    auto last = configs_->GetDefInt64(cfgs::kLdapLastImportedAt, 0);
    if (!last) return Fail(DbError(last.error()));
    out.LastImportedAt = *last;
    auto activated = IsActivated();
    if (!activated) return Fail(activated.error());
    out.Status = std::string(*activated ? model::kStatusActivated : model::kStatusDeactivated);
    return out;
  }

  Result<model::LdapIntegrationConfig> GetAttrMappingConfig(
      const model::LdapBaseConfig& base) override {
    auto cached = cacheConfigAttrMapping_.Get();
    if (cached.record) return *cached.record;

    auto defaults = getDefaultAttrMapping(base);
    auto text = configs_->GetJsonText(cfgs::kLdapConfigAttrMapping);
    if (!text) return Fail(DbError(text.error()));
    std::optional<model::LdapIntegrationConfig> stored;
    if (*text) {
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
      chosen = std::move(*stored);
    }
    return *cacheConfigAttrMapping_.SetIfUnchanged(std::move(chosen), cached.generation);
  }

  Result<model::LdapIntegrationConfig> GetLdapIntegrationConfig(const Context& ctx) override {
    auto base = GetLdapBaseConfig(ctx);
    if (!base) return Fail(base.error());
    return GetAttrMappingConfig(*base);
  }

  Result<model::LdapDeployConfig> GetDeployConfig(const Context& ctx) override {
    auto base = GetLdapBaseConfig(ctx);
    if (!base) return Fail(base.error());
    auto mapping = GetAttrMappingConfig(*base);
    if (!mapping) return Fail(mapping.error());
    l_->Debugf("GetDeployConfig: {}, {}", base->RootDn, mapping->GroupSearchBaseDn);
    return model::NewLdapDeployConfig(*base, *mapping);
  }

  Result<bool> IsRegistered() override { return flag(cfgs::kLdapIsRegistered); }
  Result<bool> IsActivated() override { return flag(cfgs::kLdapIsActivated); }
  Result<bool> IsConfigured() override { return flag(cfgs::kLdapIsConfigured); }

  Status CheckActivated() override {
    auto activated = IsActivated();
    if (!activated) return Fail(activated.error());
    if (!*activated)
      return Fail(errs::NewErrorByMsg(kCodeLdapDeactivated, "directory not activated"));
    return Ok();
  }

  bool IsInstalled() override { return true; }

  void SetCachedConfigBase(model::LdapBaseConfig base) override {
    cachedConfigBase_.Set(std::move(base));
  }
  void ClearCachedConfigBase() override { cachedConfigBase_.Clear(); }
  void SetCachedAttrMapping(model::LdapIntegrationConfig mapping) override {
    cacheConfigAttrMapping_.Set(std::move(mapping));
  }
  void ClearCachedAttrMapping() override { cacheConfigAttrMapping_.Clear(); }

  Result<BindLDAPConnPtr> GetOrCreateAuthConn(const Context& ctx) override {
    return getOrCreateAuthConn(ctx);
  }

  Result<BindLDAPConnPtr> getOrCreateAuthConn(const Context& ctx) {
    if (auto held = liveConn(authConn_, "ping auth conn failed {}, recreate it")) return held;
    auto base = GetLdapBaseConfig(ctx);
    if (!base) {
      l_->Warnf("get config failed {}", base.error().Text());
      return Fail(base.error());
    }
    if (base->SSL && !ldapDialer_->ValidateCert()) loadClientCert();
    auto conn = ldapDialer_->DialBind(base->Host, static_cast<int>(base->Port), base->SSL,
                                      base->BindDn, base->BindPassword);
    if (!conn) {
      l_->Warnf("dial bind failed {}", Scrub(conn.error().Text(), base->BindPassword));
      return Fail(conn.error());
    }
    return keepFirst(authConn_, std::move(*conn));
  }

  Result<LDAPConnPtr> getOrCreateUnAuthConn(const Context& ctx) override {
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

  void closeConns() override {
    BindLDAPConnPtr auth;
    LDAPConnPtr unauth;
    {
      std::lock_guard lock(connsMu_);
      auth = std::exchange(authConn_, nullptr);
      unauth = std::exchange(unAuthConn_, nullptr);
    }
    if (auth) (void)auth->Close();
    if (unauth) (void)unauth->Close();
  }

 private:
  // A secret never reaches a log line, also inside a wrapped error's text.
  static std::string Scrub(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (size_t pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + 6)) {
      text.replace(pos, secret.size(), "******");
    }
    return text;
  }

  // The held connection when it answers its ping; a dead one is closed and
  // the slot emptied.
  template <typename Ptr>
  Ptr liveConn(Ptr& slot, log::LocFormat<std::string> warning) {
    Ptr dead;
    {
      std::lock_guard lock(connsMu_);
      if (!slot) return nullptr;
      auto ping = slot->Ping();
      if (ping) return slot;
      l_->Warnf(warning, ping.error().Text());
      dead = std::exchange(slot, nullptr);
    }
    (void)dead->Close();
    return nullptr;
  }

  // Stores a fresh connection unless another caller filled the slot first;
  // then the fresh one is closed and the stored one answered.
  template <typename Ptr>
  Ptr keepFirst(Ptr& slot, Ptr fresh) {
    Ptr stored;
    {
      std::lock_guard lock(connsMu_);
      if (!slot) {
        slot = fresh;
        return fresh;
      }
      stored = slot;
    }
    (void)fresh->Close();
    return stored;
  }

  void loadClientCert() {
    auto text = configs_->GetJsonText(cfgs::kLdapCert);
    if (text && *text) {
      if (auto cert = models::DecodeJSON<model::ClientCert>(**text); cert && cert->IsValid()) {
        ldapDialer_->SetClientCert(std::move(*cert));
        return;
      }
    }
    l_->Warnf("client cert not found");
  }

  static Error NotRegistered() { return errs::NewErrorByMsg(kCodeNotRegistered, "not registered"); }

  Result<bool> flag(cfgs::BoolConfigKey key) {
    auto v = configs_->GetDefBool(key, false);
    if (!v) return Fail(DbError(v.error()));
    return *v;
  }

  model::LdapIntegrationConfig getDefaultAttrMapping(const model::LdapBaseConfig& base) {
    return DefaultAttrMapping(base, options_.static_path, *l_);
  }

  // A failed write is reported and otherwise ignored: the mapping chosen is
  // still the one in use.
  void storeMapping(const model::LdapIntegrationConfig& mapping) {
    auto json = models::EncodeJSON(mapping);
    Status s = json ? configs_->SetJsonText(cfgs::kLdapConfigAttrMapping, *json)
                    : Status(Fail(json.error()));
    if (!s) l_->Warnf("store attribute mapping failed: {}", s.error().Text());
  }

  std::shared_ptr<cfgs::LocalConfigs> configs_;
  log::LoggerPtr l_;
  std::shared_ptr<Dialer> ldapDialer_;
  DirectoryServiceOptions options_;
  std::mutex connsMu_;
  LDAPConnPtr unAuthConn_;    // guarded by connsMu_
  BindLDAPConnPtr authConn_;  // guarded by connsMu_
  CachedRecord<model::LdapBaseConfig> cachedConfigBase_;
  CachedRecord<model::LdapIntegrationConfig> cacheConfigAttrMapping_;
};

}  // namespace

DirectoryServiceOptions DirectoryServiceOptionsFromProps(const props::AppProps& props) {
  return {props.GetString("path.static")};
}

std::unique_ptr<DirectoryService> NewDirectoryService(std::shared_ptr<cfgs::LocalConfigs> configs,
                                                      log::LoggerPtr logger,
                                                      std::shared_ptr<Dialer> ldap_dialer,
                                                      DirectoryServiceOptions options) {
  return std::make_unique<directoryService>(std::move(configs), std::move(logger),
                                            std::move(ldap_dialer), std::move(options));
}

}  // namespace tavix::directory
