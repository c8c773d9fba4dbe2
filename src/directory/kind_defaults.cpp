/*
 * Builds a starting attribute mapping from connection settings, a schema file and a built-in
 * table. The settings give the kind and the search bases, the file named after the kind gives the
 * attribute schema, and the table entry is laid over the result last. A missing file or table
 * entry just leaves its part at the earlier value, so a mapping always comes out. The table is the
 * only shared state and is read-only once built.
 */
#include "directory/kind_defaults.h"

#include <array>
#include <filesystem>
#include <map>

#include "data/define/enums.h"
#include "lib/utils/file.h"

namespace tavix::directory {
namespace {

constexpr size_t kMaxSchemaFileBytes = 1 << 20;

// Fills only these seven fields and leaves the rest at their defaults. The classes come user first
// but the filters group first, and since all are strings, a swapped pair would still compile.
model::LdapIntegrationConfig Defaults(std::string user_class, std::string group_class,
                                      std::string group_filter, std::string user_filter,
                                      std::string member_attr, std::vector<std::string> ou_class,
                                      model::UserDisableValue disable) {
  model::LdapIntegrationConfig c;
  c.UserObjectClass = std::move(user_class);
  c.GroupObjectClass = std::move(group_class);
  c.GroupObjectFilter = std::move(group_filter);
  c.UserObjectFilter = std::move(user_filter);
  c.MemberAttr = std::move(member_attr);
  c.OuClass = std::move(ou_class);
  c.UserDisable = std::move(disable);
  return c;
}

// Built on the first call; the language makes that initialisation run once even with several
// threads. The map is never freed, so the pointers FindKindDefaults hands out stay valid until the
// process ends.
const std::map<std::string, model::LdapIntegrationConfig, std::less<>>& Table() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, model::LdapIntegrationConfig, std::less<>>;
    auto ldap_like = Defaults("inetOrgPerson", "groupOfNames", "objectClass=groupOfNames",
                              "objectClass=inetOrgPerson", "member", {"organizationalUnit"}, {});
    (*t)[std::string(define::kLdapImplLdap)] = ldap_like;
    (*t)[std::string(define::kLdapImplJumpCloud)] = ldap_like;
    (*t)[std::string(define::kLdapImplGoogleLdap)] = ldap_like;
    (*t)[std::string(define::kLdapImplOktaLdap)] =
        Defaults("inetOrgPerson", "groupofUniqueNames", "objectClass=groupofUniqueNames",
                 "objectClass=inetOrgPerson", "uniqueMember", {"organizationalUnit"}, {});
    (*t)[std::string(define::kLdapImplAd)] = Defaults(
        "organizationalPerson", "group", "(&(objectClass=group)(!(groupType=-2147483643)))",
        "objectClass=organizationalPerson", "member", {"organizationalUnit", "container"},
        {"2", model::AttrValueOperation::kBitwiseAnd});
    return t;
  }();
  return *table;
}

// The file's bytes, or nothing when it is missing, unreadable or too large.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& path) {
  auto bytes =
      utils::ReadWholeFile(path.string(), {.max_bytes = kMaxSchemaFileBytes, .regular_only = true});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

const model::LdapIntegrationConfig* FindKindDefaults(std::string_view kind) {
  const auto& t = Table();
  auto it = t.find(kind);
  return it == t.end() ? nullptr : &it->second;
}

// This list is kept apart from the table: Entra ID has a schema file here but no entry there. A
// new kind may need adding in both places.
std::optional<std::string> SchemaFileOf(std::string_view kind) {
  static constexpr std::array<std::string_view, 6> kKinds = {
      define::kLdapImplLdap, define::kLdapImplJumpCloud, define::kLdapImplGoogleLdap,
      define::kLdapImplAd,   define::kLdapImplOktaLdap,  define::kLdapImplEntraID};
  for (auto k : kKinds) {
    if (k == kind) return "configs/" + std::string(k) + ".yaml";
  }
  return std::nullopt;
}

model::LdapIntegrationConfig DefaultAttrMapping(const model::LdapBaseConfig& base,
                                                const std::string& static_path,
                                                log::Logger& logger) {
  const std::string kind = model::KindOrDefault(base.LdapImpl, base.Type);
  model::LdapIntegrationConfig m;
  // Holds only for kinds without a table entry; the defaults below replace it, for Okta with
  // "uniqueMember".
  m.MemberAttr = "member";
  m.UserGroupAssociation = model::UserGroupAssociationType::kMember;
  m.LdapImpl = kind;
  m.GroupSearchBaseDn = base.RootDn;
  m.UserSearchBaseDn = base.RootDn;
  m.UserSearchBaseDNS = base.GetAllBaseDn();

  // Each step that fails skips the rest and leaves the attribute schema as constructed, without a
  // log line.
  if (auto file = SchemaFileOf(kind)) {
    if (auto bytes = ReadSmallFile(std::filesystem::path(static_path) / *file)) {
      if (auto schema = model::LoadImportSchemeSchemaYAML(*bytes)) m.AttributeSchema = *schema;
    }
  }

  const auto* defaults = FindKindDefaults(kind);
  // Guards the JSON encoding, which would otherwise be done on each call just for a debug message.
  // A kind without defaults is logged as an empty mapping.
  if (logger.Enabled(log::Level::kDebug)) {
    auto json =
        models::EncodeJSON(defaults != nullptr ? *defaults : model::LdapIntegrationConfig{});
    logger.Debugf("getDefaultAttrMapping, exist {}, defaultAttr {}", defaults != nullptr,
                  json.value_or(""));
  }
  // Copied field by field because assigning the whole entry would wipe the kind, search bases,
  // association and schema set above. A field newly filled in Defaults must be added here too, or
  // it never reaches the mapping.
  if (defaults != nullptr) {
    m.UserObjectClass = defaults->UserObjectClass;
    m.UserObjectFilter = defaults->UserObjectFilter;
    m.GroupObjectClass = defaults->GroupObjectClass;
    m.GroupObjectFilter = defaults->GroupObjectFilter;
    m.UserDisable = defaults->UserDisable;
    m.OuClass = defaults->OuClass;
    m.MemberAttr = defaults->MemberAttr;
  }
  return m;
}

}  // namespace tavix::directory
