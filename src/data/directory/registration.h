// The parameters of setting up or changing the directory connection, with
// their checks per directory kind, and the client certificate for LDAPS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/apitypes/date_time.h"
#include "data/apitypes/schema.h"
#include "lib/errors/error.h"

namespace tavix::model {

// Microsoft Entra application credentials; the client secret is a secret.
struct EntraIDConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string Domain;
  bool operator==(const EntraIDConfig&) const = default;
  TAVIX_API_RECORD(EntraIDConfig, TAVIX_FIELD(ClientID, "client_id"),
                   TAVIX_FIELD(ClientSecret, "client_secret"), TAVIX_FIELD(Domain, "domain"));
};

// The client certificate and key in PEM with the uploaded file names; kept as
// JSON in the local setting "ldap.cert". The key is a secret.
struct ClientCert {
  std::string Crt;
  std::string Key;
  std::string CrtName;
  std::string KeyName;

  // Both the certificate and the key are present.
  bool IsValid() const { return !Crt.empty() && !Key.empty(); }
  bool IsEmpty() const { return Crt.empty() && Key.empty(); }
  // Same certificate and key; the file names are not compared.
  bool Equal(const ClientCert& other) const { return Crt == other.Crt && Key == other.Key; }

  bool operator==(const ClientCert&) const = default;
  TAVIX_API_RECORD(ClientCert, TAVIX_FIELD(Crt, "crt"), TAVIX_FIELD(Key, "key"),
                   TAVIX_FIELD(CrtName, "crt_name"), TAVIX_FIELD(KeyName, "key_name"));
};

struct RegistrationParams {
  std::string Host;
  int64_t Port = 0;
  std::string BindDn;
  std::string BindPassword;  // a secret
  std::string RootDn;
  models::List<std::string> ExternalBaseDNs;
  std::optional<ClientCert> Certificate;
  bool UseSSL = false;
  std::string Type;      // "AD" or "LDAP"
  std::string LdapImpl;  // the directory kind
  std::optional<EntraIDConfig> EntraID;
  bool SkipCheckRegister = false;  // never read from or written to JSON
  models::List<std::string> GoogleDomains;

  // LdapImpl; when empty "ldap" for the type "LDAP", else "ad".
  std::string GetDefaultImplIfNull() const;
  // Trims the host, bind DN, root DN and extra base DNs, completes the
  // parameters of a Google Workspace directory and checks them per kind. The
  // bind password is not checked.
  Status Validate();
  // RootDn followed by the extra base DNs, later repeats removed.
  std::vector<std::string> GetAllBaseDn() const;

  bool operator==(const RegistrationParams&) const = default;
  static constexpr size_t kMembersNotInJson = 1;  // SkipCheckRegister
  TAVIX_API_RECORD(RegistrationParams, TAVIX_FIELD(Host, "host"), TAVIX_FIELD(Port, "port"),
                   TAVIX_FIELD(BindDn, "bind_dn"), TAVIX_FIELD(BindPassword, "bind_password"),
                   TAVIX_FIELD(RootDn, "root_dn"), TAVIX_FIELD(ExternalBaseDNs, "extern_base_dns"),
                   TAVIX_FIELD(Certificate, "certificate"), TAVIX_FIELD(UseSSL, "use_ssl"),
                   TAVIX_FIELD(Type, "type"), TAVIX_FIELD(LdapImpl, "ldap_impl"),
                   TAVIX_FIELD(EntraID, "entra_id"), TAVIX_FIELD(GoogleDomains, "google_domains"));
};

struct RegistrationResult {
  int64_t ID = 0;
  std::string AgentConfID;
  std::string CompanyID;
  std::string AgentID;
  std::string Name;
  int64_t CheckTime = 0;
  std::string AgentIP;
  std::string AgentPort;
  int64_t Port = 0;
  std::string Host;
  std::string BindDn;
  int64_t Status = 0;
  models::DateTime CreateTime;
  std::string Version;
  int64_t AgentType = 0;

  TAVIX_API_RECORD(RegistrationResult, TAVIX_FIELD(ID, "id"),
                   TAVIX_FIELD(AgentConfID, "agent_conf_id"), TAVIX_FIELD(CompanyID, "company_id"),
                   TAVIX_FIELD(AgentID, "agent_id"), TAVIX_FIELD(Name, "name"),
                   TAVIX_FIELD(CheckTime, "check_time"), TAVIX_FIELD(AgentIP, "agent_ip"),
                   TAVIX_FIELD(AgentPort, "agent_port"), TAVIX_FIELD(Port, "port"),
                   TAVIX_FIELD(Host, "host"), TAVIX_FIELD(BindDn, "bind_dn"),
                   TAVIX_FIELD(Status, "status"), TAVIX_FIELD(CreateTime, "CreateTime"),
                   TAVIX_FIELD(Version, "version"), TAVIX_FIELD(AgentType, "agent_type"));
};

// Each non-empty search base must parse as a DN, and so must every entry of
// the search-base list (an empty entry parses); the first failure is the DN
// parser's error.
Status ValidateSearchBases(const std::string& group_search_base,
                           const std::string& user_search_base,
                           const models::List<std::string>& user_search_base_dns);

}  // namespace tavix::model
