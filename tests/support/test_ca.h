// A throw-away certification authority for TLS tests: a CA and leaf
// certificates signed by it (servers for given host names and addresses,
// clients by common name), written as PEM files into a folder of the test.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tavix::testing {

// One certificate and its private key, as PEM texts and as files.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8 "PRIVATE KEY"
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

class TestCa {
 public:
  // Creates a CA ("Tavix Test CA <n>") whose files go into `dir` (created when
  // missing). Throws std::runtime_error when OpenSSL fails.
  explicit TestCa(std::filesystem::path dir);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& ca_pem() const { return ca_.cert_pem; }
  const std::filesystem::path& ca_file() const { return ca_.cert_file; }

  // A server certificate with the DNS names and IP addresses as subject
  // alternative names (the first DNS name, else the first address, is also the
  // common name); files "<stem>.crt" and "<stem>.key".
  TestCert IssueServer(const std::string& stem, const std::vector<std::string>& dns_names,
                       const std::vector<std::string>& ip_addresses = {});
  // A client certificate with the common name; files "<stem>.crt", "<stem>.key".
  TestCert IssueClient(const std::string& stem, const std::string& common_name);

 private:
  struct Keys;
  TestCert Issue(const std::string& stem, const std::string& common_name,
                 const std::vector<std::string>& dns_names,
                 const std::vector<std::string>& ip_addresses, bool server);

  std::filesystem::path dir_;
  std::unique_ptr<Keys> keys_;
  TestCert ca_;
};

// The test process's shared CA in a throw-away folder (removed at exit), with
// a server certificate for "localhost" (and the machine's own name) and
// 127.0.0.1, one for another name
// only ("other.tavix.test"), and a client certificate ("tavix-client").
struct TestPki {
  TestCa& ca;
  TestCert localhost;
  TestCert other_name;
  TestCert client;
};
const TestPki& SharedTestPki();

// The host name of `TestPki::other_name`.
inline constexpr const char* kOtherTestHost = "other.tavix.test";

}  // namespace tavix::testing
