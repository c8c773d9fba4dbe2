// Paging control bytes, filter unwrapping and client identities.
#include "lib/ldap/message.h"

#include <gtest/gtest.h>

#include <fstream>

#include "lib/ldap/identity.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tavix::ldap {
namespace TAVIX_TEST_UNIT {

TEST(LdapMessage, PagingControlRoundTrips) {
  // A cookie is opaque bytes, so the third one holds a zero byte and bytes above 0x7f. Its length
  // is given because the string constructor would otherwise stop at the zero.
  for (std::string cookie : {std::string(), std::string("abc"), std::string("\0\xff\x01", 3)}) {
    Control c = PagingControl(1000, cookie);
    EXPECT_EQ(c.oid, "1.2.840.113556.1.4.319");
    EXPECT_FALSE(c.critical);
    auto v = ParsePagingControl(c);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size, 1000u);
    EXPECT_EQ(v->cookie, cookie);
  }
  // RFC 2696 value of size 5 with an empty cookie, as another encoder writes it.
  Control foreign{std::string(kPagingOid), false, std::string("\x30\x05\x02\x01\x05\x04\x00", 7)};
  auto v = ParsePagingControl(foreign);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size, 5u);
  EXPECT_TRUE(v->cookie.empty());
  EXPECT_FALSE(ParsePagingControl(Control{std::string(kPagingOid), false, "junk"}));
}

TEST(LdapMessage, UnwrapFilterStripsOnlyRedundantParentheses) {
  // A pair of parentheses goes only when its inside is itself one whole filter, so (((uid=a)))
  // loses two pairs. In ((a=1)(b=2)) the first inner parenthesis closes before the end, and
  // stripping would leave two filters side by side. The escapes \28 and \29 are text and do not
  // count as nesting.
  const std::pair<const char*, const char*> cases[] = {
      {"((uid=a))", "(uid=a)"},
      {"(((uid=a)))", "(uid=a)"},
      {"(uid=a)", "(uid=a)"},
      {"(&(a=1)(b=2))", "(&(a=1)(b=2))"},
      {"((a=1)(b=2))", "((a=1)(b=2))"},  // not one filter inside: left to the server
      {"((cn=x\\29))", "(cn=x\\29)"},
      {"((cn=\\28))", "(cn=\\28)"},
      {"", ""},
      {"uid=a", "uid=a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UnwrapFilter(in), want) << in;
}

TEST(LdapIdentity, PemPairBecomesDerOrFails) {
  const auto& pki = testing::SharedTestPki();
  auto good = ClientIdentityFromPem(pki.client.cert_pem, pki.client.key_pem);
  ASSERT_TRUE(good) << good.error().Text();
  testing::TempDir dir("tavix-ident");
  { std::ofstream(dir / "c.der", std::ios::binary) << good->cert_der; }
  // openssl is told to expect DER, so finding the subject shows both the encoding and the right
  // certificate. The block above has already closed the file, so its bytes are on disk.
  auto text = testing::RunCommand(
      {"openssl", "x509", "-inform", "DER", "-in", (dir / "c.der").string(), "-noout", "-subject"});
  EXPECT_NE(text.output.find("tavix-client"), std::string::npos) << text.output;

  // Certificate and key are each well formed here; only the pairing is wrong.
  auto mismatched = ClientIdentityFromPem(pki.client.cert_pem, pki.localhost.key_pem);
  ASSERT_FALSE(mismatched);
  EXPECT_NE(mismatched.error().Text().find("does not match"), std::string::npos);
  EXPECT_FALSE(ClientIdentityFromPem("not a certificate", pki.client.key_pem));
  EXPECT_FALSE(ClientIdentityFromPem(pki.client.cert_pem, ""));
}

}  // namespace
}  // namespace tavix::ldap
