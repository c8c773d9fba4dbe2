// The LDAP client against a real slapd and the scripted responder: binds,
// paged searches, TLS with the test CA and client certificates, several
// requests on one connection, time limits, and closing under load.
#include "lib/ldap/conn.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "support/fake_clock.h"
#include "support/ldap_responder.h"
#include "support/ldap_seed.h"
#include "support/process.h"
#include "support/slapd_harness.h"
#include "support/test_ca.h"

namespace tavix::ldap {
namespace TAVIX_TEST_UNIT {

using tavix::testing::FakeClock;
using tavix::testing::LdapResponder;
using tavix::testing::ResponderScript;
using tavix::testing::SharedSlapd;
using tavix::testing::SharedTestPki;
using tavix::testing::SlapdOptions;
using tavix::testing::SlapdServer;

DialOptions Plain(const SlapdServer& s) {
  DialOptions o;
  o.host = s.host();
  o.port = s.port();
  return o;
}

// Trusts the test CA's file; the untrusted case below replaces just ca_file to make the same
// server fail verification.
DialOptions Tls(const SlapdServer& s) {
  DialOptions o = Plain(s);
  o.port = s.tls_port();
  o.tls = true;
  o.ca_file = SharedTestPki().ca.ca_file();
  return o;
}

DialOptions To(const LdapResponder& r) {
  DialOptions o;
  o.host = r.host();
  o.port = r.port();
  return o;
}

// FindError may find no LDAP error; -1 then makes the comparison fail with a readable value
// instead of dereferencing null.
int Code(const Error& e) {
  auto node = FindError(e);
  return node ? node->code() : -1;
}

// Asks for two attributes, which the paging test relies on when it expects two per entry.
SearchRequest Users(std::string filter = testing::kSeedUserFilter) {
  SearchRequest req;
  req.base = SlapdServer::kBase;
  req.filter = std::move(filter);
  req.attributes = {"uid", "mail"};
  return req;
}

TEST(LdapConn, BindsAndPagesThroughTheSeed) {
  auto conn = Dial(Plain(SharedSlapd()));
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE((*conn)->SimpleBind(SlapdServer::kAdminDn, SlapdServer::kAdminPassword));
  // At 1000 a page the 2500 entries take at least three pages, so the cookie has to be carried
  // from one request to the next.
  auto all =
      (*conn)->SearchWithPaging(Users("(" + std::string(testing::kSeedUserFilter) + ")"), 1000);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->entries.size(), 2500u);
  std::set<std::string> dns;
  for (const auto& e : all->entries) dns.insert(e.dn);
  // Distinct DNs are counted because a page delivered twice could still add up to 2500 entries
  // while others are missing.
  EXPECT_EQ(dns.size(), 2500u);
  EXPECT_TRUE(dns.contains(testing::SeedUserDn(2499)));
  ASSERT_EQ(all->entries[0].attributes.size(), 2u);

  auto user = (*conn)->SimpleBind(testing::SeedUserDn(3), testing::SeedUserPassword(3));
  EXPECT_TRUE(user) << user.error().Text();
  auto wrong = (*conn)->SimpleBind(testing::SeedUserDn(3), "nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(Code(wrong.error()), kInvalidCredentials) << wrong.error().Text();
  EXPECT_EQ(wrong.error().Text(), "LDAP Result Code 49 \"Invalid Credentials\": ");

  SearchRequest missing = Users();
  missing.base = "ou=nowhere,dc=tavix,dc=test";
  // The failed bind has not ended the connection: the server still answers, and its answer names
  // the deepest existing ancestor of the missing base.
  auto none = (*conn)->Search(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(Code(none.error()), kNoSuchObject);
  EXPECT_EQ(FindError(none.error())->matched_dn(), "dc=tavix,dc=test");
}

TEST(LdapConn, EmptyPasswordIsRefusedBeforeSending) {
  LdapResponder responder;
  auto conn = Dial(To(responder));
  ASSERT_TRUE(conn) << conn.error().Text();
  // In LDAP a simple bind with a name but no password is an unauthenticated bind, which a server
  // may answer with success, so a caller could take it for a checked password.
  auto refused = (*conn)->SimpleBind("cn=someone", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), kErrorEmptyPassword);
  // The responder counts the binds it receives, so zero shows that the client itself refused. The
  // bind after it shows that the connection is still usable and that the counter does move.
  EXPECT_EQ(responder.binds(), 0);
  EXPECT_TRUE((*conn)->SimpleBind("cn=someone", "x"));
  EXPECT_EQ(responder.binds(), 1);
}

TEST(LdapConn, ConcurrentSearchesOnOneConnectionGetTheirOwnAnswers) {
  auto conn = Dial(Plain(SharedSlapd()));
  ASSERT_TRUE(conn) << conn.error().Text();
  constexpr int kSearches = 16;
  std::vector<std::future<Result<SearchResult>>> results;
  for (int i = 0; i < kSearches; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      // Each search picks the users whose number ends in its own two digits.
      // slapd keeps one paged search per connection, so each fits one page.
      return (*conn)->SearchWithPaging(Users(fmt::format("(uid=user-*{:02d})", i)), 1000);
    }));
  }
  for (int i = 0; i < kSearches; ++i) {
    auto r = results[i].get();
    ASSERT_TRUE(r) << r.error().Text();
    // The seed numbers run up to 2499, so each two-digit ending occurs 2500 / 100 = 25 times: for
    // 7 these are 0007, 0107 and so on to 2407.
    ASSERT_EQ(r->entries.size(), 25u) << i;
    for (const auto& e : r->entries) {
      // The two characters before the first comma of the DN end the user's number. For search 7
      // they must be "07", so an answer handed to the wrong search is noticed.
      EXPECT_EQ(e.dn.substr(e.dn.find(',') - 2, 2), fmt::format("{:02d}", i)) << e.dn;
    }
  }
}

TEST(LdapConn, TlsVerifiesTheServerAndOffersTheClientCertificate) {
  auto ok = Dial(Tls(SharedSlapd()));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE((*ok)->Search(Users("(uid=user-0001)")));

  DialOptions untrusted = Tls(SharedSlapd());
  // Only the CA file differs from the dial that succeeded, which ties the failure to the trust
  // check.
  untrusted.ca_file = kSystemCaBundle;
  auto refused = Dial(untrusted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), kErrorNetwork);
  // Each failure says in plain words which check failed.
  const std::string url = "ldaps://127.0.0.1:" + std::to_string(SharedSlapd().tls_port());
  const std::string untrusted_reason = ReasonOf(refused.error());
  EXPECT_TRUE(untrusted_reason.starts_with("TLS handshake with " + url +
                                           " failed: certificate not trusted ("))
      << untrusted_reason;
  EXPECT_NE(untrusted_reason.find("a private CA's certificates are trusted only once that CA is "
                                  "installed in the system's trust store"),
            std::string::npos)
      << untrusted_reason;
  DialOptions plain_port = Tls(SharedSlapd());
  // The trusted CA stays in place and only the port changes, so the reason must speak of the
  // protocol and not of the certificate.
  plain_port.port = SharedSlapd().port();
  auto not_tls = Dial(plain_port);
  ASSERT_FALSE(not_tls);
  EXPECT_NE(ReasonOf(not_tls.error()).find("failed: not TLS on that port"), std::string::npos)
      << ReasonOf(not_tls.error());

  // The certificate is chosen when a server is created, so this case starts its own; the shared
  // one keeps the matching certificate for the other tests.
  SlapdOptions other;
  other.other_name_cert = true;
  SlapdServer wrong_name(other);
  auto mismatch = Dial(Tls(wrong_name));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(Code(mismatch.error()), kErrorNetwork) << mismatch.error().Text();
  EXPECT_EQ(ReasonOf(mismatch.error()),
            "TLS handshake with ldaps://127.0.0.1:" + std::to_string(wrong_name.tls_port()) +
                " failed: certificate for another name (it names other.tavix.test, not "
                "127.0.0.1)");

  SlapdOptions demanding;
  demanding.demand_client_cert = true;
  SlapdServer strict(demanding);
  DialOptions with_cert = Tls(strict);
  auto identity =
      ClientIdentityFromPem(SharedTestPki().client.cert_pem, SharedTestPki().client.key_pem);
  ASSERT_TRUE(identity) << identity.error().Text();
  with_cert.client = *identity;
  auto accepted = Dial(with_cert);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_TRUE((*accepted)->SimpleBind(SlapdServer::kAdminDn, SlapdServer::kAdminPassword));
  // Without a certificate the server ends the handshake; depending on timing
  // the dial or the first request sees it.
  auto anonymous = Dial(Tls(strict));
  // With TLS 1.3 a client can finish its side of the handshake before the server has judged the
  // missing certificate, so Dial may succeed and the bind is then the first to fail. Either way
  // the code must be the network one.
  if (anonymous) {
    auto bind = (*anonymous)->SimpleBind(SlapdServer::kAdminDn, SlapdServer::kAdminPassword);
    ASSERT_FALSE(bind);
    EXPECT_EQ(Code(bind.error()), kErrorNetwork);
  } else {
    EXPECT_EQ(Code(anonymous.error()), kErrorNetwork);
  }
}

TEST(LdapConn, ClosingStateIsSeenWithoutTraffic) {
  // This test kills its server, so it must not use the shared one.
  SlapdServer slapd;
  auto conn = Dial(Plain(slapd));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_FALSE((*conn)->IsClosing());
  slapd.Kill();
  // The reader sees the end of the stream; nothing is sent meanwhile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The end of the stream arrives on its own time, so a single check right after Kill would be a
  // race. The bound of 10 s in real time turns a missed close into a failed check instead of an
  // endless loop.
  while (!(*conn)->IsClosing() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE((*conn)->IsClosing());
  // A request made on a closed connection has to come back with an error rather than wait for an
  // answer.
  auto after = (*conn)->Search(Users());
  ASSERT_FALSE(after);
  EXPECT_EQ(Code(after.error()), kErrorNetwork);
}

TEST(LdapConn, CloseEndsEveryWaitingRequest) {
  ResponderScript script;
  script.silent = true;
  LdapResponder responder(script);
  // This clock is never advanced, so no response time limit can end the searches; with a silent
  // responder only Close is left to do it.
  auto clock = std::make_shared<FakeClock>();
  DialOptions o = To(responder);
  o.clock = clock;
  auto conn = Dial(o);
  ASSERT_TRUE(conn) << conn.error().Text();
  std::vector<std::future<Result<SearchResult>>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(
        std::async(std::launch::async, [&] { return (*conn)->SearchWithPaging(Users(), 10); }));
  }
  // Eight waiters on the clock mean that all eight searches are waiting for their answers. Closing
  // earlier could let some fail at the start, and the waking of waiting requests would go
  // untested.
  clock->AwaitWaiters(8);
  (*conn)->Close();
  for (auto& w : waiting) {
    // If Close missed a request, this get would block, since neither an answer nor a time limit is
    // coming.
    auto r = w.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(Code(r.error()), kErrorNetwork);
  }
  EXPECT_TRUE((*conn)->IsClosing());
}

TEST(LdapConn, UnansweredRequestIsAbandonedAfterTheResponseTimeLimit) {
  ResponderScript script;
  script.silent = true;
  LdapResponder responder(script);
  auto clock = std::make_shared<FakeClock>();
  DialOptions o = To(responder);
  o.clock = clock;
  o.response_timeout = std::chrono::seconds(60);
  auto conn = Dial(o);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto pending = std::async(std::launch::async, [&] { return (*conn)->SimpleBind("cn=x", "y"); });
  // The request must be waiting on the clock before time moves; an advance made earlier would not
  // count towards its limit, and the get below could hang.
  clock->AwaitWaiters(1);
  // 59 s leave the request pending under its limit of 60 s; the 2 s added later make 61 and pass
  // it.
  clock->Advance(std::chrono::seconds(59));
  // These 50 ms are real time while the fake clock stands still. They give a request that expired
  // too early the chance to show itself.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->Advance(std::chrono::seconds(2));
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), kErrorNetwork);
  EXPECT_NE(r.error().Text().find("timed out"), std::string::npos);
  EXPECT_EQ(ReasonOf(r.error()),
            "no answer from ldap://127.0.0.1:" + std::to_string(responder.port()) + " in 60 s");
}

TEST(LdapConn, DialFailuresAreNetworkErrors) {
  DialOptions refused;
  refused.host = "127.0.0.1";
  refused.port = testing::FreeLoopbackPort();
  auto started = std::chrono::steady_clock::now();
  auto r = Dial(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), kErrorNetwork);
  // Measured in real time: the refusal must come from the connection attempt itself and not from a
  // time limit running out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(ReasonOf(r.error()),
            "connection refused by ldap://127.0.0.1:" + std::to_string(refused.port));

  struct Case {
    std::string host;
    int port;
    std::string reason;
  };
  // Names under .invalid are reserved and do not resolve. Ports 0 and 65536 are the nearest values
  // outside the range on either side.
  for (const Case& c : {Case{"no-such-host.invalid", 389, "host not found: no-such-host.invalid ("},
                        Case{"127.0.0.1", 0, "port 0 is not a TCP port (1 to 65535)"},
                        Case{"127.0.0.1", 65536, "port 65536 is not a TCP port (1 to 65535)"}}) {
    DialOptions o;
    o.host = c.host;
    o.port = c.port;
    auto failed = Dial(o);
    ASSERT_FALSE(failed);
    EXPECT_EQ(Code(failed.error()), kErrorNetwork);
    // Only the start is compared, because the unresolved host's reason goes on in parentheses with
    // further text.
    EXPECT_TRUE(ReasonOf(failed.error()).starts_with(c.reason)) << ReasonOf(failed.error());
  }

  // A listener that accepts and never speaks TLS: the handshake waits until
  // the dial's time is up.
  ResponderScript script;
  script.silent = true;
  LdapResponder mute(script);
  auto clock = std::make_shared<FakeClock>();
  DialOptions tls = To(mute);
  tls.tls = true;
  tls.ca_file = SharedTestPki().ca.ca_file();
  tls.clock = clock;
  // The connect limit covers the TLS handshake as well as the TCP connection, which the mute
  // listener does accept.
  tls.connect_timeout = std::chrono::seconds(5);
  auto dial = std::async(std::launch::async, [&] { return Dial(tls); });
  clock->AwaitWaiters(1);
  EXPECT_EQ(dial.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Advancing by exactly the limit is enough: the dial's time is up at 5 s, not only after it.
  clock->Advance(std::chrono::seconds(5));
  auto timed_out = dial.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(Code(timed_out.error()), kErrorNetwork);
  EXPECT_NE(timed_out.error().Text().find("timed out"), std::string::npos);
  EXPECT_EQ(ReasonOf(timed_out.error()),
            "no answer from ldaps://127.0.0.1:" + std::to_string(mute.port()) + " in 5 s");
}

}  // namespace
}  // namespace tavix::ldap
