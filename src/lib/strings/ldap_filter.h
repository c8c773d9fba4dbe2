// Values placed into LDAP search filters.
#pragma once

#include <string>
#include <string_view>

namespace tavix::strings {

// The value written as an assertion value of a filter (RFC 4515): "*", "(",
// ")", "\" and NUL become a backslash and two lower-case hexadecimal digits,
// so no value can change the structure of the filter it is placed in.
std::string EscapeLdapFilterValue(std::string_view value);

// Every byte of the value as a backslash and two lower-case hexadecimal
// digits: the form of a binary value (an objectGUID) in a filter.
std::string EscapeLdapFilterBytes(std::string_view value);

}  // namespace tavix::strings
