/*
 * Replays a failed dial one step at a time and turns the first failing step into a sentence for a
 * person. ExplainDialFailure resolves the host and tries each address with ConnectOnce; the first
 * socket that connects settles the answer, at once for plain LDAP, or through TlsProblem and then
 * CertificateProblem for TLS. Each helper hands back its finding as an errno or a text, where 0 or
 * an empty text means nothing was found wrong. No state is kept between calls, and each probe
 * socket is closed before the explanation is returned.
 */
#include "lib/ldap/dial_diagnosis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/utils/sigpipe_guard.h"

namespace tavix::ldap {
namespace {

// The longest wait of each step tried again.
constexpr auto kStepLimit = std::chrono::seconds(10);

// Ends the message for certificates whose chain does not lead to a trusted issuer; name mismatches
// and other refusals do not carry it.
constexpr const char* kTrustHint =
    "a private CA's certificates are trusted only once that CA is installed in the system's "
    "trust store (see the README, \"Directory connections\")";

// The port is a separate option, so a colon in the host marks an IPv6 literal, which needs
// brackets to keep its colons apart from the one before the port.
std::string HostForUrl(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Tells a literal IPv4 or IPv6 address from a DNS name, because TlsProblem must check the two
// against different entries of the certificate.
bool IsAddress(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Owns one probe socket and closes it on scope exit; -1 means none was opened.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// One TCP connect within `limit`; 0 or the errno of the failure (ETIMEDOUT
// for no answer).
int ConnectOnce(const addrinfo& a, clock::Duration limit, Fd& out) {
  // Non-blocking, so that poll below bounds the wait instead of the kernel's own connect timeout.
  // The descriptor goes straight into `out`, which closes it on each error return too.
  out.fd = socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
  if (out.fd < 0) return errno;
  if (connect(out.fd, a.ai_addr, a.ai_addrlen) == 0) return 0;
  // EINPROGRESS is the normal start of a non-blocking connect; any other errno is a final answer.
  if (errno != EINPROGRESS) return errno;
  pollfd p{out.fd, POLLOUT, 0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  int n = poll(&p, 1, static_cast<int>(ms));
  if (n == 0) return ETIMEDOUT;
  if (n < 0) return errno;
  // poll also wakes for a connect that failed, so readiness alone proves nothing. SO_ERROR holds
  // the outcome: 0 when connected, or for example ECONNREFUSED.
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(out.fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

// Whole seconds print without a fraction, others with one decimal: 10000 ms gives "10", 1500 ms
// gives "1.5".
std::string Seconds(clock::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  return fmt::format("{:.1f}", static_cast<double>(ms) / 1000.0);
}

// The names a certificate is for: its DNS and IP subject alternative names,
// else its common name.
std::string NamesOf(X509* cert) {
  std::vector<std::string> names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // `sans` is null when the certificate lacks the extension; the loop is then skipped and the free
  // below accepts null.
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
    if (n->type == GEN_DNS) {
      const ASN1_STRING* s = n->d.dNSName;
      // The length is passed explicitly because an ASN1_STRING is counted, not promised to end in
      // a NUL. The bytes belong to `sans`, so they are copied before it is freed.
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      const ASN1_STRING* s = n->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {0};
      int len = ASN1_STRING_length(s);
      // An IP entry is raw network-order bytes, 4 for IPv4 and 16 for IPv6; another length cannot
      // be printed as an address and is left out.
      if (len == 4 || len == 16) {
        inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text);
        names.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(sans);
  // The common name is consulted only when no DNS or IP name was collected.
  if (names.empty()) {
    char cn[256] = {0};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0) {
      names.emplace_back(cn);
    }
  }
  if (names.empty()) return "no name";
  return fmt::format("{}", fmt::join(names, ", "));
}

// Why the server's certificate fails the checks libldap makes: its chain
// against `ca_file`, then its name against `host`. Empty when it passes.
std::string CertificateProblem(SSL* ssl, const std::string& host) {
  long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_OK) return "";
  std::string detail = X509_verify_cert_error_string(verify);
  switch (verify) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      // The get1 call takes a reference of its own, which X509_free gives back; X509_free also
      // accepts null.
      X509* leaf = SSL_get1_peer_certificate(ssl);
      std::string names = leaf != nullptr ? NamesOf(leaf) : "no name";
      X509_free(leaf);
      return fmt::format("certificate for another name (it names {}, not {})", names, host);
    }
    // These results share one meaning, that no chain to a trusted issuer could be built, so they
    // get the hint about installing the CA. Others, such as an expired certificate, fall to the
    // default without it.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return fmt::format("certificate not trusted ({}): {}", detail, kTrustHint);
    default:
      return fmt::format("certificate refused ({})", detail);
  }
}

// The TLS handshake on a connected socket, the certificate checked as
// libldap checks it.
std::string TlsProblem(int fd, const DialOptions& options, const std::string& url) {
  // Blocking from here, each read and write within the step's limit.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto limit = std::min<clock::Duration>(options.connect_timeout, kStepLimit);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  // Split into whole seconds and a remainder, since tv_usec must stay below one million: 2.5 s is
  // 2500000 us, giving 2 and 500000.
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  if (!ctx) return "";
  // With SSL_VERIFY_NONE a client handshake continues past a bad certificate but still records the
  // verification result, which CertificateProblem reads afterwards. With SSL_VERIFY_PEER the
  // handshake itself would fail and end in the generic error path below.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_load_verify_locations(ctx.get(), options.ca_file.c_str(), nullptr) != 1) {
    ERR_clear_error();
    return fmt::format("the trust store {} cannot be read", options.ca_file);
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  if (!ssl) return "";
  // SSL_set_fd does not take over the descriptor; the caller's Fd still closes it, after `ssl` is
  // gone.
  SSL_set_fd(ssl.get(), fd);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // An address is matched against the certificate's IP entries and sent without SNI, which does
  // not allow literal addresses. A name is sent as SNI, so that a server with several certificates
  // can pick the right one, and is matched as a host name. Both must be set before SSL_connect,
  // because verification runs during the handshake.
  if (IsAddress(options.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, options.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), options.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, options.host.c_str(), 0);
  }
  errno = 0;
  // A write to a socket the peer has closed can raise SIGPIPE, whose default action ends the
  // process. The guard stays in scope through SSL_shutdown, which writes as well.
  utils::SigpipeGuard guard;
  int rc = SSL_connect(ssl.get());
  if (rc != 1) {
    int kind = SSL_get_error(ssl.get(), rc);
    int err = errno;
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (kind == SSL_ERROR_SYSCALL && (err == EAGAIN || err == EWOULDBLOCK)) {
      return fmt::format("no TLS answer in {} s", Seconds(limit));
    }
    int reason = ERR_GET_REASON(code);
    if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN ||
        reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
        reason == SSL_R_UNEXPECTED_EOF_WHILE_READING || reason == SSL_R_UNKNOWN_PROTOCOL) {
      return fmt::format(
          "not TLS on that port (the server at {} does not speak TLS there; "
          "for a plain LDAP port turn SSL off)",
          url);
    }
    const char* text = ERR_reason_error_string(code);
    return text != nullptr ? std::string(text) : std::string();
  }
  std::string problem = CertificateProblem(ssl.get(), options.host);
  SSL_shutdown(ssl.get());
  return problem;
}

}  // namespace

std::string DialUrl(const DialOptions& options) {
  return fmt::format("{}://{}:{}", options.tls ? "ldaps" : "ldap", HostForUrl(options.host),
                     options.port);
}

std::string NoAnswerReason(const std::string& url, clock::Duration limit) {
  return fmt::format("no answer from {} in {} s", url, Seconds(limit));
}

std::string ExplainDialFailure(const DialOptions& options) {
  const std::string url = DialUrl(options);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type, and each would be
  // tried.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(options.host.c_str(), std::to_string(options.port).c_str(), &hints, &found);
  if (rc != 0) {
    return fmt::format("host not found: {} ({})", options.host, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);
  // Applies to each address, not to the whole loop: with the default 60 s timeout the limit is 10
  // s, so three silent addresses take about 30 s.
  auto limit = std::min<clock::Duration>(options.connect_timeout, kStepLimit);
  int last = 0;
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    Fd fd;
    last = ConnectOnce(*a, limit, fd);
    if (last != 0) continue;
    // For plain LDAP the TCP connect is the last step tried here, so success means the failure did
    // not come back.
    if (!options.tls) return "";
    std::string problem = TlsProblem(fd.fd, options, url);
    return problem.empty() ? "" : fmt::format("TLS handshake with {} failed: {}", url, problem);
  }
  // Reached only when no address connected; `last` is the errno of the final address tried, so
  // earlier, different failures are not reported.
  if (last == ECONNREFUSED) return fmt::format("connection refused by {}", url);
  if (last == ETIMEDOUT) return NoAnswerReason(url, limit);
  return fmt::format("{} cannot be reached: {}", url, std::strerror(last));
}

}  // namespace tavix::ldap
