/*
 * Normalises and checks the parameters of a directory connection. Validate first trims the host
 * and DNs in place, then branches on LdapImpl: Entra ID is checked on its own credentials alone,
 * Google gains base DNs from its domains before the common checks, and the rest go straight to
 * those. Checks stop at the first failure, so one call reports one problem, and changes already
 * made to the record stay when a later check fails.
 */
#include "data/directory/registration.h"

#include "data/define/dn.h"
#include "data/define/enums.h"
#include "data/directory/settings.h"
#include "frame/helper/checks.h"
#include "lib/utils/text.h"

namespace tavix::model {
namespace {

void TrimInPlace(std::string& text) { text = std::string(utils::TrimSpace(text)); }

Status CommonChecks(const RegistrationParams& p) {
  if (p.Host.empty()) return Fail("host is required");
  if (p.Port == 0) return Fail("port is required");
  if (p.BindDn.empty()) return Fail("bind_dn is required");
  if (p.RootDn.empty()) return Fail("root_dn is required");
  return Ok();
}

Status ValidateEntraID(const RegistrationParams& p) {
  if (!p.EntraID) return Fail("EntraID config is required");
  if (p.EntraID->Domain.empty()) return Fail("EntraID domain is required");
  if (p.EntraID->ClientID.empty()) return Fail("EntraID client id is required");
  if (p.EntraID->ClientSecret.empty()) return Fail("EntraID client secret is required");
  return Ok();
}

// Takes a mutable record because it fills in base DNs. This must precede CommonChecks, which
// rejects an empty RootDn. If the domains yield A and B and RootDn is empty, RootDn becomes A and
// both join ExternalBaseDNs; GetAllBaseDn later drops the second A.
Status ValidateGoogle(RegistrationParams& p) {
  if (p.GoogleDomains && !p.GoogleDomains->empty()) {
    auto dns = helper::ParseDomainsToDNs(*p.GoogleDomains);
    if (!dns) return Fail(Error::Wrap(dns.error(), "invalid google domains"));
    if (!dns->empty()) {
      if (!p.ExternalBaseDNs) p.ExternalBaseDNs.emplace();
      p.ExternalBaseDNs->insert(p.ExternalBaseDNs->end(), dns->begin(), dns->end());
      if (p.RootDn.empty()) p.RootDn = dns->front();
    }
  }
  if (auto s = CommonChecks(p); !s) return s;
  // A second Validate on the same record appends the same derived DNs again; dropping repeats
  // keeps the list from growing.
  if (p.ExternalBaseDNs) *p.ExternalBaseDNs = UniqueInOrder(std::move(*p.ExternalBaseDNs));
  return Ok();
}

Status CheckDn(const std::string& dn) {
  auto parsed = define::ParseDistinguishedName(dn);
  if (!parsed) return Fail(parsed.error());
  return Ok();
}

}  // namespace

std::string RegistrationParams::GetDefaultImplIfNull() const {
  return KindOrDefault(LdapImpl, Type);
}

Status RegistrationParams::Validate() {
  TrimInPlace(Host);
  TrimInPlace(BindDn);
  TrimInPlace(RootDn);
  if (ExternalBaseDNs) {
    for (auto& dn : *ExternalBaseDNs) TrimInPlace(dn);
  }
  if (LdapImpl == define::kLdapImplEntraID) return ValidateEntraID(*this);
  if (LdapImpl == define::kLdapImplGoogleLdap) return ValidateGoogle(*this);
  if (auto s = CommonChecks(*this); !s) return s;
  // Reached only after CommonChecks, so BindDn is already trimmed and not empty here.
  if (LdapImpl == define::kLdapImplAd && !helper::EmailCheck(BindDn)) {
    return Fail("bind_dn should be in email format");
  }
  return Ok();
}

std::vector<std::string> RegistrationParams::GetAllBaseDn() const {
  return BaseDnList(RootDn, ExternalBaseDNs);
}

Status ValidateSearchBases(const std::string& group_search_base,
                           const std::string& user_search_base,
                           const models::List<std::string>& user_search_base_dns) {
  if (!group_search_base.empty()) {
    if (auto s = CheckDn(group_search_base); !s) return s;
  }
  if (!user_search_base.empty()) {
    if (auto s = CheckDn(user_search_base); !s) return s;
  }
  if (user_search_base_dns) {
    for (const auto& dn : *user_search_base_dns) {
      if (auto s = CheckDn(dn); !s) return s;
    }
  }
  return Ok();
}

}  // namespace tavix::model
