// The small value vocabularies that the subsystems pass around: user sources,
// directory kinds, the trigger and step of an import run and the way directory
// users are tied to groups.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavix::define {

// Where a user comes from; stored in every `source` column and JSON "source".
enum class ImportUserSource : int64_t {
  kQen = 0,
  kProfileMasterApplication = 1,
  kGsuite = 2,
  kEntraID = 3,
  kLdap = 4,
  kAd = 5,
  kCsv = 6,
  kQrv = 7,
  kIdentityProvider = 8,
};

struct ImportUserSourceEntry {
  ImportUserSource source;
  std::string_view key;
  std::string_view name;
};

// Every known source with its key and display name, in value order. The keys
// are unique, so a key maps back to its source by searching this table.
std::span<const ImportUserSourceEntry> ImportUserSources();

// The source's upper-case key ("LDAP"), or "" for a value outside the table.
std::string_view GetSourceKey(ImportUserSource source);
// The source's display name ("Active Directory"), or "" outside the table.
std::string_view GetSourceName(ImportUserSource source);

inline constexpr std::string_view kLdapImplLdap = "ldap";
inline constexpr std::string_view kLdapImplJumpCloud = "jumpcloud";
inline constexpr std::string_view kLdapImplGoogleLdap = "google-ldap";
inline constexpr std::string_view kLdapImplAd = "ad";
inline constexpr std::string_view kLdapImplOktaLdap = "okta-ldap";
inline constexpr std::string_view kLdapImplEntraID = "entra-id";

// The kind of directory that is set up; any text may be held, kinds outside
// the known table have empty names and the source kQen.
class LdapImplType {
 public:
  LdapImplType() = default;
  explicit LdapImplType(std::string_view kind) : kind_(kind) {}

  // The kind itself.
  const std::string& String() const { return kind_; }
  // Display name ("Microsoft Active Directory"), or "".
  std::string_view GetName() const;
  // The name with its article, used in system-log events ("an LDAP"), or "".
  std::string_view GetSingleName() const;
  // The source its users are imported as; kQen for an unknown kind.
  ImportUserSource GetSource() const;

  bool operator==(const LdapImplType&) const = default;
  bool operator==(std::string_view kind) const { return kind_ == kind; }

 private:
  std::string kind_;
};

// What started an import run. Filters take any text the caller gives.
inline constexpr std::string_view kImportTriggerManual = "manual";
inline constexpr std::string_view kImportTriggerAuto = "auto";

// How far an import run has come.
enum class ImportStep : int64_t {
  kStart = 1,
  kImported = 2,
  kConfirmed = 3,
  kDone = 4,
};

// The word shown for a step in support files; "unknown" outside 1 to 4.
std::string_view ImportStepText(ImportStep step);

// Where group membership is read: the group's member attribute, or each
// user's memberOf attribute.
inline constexpr std::string_view kImportRuleUserGroupMember = "member";
inline constexpr std::string_view kImportRuleUserGroupMemberOf = "memberOf";

}  // namespace tavix::define
