// Range retrieval of large multi-valued attributes. Active Directory answers
// an attribute with more values than its limit (1,500 by default) in ranges:
// "member;range=0-1499" holds the first values, and the rest are read on the
// entry itself as "member;range=1500-*" until a range ends in "*".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "data/directory/entry.h"
#include "directory/ldap/ldap_conn.h"
#include "lib/errors/error.h"

namespace tavix::directory {

// Answered when a ranged read is not a well-formed continuation of the range
// before it (a name that is no range, a range that ends below its start or
// does not start after the last one, a first range that does not start at 0,
// no range at all while one was due).
inline constexpr std::string_view kCodeRangeIncomplete = "CODE_DIRECTORY_LDAP_RANGE_INCOMPLETE";
// Answered when one attribute of one entry holds more than the bound.
inline constexpr std::string_view kCodeRangeTooLarge = "CODE_DIRECTORY_LDAP_RANGE_TOO_LARGE";

// What one attribute of one entry may hold at most: a member list larger than
// any directory keeps, so that a server that never ends its ranges cannot
// take the memory.
struct RangeBounds {
  size_t max_values = 1'000'000;
  uint64_t max_bytes = uint64_t{512} << 20;
};

// Gathers every ranged attribute `name` of the entries into one attribute
// named `name` holding all its values in order, reading the later ranges
// through `conn`. A failed or malformed read fails the whole call (coded as
// above): a member list cut short would make its members look gone.
Status CompleteRangedValues(BindLDAPConn& conn, model::LDAPEntries& entries, std::string_view name,
                            const RangeBounds& bounds = {});

}  // namespace tavix::directory
