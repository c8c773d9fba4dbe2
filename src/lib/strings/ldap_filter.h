// Values placed into LDAP search filters, filters built from stored parts,
// and DNs moved under another base.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tavix::strings {

// The value written as an assertion value of a filter (RFC 4515): "*", "(",
// ")", "\" and NUL become a backslash and two lower-case hexadecimal digits,
// so no value can change the structure of the filter it is placed in.
std::string EscapeLdapFilterValue(std::string_view value);

// The index of the parenthesis that closes the one at `open`, or npos.
// Parentheses inside values are always escaped (\28, \29), so counting is
// exact; a backslash skips the character after it.
size_t ClosingParenthesis(std::string_view filter, size_t open);

// A stored filter as one filter: unchanged when it has its own pair (its
// first "(" closes at its last ")"), else inside one pair of parentheses.
// The empty text stays empty.
std::string WrapFilter(std::string_view filter);

// "(&" followed by each non-empty part, wrapped as WrapFilter does, and ")".
std::string AndFilters(std::initializer_list<std::string_view> parts);

// The DN re-rooted under `base`: split at every ",", the parts beginning with
// exactly "dc=" (lower case) dropped, `base` appended, joined with ",".
// "ou=Sales,dc=corp,dc=example" under "o=branch,dc=example" gives
// "ou=Sales,o=branch,dc=example".
std::string RerootDn(std::string_view dn, std::string_view base);

// Every byte of the value as a backslash and two lower-case hexadecimal
// digits: the form of a binary value (an objectGUID) in a filter.
std::string EscapeLdapFilterBytes(std::string_view value);

}  // namespace tavix::strings
