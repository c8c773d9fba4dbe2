// The forms and answers around the directory settings: the administrator's
// mapping change, the settings test, the state of an OAuth cloud directory and
// the identity-provider forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/apitypes/directory.h"
#include "data/apitypes/schema.h"

namespace tavix::model {

// An administrator's change of the attribute mapping.
struct UpdateLdapIntegrationConfig {
  std::string AccountDisableAttribute;
  std::string AccountDisableValue;
  std::string DnAttribute;
  std::string GroupObjectClass;
  std::string GroupObjectFilter;
  std::string GroupSearchBase;
  std::string LdapImpl;
  std::string MemberAttribute;
  std::string UniqueIdentifierAttribute;
  std::string UserObjectClass;
  std::string UserObjectFilter;
  std::string UserSearchBase;
  std::string UserNameAttribute;
  std::string UserMailAttribute;
  std::string UserSnAttribute;
  std::string GroupNameAttribute;
  std::string UpdateTimeAttribute;
  std::string TestEmail;

  bool operator==(const UpdateLdapIntegrationConfig&) const = default;
  TAVIX_API_RECORD(UpdateLdapIntegrationConfig,
                   TAVIX_FIELD(AccountDisableAttribute, "account_disable_attribute"),
                   TAVIX_FIELD(AccountDisableValue, "account_disable_value"),
                   TAVIX_FIELD(DnAttribute, "dn_attribute"),
                   TAVIX_FIELD(GroupObjectClass, "group_object_class"),
                   TAVIX_FIELD(GroupObjectFilter, "group_object_filter"),
                   TAVIX_FIELD(GroupSearchBase, "group_search_base"),
                   TAVIX_FIELD(LdapImpl, "ldap_impl"),
                   TAVIX_FIELD(MemberAttribute, "member_attribute"),
                   TAVIX_FIELD(UniqueIdentifierAttribute, "unique_identifier_attribute"),
                   TAVIX_FIELD(UserObjectClass, "user_object_class"),
                   TAVIX_FIELD(UserObjectFilter, "user_object_filter"),
                   TAVIX_FIELD(UserSearchBase, "user_search_base"),
                   TAVIX_FIELD(UserNameAttribute, "user_name_attribute"),
                   TAVIX_FIELD(UserMailAttribute, "user_mail_attribute"),
                   TAVIX_FIELD(UserSnAttribute, "user_sn_attribute"),
                   TAVIX_FIELD(GroupNameAttribute, "group_name_attribute"),
                   TAVIX_FIELD(UpdateTimeAttribute, "update_time_attribute"),
                   TAVIX_FIELD(TestEmail, "test_email"));
};

// The input of the settings test.
struct CheckIntegrationConfig {
  std::string UserFilter;
  std::string Mail;
  std::string UniqueIdentifier;
  std::string DN;
  std::string GroupObjectClass;
  std::string Member;
  models::List<std::string> UserField;

  TAVIX_API_RECORD(CheckIntegrationConfig, TAVIX_FIELD(UserFilter, "user_filter"),
                   TAVIX_FIELD(Mail, "mail"), TAVIX_FIELD(UniqueIdentifier, "unique_identifier"),
                   TAVIX_FIELD(DN, "dn"), TAVIX_FIELD(GroupObjectClass, "group_object_class"),
                   TAVIX_FIELD(Member, "member"), TAVIX_FIELD(UserField, "user_fiels"));
};

// The user the settings test found: the API's directory user.
using TestConfigurationUser = models::LdapUser;

struct CheckIntegrationConfigResp {
  std::string Message;
  std::optional<TestConfigurationUser> User;

  TAVIX_API_RECORD(CheckIntegrationConfigResp, TAVIX_FIELD(Message, "message"),
                   TAVIX_FIELD(User, "user"));
};

// The grant of an OAuth cloud directory; both tokens are secrets.
struct OauthCertificate {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpireIn = 0;

  bool operator==(const OauthCertificate&) const = default;
  TAVIX_API_RECORD(OauthCertificate, TAVIX_FIELD(AccessToken, "AccessToken"),
                   TAVIX_FIELD(RefreshToken, "RefreshToken"), TAVIX_FIELD(ExpireIn, "ExpireIn"));
};

// The state of an OAuth cloud directory ("cloud-directory.config.base").
struct CloudDirectoryBaseConfig {
  std::string Company;
  std::string Actor;
  std::string OauthImpl;
  int64_t CreatedAt = 0;
  int64_t LastImportedAt = 0;
  bool IsAuth = false;
  int64_t Status = 0;
  std::string State;
  OauthCertificate Certificate;
  std::string FailedMsg;

  bool operator==(const CloudDirectoryBaseConfig&) const = default;
  TAVIX_API_RECORD(CloudDirectoryBaseConfig, TAVIX_FIELD(Company, "company"),
                   TAVIX_FIELD(Actor, "actor"), TAVIX_FIELD(OauthImpl, "oauth_impl"),
                   TAVIX_FIELD(CreatedAt, "added_at"),
                   TAVIX_FIELD(LastImportedAt, "last_imported_at"), TAVIX_FIELD(IsAuth, "is_auth"),
                   TAVIX_FIELD(Status, "status"), TAVIX_FIELD(State, "state"),
                   TAVIX_FIELD(Certificate, "certificate"), TAVIX_FIELD(FailedMsg, "failed_msg"));
};

// Form fields by name, as an HTTP form body gives them (first value of each).
using FormFields = std::map<std::string, std::string, std::less<>>;

// The form of adding or changing the identity provider, read from JSON or
// from form fields of the same names. The SCIM token is a secret.
struct AddIdpParams {
  std::string UniqueID;
  std::string Name;
  std::string Domain;
  std::string SystemKey;
  std::optional<std::string> IssuerID;
  std::optional<std::string> SsoURL;
  std::string MetadataName;
  int64_t Status = 0;
  int64_t AutoAssignResource = 0;
  std::string ScimToken;
  bool RenewToken = false;
  std::string EntityID;

  // Reads the form; a number or flag that does not read fails naming its
  // field. Absent fields keep their zero values.
  static Result<AddIdpParams> FromForm(const FormFields& fields);

  TAVIX_API_RECORD(AddIdpParams, TAVIX_FIELD(UniqueID, "unique_id"), TAVIX_FIELD(Name, "name"),
                   TAVIX_FIELD(Domain, "domain"), TAVIX_FIELD(SystemKey, "system_key"),
                   TAVIX_FIELD(IssuerID, "issuer_id"), TAVIX_FIELD(SsoURL, "sso_url"),
                   TAVIX_FIELD(MetadataName, "metadata_name"), TAVIX_FIELD(Status, "status"),
                   TAVIX_FIELD(AutoAssignResource, "auto_assign_resource"),
                   TAVIX_FIELD(ScimToken, "scim_token"), TAVIX_FIELD(RenewToken, "renew_token"),
                   TAVIX_FIELD(EntityID, "entity_id"));
};

// The form posted to the assertion consumer.
struct SAMLResponse {
  std::string Response;  // "SAMLResponse"
  std::string RelayState;

  static SAMLResponse FromForm(const FormFields& fields);
};

}  // namespace tavix::model
