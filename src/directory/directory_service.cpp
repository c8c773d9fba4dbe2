#include "directory/directory_service.h"

#include <algorithm>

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
                   DirectoryServiceOptions options)
      : configs_(std::move(configs)), l_(std::move(l)), options_(std::move(options)) {}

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

 private:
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
  DirectoryServiceOptions options_;
  CachedRecord<model::LdapBaseConfig> cachedConfigBase_;
  CachedRecord<model::LdapIntegrationConfig> cacheConfigAttrMapping_;
};

}  // namespace

DirectoryServiceOptions DirectoryServiceOptionsFromProps(const props::AppProps& props) {
  return {props.GetString("path.static")};
}

std::unique_ptr<DirectoryService> NewDirectoryService(std::shared_ptr<cfgs::LocalConfigs> configs,
                                                      log::LoggerPtr logger,
                                                      DirectoryServiceOptions options) {
  return std::make_unique<directoryService>(std::move(configs), std::move(logger),
                                            std::move(options));
}

}  // namespace tavix::directory
