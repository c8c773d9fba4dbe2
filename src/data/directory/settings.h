// The directory's connection settings and the attribute mapping in use, as
// the local settings keep them ("ldap.config.base",
// "ldap.config.attr-mapping").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/apitypes/schema.h"
#include "data/directory/attribute_schema.h"
#include "data/directory/json_codec.h"

namespace tavix::model {

// The texts with later repeats removed (exact comparison, the first
// occurrence and the order kept; "" is a value too).
std::vector<std::string> UniqueInOrder(std::vector<std::string> list);

// RootDn followed by the extra base DNs, later repeats removed (exact
// comparison, the first occurrence and the order kept; "" is a value too).
std::vector<std::string> BaseDnList(const std::string& root_dn,
                                    const models::List<std::string>& extra);

// The directory kind: `ldap_impl` when set, else "ldap" for the type "LDAP"
// and "ad" for any other type.
std::string KindOrDefault(std::string_view ldap_impl, std::string_view type);

inline constexpr std::string_view kStatusActivated = "ACTIVATED";
inline constexpr std::string_view kStatusDeactivated = "DEACTIVATED";

// The connection settings. The bind password and the client secret are
// secrets: never logged, never copied into an answer.
struct LdapBaseConfig {
  std::string Host;
  int64_t Port = 0;
  std::string BindDn;
  std::string BindPassword;
  std::string RootDn;
  models::List<std::string> ExternalBaseDNs;
  std::string Version;
  int64_t Platform = 0;
  std::string Type;  // "AD" or "LDAP"
  std::string Identifier;
  std::string DeviceModel;
  std::string AgentName;
  std::string LdapImpl;  // the directory kind
  bool SSL = false;
  std::string AgentId;
  std::string AgentConfigID;
  int64_t CreatedAt = 0;       // Unix seconds of the set-up
  int64_t LastImportedAt = 0;  // filled on reading
  std::string Status;          // filled on reading
  std::string Domain;
  std::string ClientID;
  std::string ClientSecret;
  std::string KeyName;
  std::string CrtName;
  models::List<std::string> GoogleDomains;

  std::vector<std::string> GetAllBaseDn() const { return BaseDnList(RootDn, ExternalBaseDNs); }

  bool operator==(const LdapBaseConfig&) const = default;
  TAVIX_API_RECORD(LdapBaseConfig, TAVIX_FIELD(Host, "host"), TAVIX_FIELD(Port, "port"),
                   TAVIX_FIELD(BindDn, "bind_dn"), TAVIX_FIELD(BindPassword, "bind_password"),
                   TAVIX_FIELD(RootDn, "root_dn"), TAVIX_FIELD(ExternalBaseDNs, "extern_base_dns"),
                   TAVIX_FIELD(Version, "version"), TAVIX_FIELD(Platform, "platform"),
                   TAVIX_FIELD(Type, "type"), TAVIX_FIELD(Identifier, "identifier"),
                   TAVIX_FIELD(DeviceModel, "device_model"), TAVIX_FIELD(AgentName, "agent_name"),
                   TAVIX_FIELD(LdapImpl, "ldap_impl"), TAVIX_FIELD(SSL, "ssl"),
                   TAVIX_FIELD(AgentId, "agent_id"), TAVIX_FIELD(AgentConfigID, "agent_config_id"),
                   TAVIX_FIELD(CreatedAt, "added_at"),
                   TAVIX_FIELD(LastImportedAt, "last_imported_at"), TAVIX_FIELD(Status, "status"),
                   TAVIX_FIELD(Domain, "entra_domain"), TAVIX_FIELD(ClientID, "entra_client_id"),
                   TAVIX_FIELD(ClientSecret, "entra_client_secret"),
                   TAVIX_FIELD(KeyName, "key_name", models::kOmitEmpty),
                   TAVIX_FIELD(CrtName, "crt_name", models::kOmitEmpty),
                   TAVIX_FIELD(GoogleDomains, "google_domains"));
};

// How a disabled account is recognised.
enum class AttrValueOperation : uint32_t {
  kNone = 0,
  kEqual = 1,       // the two texts are equal
  kBitwiseAnd = 2,  // both read as unsigned decimals have a common bit
};
inline Status Write(models::JsonWriter& w, AttrValueOperation op) {
  return WriteUnsignedEnum(w, op);
}
inline Status Read(const models::Any& v, AttrValueOperation& op, const models::ReadContext&) {
  return ReadUnsignedEnum(v, op);
}

// The operation on exactly two texts (the configured value and an entry's
// value); false for any other count or operation.
bool Execute(AttrValueOperation op, const std::vector<std::string>& values);

struct UserDisableValue {
  std::string Valuer;
  AttrValueOperation Operation = AttrValueOperation::kNone;

  // The record's own JSON text, as stored in a database column.
  Result<std::string> Value() const;

  bool operator==(const UserDisableValue&) const = default;
  TAVIX_API_RECORD(UserDisableValue, TAVIX_FIELD(Valuer, "value"),
                   TAVIX_FIELD(Operation, "operation"));
};

// How users are tied to groups.
enum class UserGroupAssociationType : uint8_t {
  kNone = 0,
  kMember = 1,     // the group lists its members' DNs
  kMemberOf = 2,   // each user lists its groups in "memberOf"
  kMemberUid = 3,  // the group lists its members' user ids in "memberUid"
};
inline Status Write(models::JsonWriter& w, UserGroupAssociationType a) {
  return WriteUnsignedEnum(w, a);
}
inline Status Read(const models::Any& v, UserGroupAssociationType& a, const models::ReadContext&) {
  return ReadUnsignedEnum(v, a);
}

// "memberOf" gives kMemberOf, "memberUid" kMemberUid (exact, case-sensitive
// comparison), any other attribute kMember.
UserGroupAssociationType AssociationOfMemberAttr(std::string_view member_attr);

// The attribute mapping in use.
struct LdapIntegrationConfig {
  std::string UniqueIdentifierAttribute;
  UserDisableValue UserDisable;
  std::string MemberAttr;
  std::string UserObjectClass;
  std::string GroupObjectClass;
  std::string GroupSearchBaseDn;
  std::string UserSearchBaseDn;
  std::string GroupObjectFilter;
  std::string UserObjectFilter;
  UserGroupAssociationType UserGroupAssociation = UserGroupAssociationType::kNone;
  std::optional<ImportSchemeDefinition> AttributeSchema;
  models::List<std::string> OuClass;
  std::string LdapImpl;
  std::string TestEmail;
  models::List<std::string> ConnectOuIds;
  bool ConnectAllOus = false;
  models::List<std::string> ConnectGroupIds;
  models::List<std::string> ConnectUserIds;
  models::List<std::string> UserSearchBaseDNS;

  bool operator==(const LdapIntegrationConfig&) const = default;
  TAVIX_API_RECORD(LdapIntegrationConfig,
                   TAVIX_FIELD(UniqueIdentifierAttribute, "unique_identifier_attribute"),
                   TAVIX_FIELD(UserDisable, "user_disable"), TAVIX_FIELD(MemberAttr, "member_attr"),
                   TAVIX_FIELD(UserObjectClass, "user_object_class"),
                   TAVIX_FIELD(GroupObjectClass, "group_object_class"),
                   TAVIX_FIELD(GroupSearchBaseDn, "group_search_base_dn"),
                   TAVIX_FIELD(UserSearchBaseDn, "user_search_base_dn"),
                   TAVIX_FIELD(GroupObjectFilter, "group_object_filter"),
                   TAVIX_FIELD(UserObjectFilter, "user_object_filter"),
                   TAVIX_FIELD(UserGroupAssociation, "user_group_association"),
                   TAVIX_FIELD(AttributeSchema, "attribute_schema"),
                   TAVIX_FIELD(OuClass, "ou_class"), TAVIX_FIELD(LdapImpl, "ldap_impl"),
                   TAVIX_FIELD(TestEmail, "test_email"),
                   TAVIX_FIELD(ConnectOuIds, "connect_ou_ids"),
                   TAVIX_FIELD(ConnectAllOus, "connect_all_ous"),
                   TAVIX_FIELD(ConnectGroupIds, "connect_group_ids"),
                   TAVIX_FIELD(ConnectUserIds, "connect_user_ids"),
                   TAVIX_FIELD(UserSearchBaseDNS, "user_search_base_dns"));
};

}  // namespace tavix::model
