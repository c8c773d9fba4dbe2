// Real OpenLDAP slapd servers for tests, each in a throw-away folder with a
// generated slapd.conf, listening on free loopback ports for ldap:// and
// ldaps:// (certificates of the shared test CA), with the memberof overlay and
// no size limit. A server stops with its object, and with the test process
// when that dies (a watchdog process ends it).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tavix::testing {

struct SlapdOptions {
  std::string seed_ldif;            // slapadd'ed into kBase before the start
  std::string second_seed_ldif;     // slapadd'ed into kSecondBase
  bool demand_client_cert = false;  // ldaps:// refuses clients without a certificate
  bool other_name_cert = false;     // serve the certificate for kOtherTestHost only
  bool require_tls = false;         // refuse binds and searches outside TLS (result 13)
};

class SlapdServer {
 public:
  static constexpr const char* kBase = "dc=tavix,dc=test";
  static constexpr const char* kSecondBase = "dc=second,dc=test";
  static constexpr const char* kAdminDn = "cn=admin,dc=tavix,dc=test";
  static constexpr const char* kAdminPassword = "admin-secret";

  // Starts the server; throws std::runtime_error when it does not come up.
  explicit SlapdServer(SlapdOptions options = {});
  ~SlapdServer();
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  const std::string& host() const { return host_; }  // "127.0.0.1"
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string Url() const;     // ldap://127.0.0.1:<port>
  std::string TlsUrl() const;  // ldaps://127.0.0.1:<tls_port>
  const std::filesystem::path& dir() const { return dir_; }

  // Ends slapd at once (SIGKILL) and waits for it; its connections drop.
  void Kill();

 private:
  void Start(const SlapdOptions& options);
  bool Launch();
  void StopWatchdog();

  std::string host_ = "127.0.0.1";
  int port_ = 0;
  int tls_port_ = 0;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int watchdog_fd_ = -1;
};

// A process-wide server seeded with MakeSeedLdif() (2,500 users), started on
// first use and kept for the life of the test process.
SlapdServer& SharedSlapd();

// A process-wide server whose first base holds `users` seeded users (the
// benchmarks' large directories); one server per distinct size.
SlapdServer& SharedSeededSlapd(int users);

}  // namespace tavix::testing
