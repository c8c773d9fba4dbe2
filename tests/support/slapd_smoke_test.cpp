// The slapd harness, the seed and the test CA checked with the OpenLDAP and
// OpenSSL command-line tools as independent clients.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "support/ldap_seed.h"
#include "support/process.h"
#include "support/slapd_harness.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tavix::testing {
namespace TAVIX_TEST_UNIT {

// Counts the places where `prefix` follows a newline, so a match on the very first line is missed
// unless the caller puts "\n" before the text, as the callers here do. For "\ndn: a\n\ndn: b" and
// "dn: " the result is 2. Stepping `pos` past each hit keeps the loop from finding it again.
int CountLines(const std::string& text, const std::string& prefix) {
  int n = 0;
  for (size_t pos = 0; (pos = text.find("\n" + prefix, pos)) != std::string::npos; ++pos) ++n;
  return n;
}

// Settings that libldap reads from the environment of the command-line tools. With "demand" a
// server certificate that does not verify ends the connection, so the tool's exit code tells
// whether the check passed. Without `client` no certificate is offered.
std::map<std::string, std::string> TlsEnv(const TestCert* client = nullptr) {
  std::map<std::string, std::string> env = {{"LDAPTLS_CACERT", SharedTestPki().ca.ca_file()},
                                            {"LDAPTLS_REQCERT", "demand"}};
  if (client != nullptr) {
    env["LDAPTLS_CERT"] = client->cert_file;
    env["LDAPTLS_KEY"] = client->key_file;
  }
  return env;
}

TEST(TestCa, LeavesVerifyAgainstTheCaForTheirNamesOnly) {
  const TestPki& pki = SharedTestPki();
  auto ok = RunCommand({"openssl", "verify", "-CAfile", pki.ca.ca_file(), "-verify_hostname",
                        "localhost", pki.localhost.cert_file});
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  auto ip = RunCommand({"openssl", "verify", "-CAfile", pki.ca.ca_file(), "-verify_ip", "127.0.0.1",
                        pki.localhost.cert_file});
  EXPECT_EQ(ip.exit_code, 0) << ip.output;
  // This leaf comes from the same CA as the localhost one, so only the host name can make the
  // check fail.
  auto other = RunCommand({"openssl", "verify", "-CAfile", pki.ca.ca_file(), "-verify_hostname",
                           "localhost", pki.other_name.cert_file});
  EXPECT_NE(other.exit_code, 0) << other.output;
  // The purpose check reads the extended key usage, which Issue sets to clientAuth for this leaf.
  auto client = RunCommand({"openssl", "verify", "-CAfile", pki.ca.ca_file(), "-purpose",
                            "sslclient", pki.client.cert_file});
  EXPECT_EQ(client.exit_code, 0) << client.output;
  // A second CA does not vouch for the first one's leaves.
  TempDir dir("tavix-ca2");
  // The new CA has its own key and its own subject name, so the chain of the localhost leaf finds
  // no issuer in its file.
  TestCa other_ca(dir.path());
  auto foreign =
      RunCommand({"openssl", "verify", "-CAfile", other_ca.ca_file(), pki.localhost.cert_file});
  EXPECT_NE(foreign.exit_code, 0);
}

TEST(SlapdHarness, SharedServerHoldsTheSeed) {
  SlapdServer& slapd = SharedSlapd();
  // The paged-results control fetches 2,500 entries as pages of 1000, 1000 and 500, without
  // waiting for a key press in between. -LLL leaves out comments and the version line.
  auto all = RunCommand({"ldapsearch", "-x", "-LLL", "-H", slapd.Url(), "-b", SlapdServer::kBase,
                         "-E", "pr=1000/noprompt", kSeedUserFilter, "dn"});
  ASSERT_EQ(all.exit_code, 0) << all.output;
  EXPECT_EQ(CountLines("\n" + all.output, "dn: "), 2500);

  // The user binds as itself, which checks the seeded password too. memberOf is an operational
  // attribute and is returned only when asked for by name.
  auto user = RunCommand({"ldapsearch", "-x", "-LLL", "-H", slapd.Url(), "-D", SeedUserDn(7), "-w",
                          SeedUserPassword(7), "-b", SeedUserDn(7), "-s", "base", "(objectClass=*)",
                          "memberOf", "mail"});
  ASSERT_EQ(user.exit_code, 0) << user.output;
  EXPECT_NE(user.output.find("memberOf: " + SeedGroupDn(7)), std::string::npos) << user.output;
  EXPECT_NE(user.output.find("mail: " + SeedUserMail(7)), std::string::npos);

  // The tool exits with the LDAP result code; 49 is invalidCredentials.
  auto wrong = RunCommand({"ldapsearch", "-x", "-H", slapd.Url(), "-D", SeedUserDn(7), "-w",
                           "wrong", "-b", SeedUserDn(7), "-s", "base"});
  EXPECT_EQ(wrong.exit_code, 49) << wrong.output;

  auto second = RunCommand({"ldapsearch", "-x", "-LLL", "-H", slapd.Url(), "-b",
                            SlapdServer::kSecondBase, "(uid=second-*)", "dn"});
  ASSERT_EQ(second.exit_code, 0) << second.output;
  EXPECT_EQ(CountLines("\n" + second.output, "dn: "), 5);
}

TEST(SlapdHarness, LiveAddsGetMemberOfFromTheOverlay) {
  // No seed is given, so the base entry does not exist yet and has to come first in the LDIF. The
  // user precedes the group because the overlay writes memberOf into a member's entry at the
  // moment the group is added.
  SlapdServer slapd;
  std::string ldif =
      "dn: dc=tavix,dc=test\nobjectClass: dcObject\nobjectClass: organization\ndc: tavix\n"
      "o: T\n\ndn: uid=a,dc=tavix,dc=test\nobjectClass: inetOrgPerson\nuid: a\ncn: a\nsn: a\n\n"
      "dn: cn=g,dc=tavix,dc=test\nobjectClass: groupOfNames\ncn: g\n"
      "member: uid=a,dc=tavix,dc=test\n";
  // The stream in the block below is a temporary: it is flushed and closed at the end of its
  // statement, before ldapadd opens the file.
  TempDir dir("tavix-slapd-add");
  { std::ofstream(dir / "add.ldif") << ldif; }
  auto add = RunCommand({"ldapadd", "-x", "-H", slapd.Url(), "-D", SlapdServer::kAdminDn, "-w",
                         SlapdServer::kAdminPassword, "-f", (dir / "add.ldif").string()});
  ASSERT_EQ(add.exit_code, 0) << add.output;
  auto read = RunCommand({"ldapsearch", "-x", "-LLL", "-H", slapd.Url(), "-b",
                          "uid=a,dc=tavix,dc=test", "-s", "base", "(objectClass=*)", "memberOf"});
  EXPECT_NE(read.output.find("memberOf: cn=g,dc=tavix,dc=test"), std::string::npos) << read.output;
}

TEST(SlapdHarness, TlsListenerServesTheTestCaCertificates) {
  SlapdServer& slapd = SharedSlapd();
  auto ok = RunCommand({"ldapsearch", "-x", "-LLL", "-H", slapd.TlsUrl(), "-b", SeedUserDn(1), "-s",
                        "base", "(objectClass=*)", "dn"},
                       TlsEnv());
  EXPECT_EQ(ok.exit_code, 0) << ok.output;

  SlapdOptions other;
  other.other_name_cert = true;
  SlapdServer wrong_name(other);
  auto refused = RunCommand(
      {"ldapsearch", "-x", "-H", wrong_name.TlsUrl(), "-b", "", "-s", "base", "(objectClass=*)"},
      TlsEnv());
  EXPECT_NE(refused.exit_code, 0) << refused.output;

  SlapdOptions demanding;
  demanding.demand_client_cert = true;
  SlapdServer strict(demanding);
  // Searches with an empty base read the root DSE, which needs no seeded entry. The same search
  // succeeds below with a client certificate, so the missing certificate is what makes this one
  // fail.
  auto anonymous = RunCommand(
      {"ldapsearch", "-x", "-H", strict.TlsUrl(), "-b", "", "-s", "base", "(objectClass=*)"},
      TlsEnv());
  EXPECT_NE(anonymous.exit_code, 0) << anonymous.output;
  auto with_cert = RunCommand(
      {"ldapsearch", "-x", "-H", strict.TlsUrl(), "-b", "", "-s", "base", "(objectClass=*)"},
      TlsEnv(&SharedTestPki().client));
  EXPECT_EQ(with_cert.exit_code, 0) << with_cert.output;
}

TEST(SlapdHarness, KillDropsTheListener) {
  SlapdServer slapd;
  slapd.Kill();
  auto down = RunCommand({"ldapsearch", "-x", "-H", slapd.Url(), "-b", "", "-s", "base"});
  // The tool ends with LDAP_SERVER_DOWN, which is -1; an exit status keeps the low eight bits,
  // giving 255. Kill waits for the process, so the port is closed by the time of the search.
  EXPECT_EQ(down.exit_code, 255) << down.output;
}

}  // namespace
}  // namespace tavix::testing
