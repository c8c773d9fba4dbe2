// Distinguished names in their string form (RFC 4514).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"

namespace tavix::define {

// One attribute of a relative distinguished name.
struct DnPair {
  std::string type;
  std::string value;  // unescaped
  bool operator==(const DnPair&) const = default;
};

// The pairs of every relative name from left to right (the most specific
// first); the attributes of a multi-valued relative name ("+") follow each
// other, so the grouping is not kept. "," and ";" both separate relative
// names; "\" escapes a special character or introduces two hexadecimal
// digits; a value starting with "#" is hexadecimal BER. Unescaped spaces
// around types and values are dropped. The empty text gives no pairs.
Result<std::vector<DnPair>> ParseDistinguishedName(std::string_view dn);

// The same pairs grouped by relative name: one inner list per relative name,
// from left to right, the attributes of a "+" name together.
Result<std::vector<std::vector<DnPair>>> ParseRelativeNames(std::string_view dn);

// Whether the entry `dn` lies inside the subtree of `unit`: the unit's
// relative names are the last ones of the entry's, or all of them. Relative
// names are compared parsed (escaped and hexadecimal forms decoded), types
// without regard to case, the attributes of a "+" name in any order. A DN
// that does not parse, and an empty unit, contain nothing.
bool DnInside(std::string_view dn, std::string_view unit);

// The pairs written back as "type=value,type=value", with a backslash before
// each of , ; " < > + \ in the values (invalid UTF-8 becomes U+FFFD). Nothing
// else is escaped. Together with ParseDistinguishedName it gives the
// normalised form in which DNs are compared.
std::string DnEscaped(const std::vector<DnPair>& pairs);

}  // namespace tavix::define
