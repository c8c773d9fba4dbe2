// Why a dial failed, in plain words for the administrator who gave the
// address. libldap answers every failed connect with "Can't contact LDAP
// server"; the steps of the dial are tried again here one at a time (the
// name, the TCP connect, the TLS handshake and the server's certificate
// against the trust anchors and the host name) to find the one that fails.
#pragma once

#include <string>

#include "lib/ldap/conn.h"

namespace tavix::ldap {

// "ldap://host:389" or "ldaps://[::1]:636".
std::string DialUrl(const DialOptions& options);

// Empty when every step passes now (the failure did not come back).
std::string ExplainDialFailure(const DialOptions& options);

// The words for a dial or a request that outlasted its time limit.
std::string NoAnswerReason(const std::string& url, clock::Duration limit);

}  // namespace tavix::ldap
