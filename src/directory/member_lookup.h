// The resolution of group member values into user entries: one `Get` per
// member, a bounded number of them in flight on the bound connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/directory/entry.h"
#include "directory/ldap/ldap_conn.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::directory {

inline constexpr std::string_view kCodeLdapResponseNetworkError =
    "CODE_DIRECTORY_LDAP_RESPONSE_NETWORK_ERROR";
// How many member look-ups a fetch keeps in flight.
inline constexpr size_t kMemberLookupsInFlight = 16;

struct MemberLookup {
  model::LDAPEntries entries;  // in member order
  std::optional<Error> error;  // set when the network was lost
};

// The entry below each member value matching `filter`, in member order. A
// member that is not found, matches several entries or fails otherwise is
// logged and skipped; the first network error (code 200) ends the lookup
// with "CODE_DIRECTORY_LDAP_RESPONSE_NETWORK_ERROR" and the entries of the
// members before it.
MemberLookup ListUsersByEntryDns(BindLDAPConn& conn, log::Logger& l,
                                 const std::vector<std::string>& members, std::string_view filter,
                                 const std::vector<std::string>& attributes,
                                 size_t in_flight = kMemberLookupsInFlight);

}  // namespace tavix::directory
