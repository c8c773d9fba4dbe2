/*
 * Maps sources, directory kinds and import steps to their texts, using two constant tables and a
 * switch. The tables are searched from the front, and a value without a row gives a null pointer,
 * which the getters turn into an empty text or a default source. The views and the span handed out
 * refer to static data, so they stay valid after the call.
 */
#include "data/define/enums.h"

#include <array>

namespace tavix::define {
namespace {

// The count is part of the array's type, so a new source needs both its row and a higher count.
constexpr std::array<ImportUserSourceEntry, 9> kSources{{
    {ImportUserSource::kQen, "QEN", "QEN"},
    {ImportUserSource::kProfileMasterApplication, "PROFILE_MASTER_APPLICATION", "Vodadaz Uzarod"},
    {ImportUserSource::kGsuite, "GSUITE", "Google Workspace"},
    {ImportUserSource::kEntraID, "ENTRA-ID", "Microsoft Entra"},
    {ImportUserSource::kLdap, "LDAP", "LDAP"},
    {ImportUserSource::kAd, "AD", "Active Directory"},
    {ImportUserSource::kCsv, "CSV", "CSV"},
    {ImportUserSource::kQrv, "QRV", "Tavix OS"},
    {ImportUserSource::kIdentityProvider, "IDENTITY_PROVIDER", "Identity Provider"},
}};

const ImportUserSourceEntry* FindSource(ImportUserSource source) {
  for (const auto& e : kSources) {
    if (e.source == source) return &e;
  }
  return nullptr;
}

struct KindEntry {
  std::string_view kind;
  std::string_view name;
  std::string_view single_name;
  ImportUserSource source;
};

// Kinds may share a source: LDAP, JumpCloud and Okta all import as kLdap, so the kind cannot be
// recovered from the source.
constexpr std::array<KindEntry, 6> kKinds{{
    {kLdapImplLdap, "LDAP", "an LDAP", ImportUserSource::kLdap},
    {kLdapImplJumpCloud, "JumpCloud", "a JumpCloud", ImportUserSource::kLdap},
    {kLdapImplGoogleLdap, "Google Workspace", "a Google Workspace", ImportUserSource::kGsuite},
    {kLdapImplAd, "Microsoft Active Directory", "an Microsoft Active Directory",
     ImportUserSource::kAd},
    {kLdapImplOktaLdap, "Okta LDAP", "an Okta LDAP", ImportUserSource::kLdap},
    {kLdapImplEntraID, "Microsoft Entra", "a Microsoft Entra", ImportUserSource::kEntraID},
}};

const KindEntry* FindKind(std::string_view kind) {
  for (const auto& e : kKinds) {
    // Compares exactly, case included: "ldap" is found, "LDAP" is not.
    if (e.kind == kind) return &e;
  }
  return nullptr;
}

}  // namespace

std::span<const ImportUserSourceEntry> ImportUserSources() { return kSources; }

std::string_view GetSourceKey(ImportUserSource source) {
  const auto* e = FindSource(source);
  return e ? e->key : std::string_view();
}

std::string_view GetSourceName(ImportUserSource source) {
  const auto* e = FindSource(source);
  return e ? e->name : std::string_view();
}

std::string_view LdapImplType::GetName() const {
  const auto* e = FindKind(kind_);
  return e ? e->name : std::string_view();
}

std::string_view LdapImplType::GetSingleName() const {
  const auto* e = FindKind(kind_);
  return e ? e->single_name : std::string_view();
}

ImportUserSource LdapImplType::GetSource() const {
  const auto* e = FindKind(kind_);
  // No row maps to kQen, so this answer arises only for an unknown kind.
  return e ? e->source : ImportUserSource::kQen;
}

std::string_view ImportStepText(ImportStep step) {
  switch (step) {
    case ImportStep::kStart:
      return "start";
    case ImportStep::kImported:
      return "imported";
    case ImportStep::kConfirmed:
      return "confirmed";
    case ImportStep::kDone:
      return "done";
  }
  // Reached when a number outside the enumerators was cast to ImportStep, such as 0 or 5.
  return "unknown";
}

}  // namespace tavix::define
