// The keys of the local settings, each of a kind that fixes its encoding.
#pragma once

#include <string_view>

namespace tavix::cfgs {

template <typename Tag>
struct ConfigKey {
  std::string_view key;
  constexpr std::string_view Text() const { return key; }
};
struct BoolTag;
struct IntTag;
struct Int64Tag;
struct JsonTag;
struct StringTag;
using BoolConfigKey = ConfigKey<BoolTag>;
using IntConfigKey = ConfigKey<IntTag>;
using Int64ConfigKey = ConfigKey<Int64Tag>;
using JsonConfigKey = ConfigKey<JsonTag>;
using StringConfigKey = ConfigKey<StringTag>;

inline constexpr BoolConfigKey kVqsEnable{"vqs.enable"};
inline constexpr BoolConfigKey kLdapIsRegistered{"ldap.status.is_registered"};
inline constexpr BoolConfigKey kLdapIsActivated{"ldap.status.is_activated"};
inline constexpr BoolConfigKey kLdapIsConfigured{"ldap.status.is_configured"};
inline constexpr JsonConfigKey kLdapConfigBase{"ldap.config.base"};
inline constexpr JsonConfigKey kLdapConfigAttrMapping{"ldap.config.attr-mapping"};
inline constexpr JsonConfigKey kLdapConfigImport{"ldap.config.import"};
// The user identifier field (attribute and type) that the staged users' ids
// came from before the identifier attribute last changed; none when it did
// not change since the staged ids were all read by the one in use.
inline constexpr JsonConfigKey kLdapPreviousUserId{"ldap.config.previous-user-id"};
inline constexpr JsonConfigKey kLdapCert{"ldap.cert"};
inline constexpr Int64ConfigKey kLdapLastImportedAt{"ldap.last_imported_at"};
inline constexpr StringConfigKey kLdapLastImportFailMsg{"ldap.last_import_fail_msg"};
inline constexpr StringConfigKey kLdapLastImportFailErrCode{"ldap.last_import_fail_err_code"};
inline constexpr Int64ConfigKey kLdapSafeguardStatus{"ldap.safeguard.status"};
inline constexpr StringConfigKey kLdapSafeguardThreshold{"ldap.safeguard.threshold"};
inline constexpr JsonConfigKey kCloudDirectoryConfigBase{"cloud-directory.config.base"};
inline constexpr Int64ConfigKey kCloudDirectoryLastImportedAt{"cloud-directory.last_imported_at"};
inline constexpr BoolConfigKey kIdpInited{"idp.inited"};
inline constexpr JsonConfigKey kIdpPmInfo{"idp.pm_info"};
inline constexpr Int64ConfigKey kIdpScimLastUsedAt{"idp.scim.last_used_at"};
// The SCIM group changes that may have written the platform's membership
// and not yet the store's: by group id, the members they touch.
inline constexpr JsonConfigKey kIdpScimGroupChanges{"idp.scim.group_changes"};
inline constexpr BoolConfigKey kSyncDone{"sync.done"};
inline constexpr IntConfigKey kSyncUserCount{"sync.user.count"};
inline constexpr IntConfigKey kSyncGroupCount{"sync.group.count"};
inline constexpr BoolConfigKey kSsoTestSuccess{"sso.test_success"};
inline constexpr JsonConfigKey kWevloUpdateTypes{"wevlo.update.types"};

}  // namespace tavix::cfgs
