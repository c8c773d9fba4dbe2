// The identity-provider configuration with its SCIM token (`idp`).
#pragma once

#include <string>

#include "data/po/model.h"

namespace tavix::po {

using IdpStatus = int64_t;
using IdpAutoAssignResource = int64_t;
inline constexpr IdpStatus kIdpActive = 1;

struct IdpPO : BaseModel {
  std::string UniqueID;
  std::string Name;
  IdpStatus Status = 0;
  int64_t ProvisionType = 0;
  db::CipherText Domain;
  std::string CertID;
  std::string SystemKey;
  std::string Protocol;
  std::string NameIDMatchAgainst;
  std::string IfNoMatchesFound;
  db::CipherText SpCertificate;
  db::CipherText SpKey;
  std::string IssuerID;
  std::string SsoURL;
  std::string MetadataName;
  db::CipherText Metadata;
  std::string EntityID;
  std::string ActorID;
  db::CipherText ApiKey;   // the SCIM token
  std::string ApiKeyHash;  // SHA-256 of the token, 64 lower-case hex digits
  IdpAutoAssignResource AutoAssignResource = 0;
  int64_t LastSyncTime = 0;  // Unix seconds

  static constexpr std::string_view TableName() { return "idp"; }
  // Sets the token and its hash together.
  void SetApiKey(std::string_view token);
  // The directory kind the system key stands for: "google" gives
  // "google-ldap", "office365" gives "entra-id", anything else "".
  std::string TransferSystemKeyToLdapImpl() const;
  bool operator==(const IdpPO&) const = default;
};

// The SHA-256 of `token` as 64 lower-case hexadecimal digits.
std::string ApiKeyHash(std::string_view token);

const Table<IdpPO>& IdpTable();

}  // namespace tavix::po
