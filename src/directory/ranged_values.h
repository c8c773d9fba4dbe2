// Range retrieval of large multi-valued attributes. Active Directory answers
// an attribute with more values than its limit (1,500 by default) in ranges:
// "member;range=0-1499" holds the first values, and the rest are read on the
// entry itself as "member;range=1500-*" until a range ends in "*".
#pragma once

#include <string_view>

#include "data/directory/entry.h"
#include "directory/ldap/ldap_conn.h"
#include "lib/errors/error.h"

namespace tavix::directory {

// Gathers every ranged attribute `name` of the entries into one attribute
// named `name` holding all its values in order, reading the later ranges
// through `conn`. A failed read fails the whole call: a member list cut
// short would drop users from imports.
Status CompleteRangedValues(BindLDAPConn& conn, model::LDAPEntries& entries, std::string_view name);

}  // namespace tavix::directory
