/*
 * Opens LDAP connections, with TLS if asked, and can bind a service account in the same step. Dial
 * and DialBind take a copy of the client certificate under the lock and hand it to DialWith, which
 * fills in the options, connects and wraps the result. Because the dial works on that copy, a
 * certificate set meanwhile affects later dials and not the one in progress. DialBind then
 * upgrades the connection and turns a failure of either step into a coded error with a reason in
 * plain words.
 */
#include <mutex>
#include <utility>

#include "directory/ldap/ldap_conn.h"
#include "lib/errors/errs.h"
#include "lib/ldap/identity.h"

namespace tavix::directory {
namespace {

constexpr const char* kCodeUnreachable = "CODE_DIRECTORY_UNREACHABLE_LDAP";
constexpr const char* kCodeBindAuthFailed = "CODE_DIRECTORY_BIND_AUTH_FAILED";

// The optional is tested first, so IsValid is not reached when no certificate is set.
bool Usable(const std::optional<model::ClientCert>& cert) { return cert && cert->IsValid(); }

class dialer final : public Dialer {
 public:
  dialer(log::LoggerPtr logger, DialerOptions options)
      : logger_(std::move(logger)), options_(std::move(options)) {}

  Result<LDAPConnPtr> Dial(std::string_view host, int port, bool use_ssl) override {
    return DialWith(host, port, use_ssl, ClientCert());
  }

  Result<BindLDAPConnPtr> DialBind(std::string_view host, int port, bool use_ssl,
                                   std::string_view bind_dn, std::string_view password) override {
    auto conn = DialWith(host, port, use_ssl, ClientCert());
    if (!conn) {
      return Fail(
          Explained(errs::NewError(kCodeUnreachable, Error::Wrap(conn.error(), "dial failed")),
                    "dial failed", FailureCause(conn.error())));
    }
    // The bound connection holds its own pointer to the network connection, so it stays usable
    // after the unbound wrapper goes out of scope here. On failure nobody else will use that
    // connection, hence the explicit close.
    auto bound = (*conn)->Upgrade(bind_dn, password);
    if (!bound) {
      (void)(*conn)->Close();
      // A bind that got no answer says nothing of the password.
      const char* code = ldap::IsResultCode(bound.error(), ldap::kErrorNetwork)
                             ? kCodeUnreachable
                             : kCodeBindAuthFailed;
      return Fail(
          Explained(errs::NewError(code, Error::Wrap(bound.error(), "test bind params failed")),
                    "test bind params failed", FailureCause(bound.error())));
    }
    return bound;
  }

  void SetClientCert(std::optional<model::ClientCert> cert) override {
    std::lock_guard lock(mu_);
    client_cert_ = std::move(cert);
  }

  bool ValidateCert() const override {
    std::lock_guard lock(mu_);
    return Usable(client_cert_);
  }

  // Takes the certificate as a parameter instead of reading client_cert_, so mu_ is not held while
  // the network call waits. It also lets the free function Dial pass a certificate without storing
  // it.
  Result<LDAPConnPtr> DialWith(std::string_view host, int port, bool use_ssl,
                               const std::optional<model::ClientCert>& cert) {
    ldap::DialOptions o;
    o.host = std::string(host);
    o.port = port;
    o.tls = use_ssl;
    o.ca_file = options_.ca_file;
    o.connect_timeout = options_.connect_timeout;
    o.response_timeout = options_.response_timeout;
    o.clock = options_.clock;
    // Without TLS, or with an unusable certificate, the dial goes ahead with no client identity;
    // neither case is an error.
    if (use_ssl && Usable(cert)) {
      auto identity = ldap::ClientIdentityFromPem(cert->Crt, cert->Key);
      if (!identity) return Fail(Error::Wrap(identity.error(), "load cert failed"));
      o.client = std::move(*identity);
    }
    auto conn = ldap::Dial(o);
    if (!conn) {
      // The error is reduced before it is logged and returned, but keeps its code and the client's
      // own reason, which FailureCause reads in DialBind.
      Error e = DesensitizationLdapError(logger_, conn.error());
      if (use_ssl) {
        logger_->Warnf("DialTLS failed {}", e);
      } else {
        logger_->Warnf("Dial failed {}", e);
      }
      return Fail(e);
    }
    return NewLDAPConn(logger_, std::move(*conn));
  }

 private:
  // The certificate a dial works with, read once at its start.
  std::optional<model::ClientCert> ClientCert() const {
    std::lock_guard lock(mu_);
    return client_cert_;
  }

  log::LoggerPtr logger_;
  DialerOptions options_;
  mutable std::mutex mu_;  // guards client_cert_
  std::optional<model::ClientCert> client_cert_;
};

}  // namespace

std::shared_ptr<Dialer> NewDialer(log::LoggerPtr logger, DialerOptions options) {
  return std::make_shared<dialer>(std::move(logger), std::move(options));
}

Result<LDAPConnPtr> Dial(log::LoggerPtr logger, std::string_view host, int port, bool use_ssl,
                         std::optional<model::ClientCert> cert, DialerOptions options) {
  // The dialer lives for this call alone; the returned connection holds its own logger and client
  // pointer and needs nothing from it.
  dialer once(std::move(logger), std::move(options));
  return once.DialWith(host, port, use_ssl, cert);
}

}  // namespace tavix::directory
