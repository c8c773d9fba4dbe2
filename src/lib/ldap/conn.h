// A small LDAP v3 client over libldap: plain or TLS dial with one time limit
// for connect and handshake, simple bind, searches with controls, and several
// requests at once on one connection, each waiting for its own message id.
//
// libldap reads no ldap.conf, ldaprc or LDAP* variable here; TLS always
// verifies the server's certificate chain (against `ca_file`) and host name.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/clock/clock.h"
#include "lib/errors/error.h"
#include "lib/ldap/error.h"
#include "lib/ldap/identity.h"
#include "lib/ldap/message.h"

namespace tavix::ldap {

// The system's trust store.
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

struct DialOptions {
  std::string host;
  int port = 389;
  bool tls = false;  // TLS from the first byte (ldaps)
  std::string ca_file = kSystemCaBundle;
  std::optional<ClientIdentity> client;  // offered as the only client certificate
  // TCP connect and TLS handshake together.
  clock::Duration connect_timeout = std::chrono::seconds(60);
  // The longest wait for each response of a request; when it passes the
  // request is abandoned and fails with kErrorNetwork.
  clock::Duration response_timeout = std::chrono::seconds(60);
  clock::ClockPtr clock;  // default: the system clock
};

class Conn {
 public:
  virtual ~Conn() = default;

  // One simple bind; an empty password fails with kErrorEmptyPassword and
  // nothing is sent.
  virtual Status SimpleBind(std::string_view dn, std::string_view password) = 0;
  // One search request. A result code other than success is an LDAP error
  // carrying the server's matched DN and diagnostic message.
  virtual Result<SearchResult> Search(const SearchRequest& request) = 0;
  // The search repeated with the paging control of `page_size` and the cookie
  // of the last response until a response has an empty cookie or no control;
  // the entries of all pages together.
  virtual Result<SearchResult> SearchWithPaging(SearchRequest request, uint32_t page_size) = 0;
  // Whether the connection has ended or is ending (closed here, or by the
  // server or the network); answered without traffic.
  virtual bool IsClosing() const = 0;
  // Ends the connection; every waiting request fails with kErrorNetwork.
  // The handle itself goes with the last user of this object.
  virtual void Close() = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// Connects; every failure is an LDAP error with code kErrorNetwork.
Result<ConnPtr> Dial(const DialOptions& options);

}  // namespace tavix::ldap
