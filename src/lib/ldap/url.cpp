/*
 * Extracts the DN from an LDAP URL with libldap's parser.
 */
#include "lib/ldap/url.h"

#include <ldap.h>

namespace tavix::ldap {

std::optional<std::string> UrlDn(std::string_view url) {
  // ldap_url_parse needs a terminating NUL, which a view does not promise.
  const std::string text(url);
  LDAPURLDesc* desc = nullptr;
  if (ldap_url_parse(text.c_str(), &desc) != LDAP_URL_SUCCESS || desc == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> dn;
  if (desc->lud_dn != nullptr && desc->lud_dn[0] != '\0') dn = std::string(desc->lud_dn);
  ldap_free_urldesc(desc);
  return dn;
}

}  // namespace tavix::ldap
