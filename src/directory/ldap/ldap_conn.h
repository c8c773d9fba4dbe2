// The road to the customer's LDAP or Active Directory server: a dialer that
// opens plain or TLS connections (optionally with a client certificate), the
// unbound connection that checks passwords or binds the service account, and
// the bound connection that searches. Every LDAP error that leaves here is
// stripped of the server's diagnostic text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/directory/entry.h"
#include "data/directory/registration.h"
#include "lib/clock/clock.h"
#include "lib/closer/closer.h"
#include "lib/errors/error.h"
#include "lib/errors/errs.h"
#include "lib/ldap/conn.h"
#include "lib/log/logger.h"

namespace tavix::directory {

// Called once per page of a paged search: page number (from 1), the page's
// entries and whether it is the last page. The callback may move entries out
// of the page; what it leaves is moved into the search's answer.
using PagingSearchCallback =
    std::function<Status(int page, model::LDAPEntries& entries, bool last)>;

// The entries, referrals and response controls of all pages of a search.
struct LdapSearchResult {
  model::LDAPEntries Entries;
  std::vector<std::string> Referrals;
  std::vector<ldap::Control> Controls;
};

class BindLDAPConn : public closer::Closer {
 public:
  // One entry below `base` matching `filter` (attributes: the given ones,
  // else "*"); DoesntExist or TooManyEntries otherwise.
  virtual Result<model::LDAPEntry> Get(std::string_view base, std::string_view filter,
                                       const std::vector<std::string>& attributes = {}) = 0;
  // The entry named `dn` itself (attributes: the given ones, else "*").
  virtual Result<model::LDAPEntry> GetByDN(std::string_view dn,
                                           const std::vector<std::string>& attributes = {}) = 0;
  virtual Result<bool> Exist(std::string_view base, std::string_view filter) = 0;
  // Every entry, read in pages of 100.
  virtual Result<model::LDAPEntries> List(std::string_view base, std::string_view filter,
                                          const std::vector<std::string>& attributes = {}) = 0;
  // Pages of `paging_size`, each handed to `callback` (which may be empty) as
  // soon as it arrives. Entries are never copied: a caller that collects the
  // pages itself moves them out and gets an answer without entries.
  virtual Result<LdapSearchResult> ListByPaging(
      uint32_t paging_size, const PagingSearchCallback& callback, std::string_view base,
      std::string_view filter, const std::vector<std::string>& attributes = {}) = 0;
  // closer::ErrClosed() once the connection is closed or ending; no traffic.
  virtual Status Ping() = 0;
};
using BindLDAPConnPtr = std::shared_ptr<BindLDAPConn>;

class LDAPConn : public closer::Closer {
 public:
  // Binds the service account; the bound connection shares this network
  // connection.
  virtual Result<BindLDAPConnPtr> Upgrade(std::string_view bind_dn, std::string_view password) = 0;
  // Checks a user's password; the connection stays bound as that user.
  virtual Status Test(std::string_view user_dn, std::string_view password) = 0;
  virtual Status Ping() = 0;
};
using LDAPConnPtr = std::shared_ptr<LDAPConn>;

// What only tests change: the trust anchors (default: the system's store)
// and the time limits.
struct DialerOptions {
  std::string ca_file = ldap::kSystemCaBundle;
  clock::Duration connect_timeout = std::chrono::seconds(60);
  clock::Duration response_timeout = std::chrono::seconds(60);
  clock::ClockPtr clock;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<LDAPConnPtr> Dial(std::string_view host, int port, bool use_ssl) = 0;
  // Dial and Upgrade in one step, with coded errors.
  virtual Result<BindLDAPConnPtr> DialBind(std::string_view host, int port, bool use_ssl,
                                           std::string_view bind_dn, std::string_view password) = 0;
  // Replaces the client certificate of later dials; none clears it.
  virtual void SetClientCert(std::optional<model::ClientCert> cert) = 0;
  // Whether a usable client certificate (both texts non-empty) is set.
  virtual bool ValidateCert() const = 0;
};

std::shared_ptr<Dialer> NewDialer(log::LoggerPtr logger, DialerOptions options = {});

// A temporary dialer with that logger and certificate, dialling once.
Result<LDAPConnPtr> Dial(log::LoggerPtr logger, std::string_view host, int port, bool use_ssl,
                         std::optional<model::ClientCert> cert, DialerOptions options = {});

// Wraps a client connection as an unbound connection (logger child "LDAPConn").
LDAPConnPtr NewLDAPConn(log::LoggerPtr logger, ldap::ConnPtr conn);

// Exposed for tests: the mapping of a refused bind (code 49) to the coded
// errors of Active Directory's sub-codes, and the stripping of an LDAP error
// down to its result code.
Error ParseKnownCodeError(const log::LoggerPtr& logger, const Error& err);
Error DesensitizationLdapError(const log::LoggerPtr& logger, const Error& err);

// What a failed dial, bind or search was, in plain words for the
// administrator who entered the settings: the client's own reason (connection
// refused, host not found, no answer, TLS handshake), or the server's result
// code (invalid credentials, TLS required), never the server's text.
std::string FailureCause(const Error& err);
// `coded` with the reason (the answer's "msg") "<message>: <words>", where
// `message` is the text the code is answered with.
Error Explained(errs::Error coded, std::string_view message, std::string_view words);

}  // namespace tavix::directory
