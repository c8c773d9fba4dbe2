// LDAP URLs as referrals carry them ("ldap://host/dn??sub").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavix::ldap {

// The DN the URL names, its escapes decoded; none when the URL does not
// read as an LDAP URL or names no DN.
std::optional<std::string> UrlDn(std::string_view url);

}  // namespace tavix::ldap
