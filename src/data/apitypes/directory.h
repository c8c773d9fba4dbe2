// API records of the directory operations: connection settings, attribute
// mapping and schema, import rules and scope, organisational units, the
// administrator's searches, delegated log-in and the cloud directory.
#pragma once

#include <cstdint>
#include <string>

#include "data/apitypes/schema.h"

namespace tavix::models {

// The directory kinds the API accepts; "okta-ldap" is not one of them.
TAVIX_API_STRING_ENUM(LdapImplStringType, "google-ldap", "jumpcloud", "ldap", "entra-id", "ad");
// "AD" for Active Directory, "LDAP" for every other server.
TAVIX_API_STRING_ENUM(LdapStringType, "AD", "LDAP");

// The connection settings of the directory.
struct LdapBaseConfig {
  std::string AgentID;  // registration id on the user platform
  std::string BindDn;
  std::string ClientID;  // Entra ID application id
  std::string CrtName;   // client certificate file name; omitted when empty
  std::string Domain;    // Entra ID tenant domain
  std::string Host;
  std::string KeyName;  // client key file name; omitted when empty
  LdapImplStringType LdapImpl;
  int32_t Port = 0;
  std::string RootDn;
  bool Ssl = false;
  LdapStringType Type;

  bool operator==(const LdapBaseConfig&) const = default;

  TAVIX_API_RECORD(LdapBaseConfig, TAVIX_FIELD(AgentID, "agent_id"), TAVIX_FIELD(BindDn, "bind_dn"),
                   TAVIX_FIELD(ClientID, "client_id"), TAVIX_FIELD(CrtName, "crt_name", kOmitEmpty),
                   TAVIX_FIELD(Domain, "domain"), TAVIX_FIELD(Host, "host"),
                   TAVIX_FIELD(KeyName, "key_name", kOmitEmpty), TAVIX_FIELD(LdapImpl, "ldap_impl"),
                   TAVIX_FIELD(Port, "port"), TAVIX_FIELD(RootDn, "root_dn"),
                   TAVIX_FIELD(Ssl, "ssl"), TAVIX_FIELD(Type, "type"));
};

// Body of the set-up and update of the connection: the settings and the
// secrets that go with them.
struct LdapSetupReq : LdapBaseConfig {
  std::string BindPassword;
  std::string ClientSecret;  // Entra ID client secret
  std::string Crt;           // client certificate (PEM); omitted when empty
  List<std::string> GoogleDomains;
  std::string Key;  // client key (PEM); omitted when empty

  TAVIX_API_COMPOSED(LdapSetupReq, LdapBaseConfig, TAVIX_FIELD(BindPassword, "bind_password"),
                     TAVIX_FIELD(ClientSecret, "client_secret"),
                     TAVIX_FIELD(Crt, "crt", kOmitEmpty),
                     TAVIX_FIELD(GoogleDomains, "google_domains"),
                     TAVIX_FIELD(Key, "key", kOmitEmpty));
};

// The connection settings as the administrator reads them. The secrets are
// shown as the answering operation decides (masked unless asked otherwise).
struct GetLdapBaseConfigResp : LdapBaseConfig {
  std::string BindPassword;
  std::string ClientSecret;
  int64_t CreatedAt = 0;  // Unix seconds
  List<std::string> GoogleDomains;
  int64_t LastImportedAt = 0;  // Unix seconds
  std::string Status;

  bool operator==(const GetLdapBaseConfigResp&) const = default;

  TAVIX_API_COMPOSED(GetLdapBaseConfigResp, LdapBaseConfig,
                     TAVIX_FIELD(BindPassword, "bind_password"),
                     TAVIX_FIELD(ClientSecret, "client_secret"),
                     TAVIX_FIELD(CreatedAt, "created_at"),
                     TAVIX_FIELD(GoogleDomains, "google_domains"),
                     TAVIX_FIELD(LastImportedAt, "last_imported_at"),
                     TAVIX_FIELD(Status, "status"));
};

struct GetLdapImportConfigResp {
  std::string RootDn;

  TAVIX_API_RECORD(GetLdapImportConfigResp, TAVIX_FIELD(RootDn, "root_dn"));
};

// The attribute mapping of the directory.
struct LdapIntegrationConfig {
  std::string AccountDisableAttribute;
  std::string AccountDisableValue;
  std::string DnAttribute;
  std::string GroupObjectClass;
  std::string GroupObjectFilter;
  std::string GroupSearchBase;
  LdapImplStringType LdapImpl;
  std::string MemberAttribute;
  std::string TestEmail;  // the user a settings check looks for
  std::string UniqueIdentifierAttribute;
  std::string UserObjectClass;
  std::string UserObjectFilter;
  std::string UserSearchBase;
  List<std::string> UserSearchBaseDNS;

  TAVIX_API_RECORD(
      LdapIntegrationConfig, TAVIX_FIELD(AccountDisableAttribute, "account_disable_attribute"),
      TAVIX_FIELD(AccountDisableValue, "account_disable_value"),
      TAVIX_FIELD(DnAttribute, "dn_attribute"), TAVIX_FIELD(GroupObjectClass, "group_object_class"),
      TAVIX_FIELD(GroupObjectFilter, "group_object_filter"),
      TAVIX_FIELD(GroupSearchBase, "group_search_base"), TAVIX_FIELD(LdapImpl, "ldap_impl"),
      TAVIX_FIELD(MemberAttribute, "member_attribute"), TAVIX_FIELD(TestEmail, "test_email"),
      TAVIX_FIELD(UniqueIdentifierAttribute, "unique_identifier_attribute"),
      TAVIX_FIELD(UserObjectClass, "user_object_class"),
      TAVIX_FIELD(UserObjectFilter, "user_object_filter"),
      TAVIX_FIELD(UserSearchBase, "user_search_base"),
      TAVIX_FIELD(UserSearchBaseDNS, "user_search_base_dns"));
};

// A directory user as a settings check, a delegated log-in or a search finds it.
struct LdapUser {
  std::string CN;
  std::string DN;
  std::string GivenName;
  List<std::string> GroupDN;
  std::string Mail;
  std::string Name;
  std::string SN;
  std::string UniqueIdentifier;

  TAVIX_API_RECORD(LdapUser, TAVIX_FIELD(CN, "cn"), TAVIX_FIELD(DN, "dn"),
                   TAVIX_FIELD(GivenName, "given_name"), TAVIX_FIELD(GroupDN, "group_dn"),
                   TAVIX_FIELD(Mail, "mail"), TAVIX_FIELD(Name, "name"), TAVIX_FIELD(SN, "sn"),
                   TAVIX_FIELD(UniqueIdentifier, "unique_identifier"));
};

struct CheckLdapAttributeMappingConfigResp {
  std::string Msg;      // why no user was found; empty when one was
  bool Result = false;  // the test user was found
  Ref<LdapUser> User;

  TAVIX_API_RECORD(CheckLdapAttributeMappingConfigResp, TAVIX_FIELD(Msg, "msg"),
                   TAVIX_FIELD(Result, "result"), TAVIX_FIELD(User, "user"));
};

// One attribute of the directory kind's attribute schema.
struct LdapAttributeSchema {
  std::string AttributeName;
  std::string ObjectType;  // "user" or "group"
  bool Required = false;
  bool Support = false;
  std::string Title;  // the schema key, e.g. "ldap.user.email"
  std::string Type;   // "string", "integer", "md5", "guid" or "bytes"

  TAVIX_API_RECORD(LdapAttributeSchema, TAVIX_FIELD(AttributeName, "attribute_name"),
                   TAVIX_FIELD(ObjectType, "object_type"), TAVIX_FIELD(Required, "required"),
                   TAVIX_FIELD(Support, "support"), TAVIX_FIELD(Title, "title"),
                   TAVIX_FIELD(Type, "type"));
};

struct LdapAttributeMappingConfig {
  List<Ref<LdapAttributeSchema>> Attributes;

  TAVIX_API_RECORD(LdapAttributeMappingConfig, TAVIX_FIELD(Attributes, "attributes"));
};

struct UpdateLdapAttributeSchemaItem {
  std::string AttributeName;
  std::string Title;

  TAVIX_API_RECORD(UpdateLdapAttributeSchemaItem, TAVIX_FIELD(AttributeName, "attribute_name"),
                   TAVIX_FIELD(Title, "title"));
};

// An import rule: a directory group mapped to a user-platform group.
struct LdapImportRule {
  std::string ThirdPartGroupID;
  std::string ThirdPartGroupName;
  std::string Type;  // "memberOf"
  std::string QrvGroupID;
  std::string QrvGroupName;
  std::string UniqueID;

  TAVIX_API_RECORD(LdapImportRule, TAVIX_FIELD(ThirdPartGroupID, "third_part_group_id"),
                   TAVIX_FIELD(ThirdPartGroupName, "third_part_group_name"),
                   TAVIX_FIELD(Type, "type"), TAVIX_FIELD(QrvGroupID, "qrv_group_id"),
                   TAVIX_FIELD(QrvGroupName, "qrv_group_name"), TAVIX_FIELD(UniqueID, "unique_id"));
};

// A directory group offered by the rule listing.
struct ThirdPartGroup {
  std::string FullName;  // names from the top group down
  std::string ID;
  std::string Name;
  std::string UpID;
  List<std::string> UpIds;

  TAVIX_API_RECORD(ThirdPartGroup, TAVIX_FIELD(FullName, "full_name"), TAVIX_FIELD(ID, "id"),
                   TAVIX_FIELD(Name, "name"), TAVIX_FIELD(UpID, "up_id"),
                   TAVIX_FIELD(UpIds, "up_ids"));
};

// A user-platform group offered by the rule listing.
struct QrvGroup {
  std::string FullName;
  std::string Name;
  std::string UniqueID;
  std::string UpID;
  List<std::string> UpIds;

  TAVIX_API_RECORD(QrvGroup, TAVIX_FIELD(FullName, "full_name"), TAVIX_FIELD(Name, "name"),
                   TAVIX_FIELD(UniqueID, "unique_id"), TAVIX_FIELD(UpID, "up_id"),
                   TAVIX_FIELD(UpIds, "up_ids"));
};

struct ListLdapImportRulesResp {
  List<Ref<LdapImportRule>> Rules;
  List<Ref<ThirdPartGroup>> ThirdPartGroups;
  List<Ref<QrvGroup>> QrvGroups;

  TAVIX_API_RECORD(ListLdapImportRulesResp, TAVIX_FIELD(Rules, "rules"),
                   TAVIX_FIELD(ThirdPartGroups, "third_part_groups"),
                   TAVIX_FIELD(QrvGroups, "qrv_groups"));
};

// The import scope, as saved and as read.
struct SaveLdapImportScopeBody {
  List<std::string> GroupIds;
  bool IsAll = false;
  List<std::string> OuIds;
  List<std::string> UserIds;

  TAVIX_API_RECORD(SaveLdapImportScopeBody, TAVIX_FIELD(GroupIds, "group_ids"),
                   TAVIX_FIELD(IsAll, "is_all"), TAVIX_FIELD(OuIds, "ou_ids"),
                   TAVIX_FIELD(UserIds, "user_ids"));
};

struct ImportScopeResp {
  List<std::string> GroupIds;
  bool IsAll = false;
  List<std::string> OuIds;
  List<std::string> UserIds;

  TAVIX_API_RECORD(ImportScopeResp, TAVIX_FIELD(GroupIds, "group_ids"),
                   TAVIX_FIELD(IsAll, "is_all"), TAVIX_FIELD(OuIds, "ou_ids"),
                   TAVIX_FIELD(UserIds, "user_ids"));
};

// An organisational unit as listed.
struct AdOu {
  bool Connected = false;
  std::string Dn;
  std::string ID;
  std::string Name;    // the DN for Entra ID
  int64_t Status = 0;  // of the stored unit
  std::string UpID;

  TAVIX_API_RECORD(AdOu, TAVIX_FIELD(Connected, "connected"), TAVIX_FIELD(Dn, "dn"),
                   TAVIX_FIELD(ID, "id"), TAVIX_FIELD(Name, "name"), TAVIX_FIELD(Status, "status"),
                   TAVIX_FIELD(UpID, "up_id"));
};

struct ListOuRes {
  bool IsAll = false;
  List<Ref<AdOu>> Ous;

  TAVIX_API_RECORD(ListOuRes, TAVIX_FIELD(IsAll, "is_all"), TAVIX_FIELD(Ous, "ous"));
};

struct SaveAdConnectOuBody {
  List<std::string> Ids;
  bool IsAll = false;

  TAVIX_API_RECORD(SaveAdConnectOuBody, TAVIX_FIELD(Ids, "ids"), TAVIX_FIELD(IsAll, "is_all"));
};

// An item of the administrator's group search.
struct LdapGroupInfo {
  bool Connected = false;
  std::string Dn;
  std::string FullName;
  std::string ID;
  std::string Name;
  std::string UpID;
  List<std::string> UpIds;

  TAVIX_API_RECORD(LdapGroupInfo, TAVIX_FIELD(Connected, "connected"), TAVIX_FIELD(Dn, "dn"),
                   TAVIX_FIELD(FullName, "full_name"), TAVIX_FIELD(ID, "id"),
                   TAVIX_FIELD(Name, "name"), TAVIX_FIELD(UpID, "up_id"),
                   TAVIX_FIELD(UpIds, "up_ids"));
};

// An item of the administrator's user search.
struct LdapUserInfo {
  bool Connected = false;
  std::string Dn;
  std::string Email;
  std::string FirstName;
  std::string ID;
  std::string LastName;
  std::string Name;  // account name
  std::string UniqueIdentifier;

  TAVIX_API_RECORD(LdapUserInfo, TAVIX_FIELD(Connected, "connected"), TAVIX_FIELD(Dn, "dn"),
                   TAVIX_FIELD(Email, "email"), TAVIX_FIELD(FirstName, "first_name"),
                   TAVIX_FIELD(ID, "id"), TAVIX_FIELD(LastName, "last_name"),
                   TAVIX_FIELD(Name, "name"), TAVIX_FIELD(UniqueIdentifier, "unique_identifier"));
};

// Credentials checked by binding to the directory.
struct LdapDelegateReq {
  std::string Password;
  std::string Username;

  TAVIX_API_RECORD(LdapDelegateReq, TAVIX_FIELD(Password, "password"),
                   TAVIX_FIELD(Username, "username"));
};

struct LdapDelegateLoginResp {
  std::string UserID;

  TAVIX_API_RECORD(LdapDelegateLoginResp, TAVIX_FIELD(UserID, "user_id"));
};

// A directory connected by an OAuth grant. `Certificate` never carries the
// access or refresh token.
struct CloudDirectoryBaseConfig {
  std::string Actor;
  int64_t AddedAt = 0;  // Unix seconds
  Any Certificate;
  std::string Company;
  bool IsAuth = false;
  int64_t LastImportedAt = 0;  // Unix seconds
  std::string OauthImpl;

  TAVIX_API_RECORD(CloudDirectoryBaseConfig, TAVIX_FIELD(Actor, "actor"),
                   TAVIX_FIELD(AddedAt, "added_at"), TAVIX_FIELD(Certificate, "certificate"),
                   TAVIX_FIELD(Company, "company"), TAVIX_FIELD(IsAuth, "is_auth"),
                   TAVIX_FIELD(LastImportedAt, "last_imported_at"),
                   TAVIX_FIELD(OauthImpl, "oauth_impl"));
};

}  // namespace tavix::models
