// Checks of e-mail addresses and domain names, and two operations on LDAP
// distinguished names. The patterns run on a linear-time engine, so no input
// can stall a check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"

namespace tavix::helper {

// At most 128 bytes; local part of letters, digits, "_", ".", "+", "-"; "@";
// a first label of letters, digits, "-"; a dot; the rest of letters, digits,
// "-" and ".".
bool EmailCheck(std::string_view text);
// At least 3 bytes; local part of letters, digits, ".", "_", "-", "+"; "@";
// two or more non-empty labels of letters, digits, "_", "-".
bool CheckEmail(std::string_view text);
// A host name ending in a label of two or more letters, or a dotted IPv4
// address, then optionally ":" and one to five digits; case is ignored.
bool IsValidDomain(std::string_view text);

// example.com gives dc=example,dc=com.
std::string ParseDomainToDN(std::string_view domain);
// The DNs of the non-blank domains in order; the first that is not a DNS name
// fails with "invalid domain: <domain>".
Result<std::vector<std::string>> ParseDomainsToDNs(const std::vector<std::string>& domains);
// The values of the pieces beginning with the lower-case "ou=", in order. No
// escape is interpreted.
std::vector<std::string> ParseOuNameInDN(std::string_view dn);

}  // namespace tavix::helper
