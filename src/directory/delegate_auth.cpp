// Delegated log-in: the directory user of an e-mail address, with the
// password checked by a bind as that user.
#include <algorithm>

#include "data/define/dn.h"
#include "directory/directory_service_impl.h"
#include "lib/errors/errs.h"
#include "lib/strings/ldap_filter.h"

namespace tavix::directory {

bool InsideAnyUnit(std::string_view dn, const std::vector<std::string>& units) {
  return std::any_of(units.begin(), units.end(),
                     [&](const std::string& unit) { return define::DnInside(dn, unit); });
}

Result<model::LDAPEntry> directoryService::GetUserByEmail(const Context& ctx,
                                                          const std::string& email) {
  if (auto s = CheckActivated(); !s) return Fail(s.error());
  auto conn = getOrCreateAuthConn(ctx);
  if (!conn) {
    l_->Warnf("getOrCreateAuthConn failed {}", conn.error().Text());
    return Fail(conn.error());
  }
  auto base = GetLdapBaseConfig(ctx);
  if (!base) {
    l_->Warnf("GetConfig failed {}", base.error().Text());
    return Fail(base.error());
  }
  // Every user attribute, and those the mapping names, which may be
  // operational ones (entryUUID) that "*" leaves out.
  std::vector<std::string> attributes{"*"};
  if (auto mapping = GetAttrMappingConfig(*base); mapping && mapping->AttributeSchema) {
    if (const auto* user = mapping->AttributeSchema->Find(model::kObjectTypeUser)) {
      for (const auto& [key, a] : user->Attributes) {
        if (!a.AttributeName.empty()) attributes.push_back(a.AttributeName);
      }
    }
  }
  // The address is compared as a whole value, never as a pattern.
  auto entry = (*conn)->Get(base->RootDn, "(mail=" + strings::EscapeLdapFilterValue(email) + ")",
                            attributes);
  if (!entry) {
    l_->Warnf("get user by email failed {}", entry.error().Text());
    if (entry.error().Is(model::DoesntExist())) {
      return Fail(errs::NewErrorByMsg(kCodeUserDoesNotExist, "user " + email + " does not exist"));
    }
    if (entry.error().Is(model::TooManyEntries())) {
      return Fail(errs::NewErrorByMsg(kCodeTooManyReturned, "too many entries returned"));
    }
    return Fail(entry.error());
  }
  return std::move(*entry);
}

Result<model::LdapUser> directoryService::DelegateAuth(const Context& ctx, const std::string& email,
                                                       const std::string& password,
                                                       bool check_password) {
  // A NUL would end the address or the password early further down (the
  // rest of the text silently dropped): refused before any search or bind.
  if (email.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
    return Fail(errs::NewErrorByMsg(kCodeInvalidCredentials, "invalid ldap credentials"));
  }
  auto entry = GetUserByEmail(ctx, email);
  if (!entry) return Fail(entry.error());
  if (check_password) {
    auto conn = getOrCreateUnAuthConn(ctx);
    if (!conn) {
      l_->Warnf("getOrCreateAuthConn failed {}", conn.error().Text());
      return Fail(conn.error());
    }
    // A connection takes no request while a bind is under way: one check at
    // a time, each answered by its own bind.
    Status tested;
    {
      std::lock_guard lock(bindMu_);
      tested = (*conn)->Test(entry->DN, password);
    }
    if (!tested) {
      l_->Warnf("Test failed {}", tested.error().Text());
      return Fail(tested.error());
    }
  }
  auto base = GetLdapBaseConfig(ctx);
  if (!base) {
    l_->Warnf("GetConfig failed {}", base.error().Text());
    return Fail(base.error());
  }
  auto mapping = GetAttrMappingConfig(*base);
  if (!mapping) {
    l_->Warnf("GetAttrMappingConfig failed {}", mapping.error().Text());
    return Fail(mapping.error());
  }
  auto user = entryService_->ParseUserEntry(ctx, *entry, &*mapping);
  if (!user) {
    l_->Warnf("parse user failed {}", user.error().Text());
    return Fail(user.error());
  }
  if (!*user) {
    l_->Warnf("parse user failed {}", "the mapping has no user schema");
    return Fail("the directory entry gives no user: the mapping has no user schema");
  }
  if (mapping->ConnectOuIds && !mapping->ConnectOuIds->empty()) {
    auto units = adOuDao_->ListByIds(ctx, *mapping->ConnectOuIds, {1});
    if (!units) return Fail(units.error());
    std::vector<std::string> dns;
    for (const auto& u : *units) dns.push_back(u.DN);
    if (!InsideAnyUnit((*user)->DN, dns)) {
      return Fail(errs::NewErrorByMsg(kCodeInvalidCredentials, "invalid ldap credentials"));
    }
  }
  return std::move(**user);
}

}  // namespace tavix::directory
