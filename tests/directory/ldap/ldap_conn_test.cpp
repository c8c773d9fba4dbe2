// The dialer and its connections against a real slapd (2,500 seeded users)
// and the scripted responder: binds and their coded errors, the searches and
// their answers for missing bases, paged listings, TLS with client
// certificates, and closing.
#include "directory/ldap/ldap_conn.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "lib/errors/errs.h"
#include "lib/ldap/error.h"
#include "support/capture_logger.h"
#include "support/ldap_responder.h"
#include "support/ldap_seed.h"
#include "support/process.h"
#include "support/slapd_harness.h"
#include "support/test_ca.h"

namespace tavix::directory {
namespace TAVIX_TEST_UNIT {

// What the administrator reads in the answer's "msg".
std::string ReasonOf(const Error& e) {
  // An error without a code gives an empty string, so a comparison with an expected reason fails
  // instead of following a null pointer.
  auto coded = errs::FindCoded(e);
  return coded ? coded->GetReason() : std::string();
}

using testing::CaptureLogger;
using testing::LdapResponder;
using testing::ResponderScript;
using testing::SharedSlapd;
using testing::SharedTestPki;
using testing::SlapdOptions;
using testing::SlapdServer;

std::string CodeOf(const Error& e) {
  auto coded = errs::FindCoded(e);
  return coded ? coded->GetErrorCode() : "";
}

// gtest builds a new fixture for each test, so a client certificate set on the dialer or a message
// in the log does not carry over to the next one. The server from SharedSlapd is common to several
// tests and must stay up.
class DirectoryLdapTest : public ::testing::Test {
 protected:
  DirectoryLdapTest() {
    DialerOptions options;
    // Names the test CA, so that TLS connections can verify the certificates of the test servers.
    options.ca_file = SharedTestPki().ca.ca_file();
    dialer_ = NewDialer(logger_, options);
  }

  // Gives null when the bind fails, after recording the failure. ASSERT cannot be used here
  // because it returns without a value, so callers must assert the pointer before using it.
  BindLDAPConnPtr BindShared() {
    auto& s = SharedSlapd();
    auto bound = dialer_->DialBind(s.host(), s.port(), false, SlapdServer::kAdminDn,
                                   SlapdServer::kAdminPassword);
    EXPECT_TRUE(bound) << bound.error().Text();
    return bound ? *bound : nullptr;
  }

  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>("Directory");
  std::shared_ptr<Dialer> dialer_;
};

TEST_F(DirectoryLdapTest, BindsAgainstSlapd) {
  auto& s = SharedSlapd();
  auto conn = dialer_->Dial(s.host(), s.port(), false);
  ASSERT_TRUE(conn) << conn.error().Text();
  // Test checks a user's password on a connection that Dial opened and nobody has upgraded.
  EXPECT_TRUE((*conn)->Test(testing::SeedUserDn(5), testing::SeedUserPassword(5)));

  auto wrong = (*conn)->Test(testing::SeedUserDn(5), "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(CodeOf(wrong.error()), "CODE_DIRECTORY_INVALID_CREDENTIALS");
  EXPECT_TRUE(logger_->Has("bind by username failed"));

  // In LDAP a simple bind with a name and an empty password is an unauthenticated bind, which a
  // server may answer with success. The client therefore refuses it, with its own result code 206.
  auto empty = (*conn)->Upgrade(SlapdServer::kAdminDn, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(),
            "LDAP Result Code 206 \"Empty Password Not Allowed\": ldap error");

  // Through DialBind the same empty password gets the general bind code and a reason saying that
  // none was given, not the invalid credentials code that a wrong password gets.
  auto via_dial_bind = dialer_->DialBind(s.host(), s.port(), false, SlapdServer::kAdminDn, "");
  ASSERT_FALSE(via_dial_bind);
  EXPECT_EQ(CodeOf(via_dial_bind.error()), "CODE_DIRECTORY_BIND_AUTH_FAILED");
  EXPECT_EQ(ReasonOf(via_dial_bind.error()), "test bind params failed: no password given");
  auto refused = dialer_->DialBind(s.host(), s.port(), false, SlapdServer::kAdminDn, "wrong");
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "CODE_DIRECTORY_INVALID_CREDENTIALS");
  EXPECT_EQ(ReasonOf(refused.error()),
            "test bind params failed: invalid credentials (bind DN or password)");
  // A directory that takes binds only over TLS says so in its result code.
  SlapdServer tls_only({.require_tls = true});
  auto plain = dialer_->DialBind(tls_only.host(), tls_only.port(), false, SlapdServer::kAdminDn,
                                 SlapdServer::kAdminPassword);
  ASSERT_FALSE(plain);
  EXPECT_EQ(CodeOf(plain.error()), "CODE_DIRECTORY_BIND_AUTH_FAILED");
  // The reason passes on the server's result 13 and tells the administrator which setting to
  // change.
  EXPECT_EQ(ReasonOf(plain.error()),
            "test bind params failed: the server requires TLS (LDAP result 13, confidentiality "
            "required): turn SSL on");
  // A successful bind comes before the log check, so the check covers the path on which the real
  // password was sent.
  EXPECT_TRUE(BindShared());
  EXPECT_FALSE(logger_->Has(SlapdServer::kAdminPassword));
}

TEST_F(DirectoryLdapTest, RefusedBindsMapToTheirCodes) {
  // What the responder puts in its bind answer, and the code that all three ways of binding must
  // give for it.
  struct Case {
    std::string matched;
    std::string diagnostic;
    std::string code;
  };
  // The form of an Active Directory bind refusal. The hexadecimal value after "data" selects the
  // code: 775 gives the account-locked code, while 52e, or no diagnostic at all, gives the plain
  // invalid credentials code.
  const std::string prefix = "80090308: LdapErr: DSID-0C09044E, comment: ";
  const std::vector<Case> cases = {
      {"", prefix + "AcceptSecurityContext error, data 773, v4563",
       "CODE_DIRECTORY_INVALID_CREDENTIALS_MUST_CHANDE_PWD"},
      {"", prefix + "AcceptSecurityContext error, data 775, v4563",
       "CODE_DIRECTORY_INVALID_CREDENTIALS_ACCOUNT_LOCKED"},
      {"", prefix + "AcceptSecurityContext error, data 701, v4563",
       "CODE_DIRECTORY_INVALID_CREDENTIALS_ACCOUNT_EXPIRED"},
      {"", prefix + "AcceptSecurityContext error, data 533, v4563",
       "CODE_DIRECTORY_INVALID_CREDENTIALS_ACCOUNT_DISABLED"},
      {"", prefix + "AcceptSecurityContext error, data 532, v4563",
       "CODE_DIRECTORY_INVALID_CREDENTIALS_PWD_EXPIRED"},
      {"", prefix + "AcceptSecurityContext error, data 530, v4563",
       "CODE_DIRECTORY_INVALID_CREDENTIALS_NOT_ALLOW_LOGIN"},
      {"", prefix + "AcceptSecurityContext error, data 52e, v4563",
       "CODE_DIRECTORY_INVALID_CREDENTIALS"},
      {"", "", "CODE_DIRECTORY_INVALID_CREDENTIALS"},
      // The matched DN is read before the diagnostic message.
      {"AcceptSecurityContext error, data 533", prefix + "AcceptSecurityContext error, data 775",
       "CODE_DIRECTORY_INVALID_CREDENTIALS_ACCOUNT_DISABLED"},
  };
  for (const auto& c : cases) {
    ResponderScript script;
    // LDAP result 49, invalid credentials. The cases share it, so the answers differ just in their
    // texts.
    script.bind_code = 49;
    script.bind_matched_dn = c.matched;
    script.bind_diagnostic = c.diagnostic;
    LdapResponder responder(script);
    auto conn = dialer_->Dial(responder.host(), responder.port(), false);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto upgraded = (*conn)->Upgrade("cn=svc", "secret");
    ASSERT_FALSE(upgraded);
    EXPECT_EQ(CodeOf(upgraded.error()), c.code) << c.diagnostic;
    // Whatever the specific code, the error text keeps the general wording.
    EXPECT_NE(upgraded.error().Text().find("invalid ldap credentials"), std::string::npos);
    // Runs on the connection whose Upgrade was just refused: a refused bind leaves it usable, and
    // Test maps the answer the same way.
    auto tested = (*conn)->Test("cn=user", "secret");
    ASSERT_FALSE(tested);
    EXPECT_EQ(CodeOf(tested.error()), c.code);
    auto bound = dialer_->DialBind(responder.host(), responder.port(), false, "cn=svc", "secret");
    ASSERT_FALSE(bound);
    EXPECT_EQ(CodeOf(bound.error()), c.code) << c.diagnostic;
  }
}

TEST_F(DirectoryLdapTest, OtherFailuresAreStrippedOfTheDiagnostic) {
  ResponderScript script;
  // LDAP result 53, unwilling to perform, which is not a credentials failure and so takes the path
  // without a specific code.
  script.bind_code = 53;
  // Stands for a server text that names an internal host. Callers must not see it.
  script.bind_diagnostic = "internal detail host=dc01.corp";
  LdapResponder responder(script);
  auto conn = dialer_->Dial(responder.host(), responder.port(), false);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto r = (*conn)->Upgrade("cn=svc", "secret");
  ASSERT_FALSE(r);
  // The text holds the number and standard name of the result, with nothing from the server's
  // diagnostic.
  EXPECT_EQ(r.error().Text(), "LDAP Result Code 53 \"Unwilling To Perform\": ldap error");
  // The server's response must not stay attached to the error either, or the diagnostic could be
  // read from there.
  EXPECT_FALSE(ldap::FindError(r.error())->has_response());
  auto bound = dialer_->DialBind(responder.host(), responder.port(), false, "cn=svc", "secret");
  ASSERT_FALSE(bound);
  EXPECT_EQ(CodeOf(bound.error()), "CODE_DIRECTORY_BIND_AUTH_FAILED");
  EXPECT_EQ(bound.error().Text().find("dc01"), std::string::npos);
  // The original reaches the log only through the desensitising step.
  EXPECT_TRUE(logger_->Has("desensitizationLdapError"));
  EXPECT_TRUE(logger_->Has("bind failed LDAP Result Code 53"));

  auto empty = (*conn)->Test("cn=user", "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(ldap::IsResultCode(empty.error(), ldap::kErrorEmptyPassword));
  // The two binds are the Upgrade and the DialBind. The empty password was refused before a
  // request went out, or the count would be 3.
  EXPECT_EQ(responder.binds(), 2);
}

TEST_F(DirectoryLdapTest, ListByPagingHandsOverEachPage) {
  auto bound = BindShared();
  ASSERT_TRUE(bound);
  // Page number, entries in the page and the last flag, one element for each callback.
  std::vector<std::tuple<int, size_t, bool>> pages;
  auto r = bound->ListByPaging(1000,
                               [&](int page, const model::LDAPEntries& entries, bool last) {
                                 pages.emplace_back(page, entries.size(), last);
                                 return Ok();
                               },
                               SlapdServer::kBase, testing::kSeedUserFilter, {"uid", "mail"});
  ASSERT_TRUE(r) << r.error().Text();
  // The result collects the entries of all pages even when a callback has already received them.
  EXPECT_EQ(r->Entries.size(), 2500u);
  // 2500 entries at 1000 a page make two full pages and one of 500. Pages count from 1, and the
  // last flag comes with the third.
  EXPECT_EQ(pages, (std::vector<std::tuple<int, size_t, bool>>{
                       {1, 1000, false}, {2, 1000, false}, {3, 500, true}}));
  const auto& first = r->Entries.Items.front();
  // The search asked for uid and mail, and no other attribute may come back.
  ASSERT_EQ(first.Attributes.size(), 2u);
  EXPECT_EQ(first.Attributes[0].Values, first.Attributes[0].ByteValues);

  // A page size of 0 is an error and does not fall back to a default.
  auto zero = bound->ListByPaging(0, nullptr, SlapdServer::kBase, testing::kSeedUserFilter);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(), "invalid pagingSize");
  EXPECT_TRUE(logger_->Has("ListByPaging failed invalid pagingSize"));

  int calls = 0;
  // An error from the callback ends the listing at once. The number in "callback[1]" is the page
  // that was refused, and the single call shows that page 2 was not handed over.
  auto refused = bound->ListByPaging(1000,
                                     [&](int, const model::LDAPEntries&, bool) {
                                       ++calls;
                                       return Status(Fail("enough"));
                                     },
                                     SlapdServer::kBase, testing::kSeedUserFilter, {"uid"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "callback[1] failed: enough");
  EXPECT_EQ(calls, 1);

  // Without a callback the pages are only collected.
  auto plain =
      bound->ListByPaging(700, nullptr, SlapdServer::kBase, testing::kSeedUserFilter, {"uid"});
  // 2500 entries at 700 a page take four pages, the last one of 400.
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Entries.size(), 2500u);
}

TEST_F(DirectoryLdapTest, PagingAnswersTheResponderScripts) {
  struct Case {
    const char* name;
    ResponderScript script;
    size_t entries;
    std::vector<std::pair<size_t, bool>> pages;  // size and last flag of each callback
  };
  // A server that ignores the paging control sends its 30 entries in one answer. That answer
  // counts as the single and last page.
  ResponderScript no_control;
  no_control.entries = 30;
  no_control.paging = false;
  // Result 32 in the middle of a listing ends it without an error and keeps what came before, here
  // 2 x 1000 entries. No callback then carries the last flag, so a callback cannot count on seeing
  // it.
  ResponderScript gone_on_three;
  gone_on_three.entries = 2500;
  gone_on_three.fail_page = 3;
  gone_on_three.fail_code = ldap::kNoSuchObject;
  const std::vector<Case> cases = {
      {"no paging control", no_control, 30, {{30, true}}},
      {"32 on page 3", gone_on_three, 2000, {{1000, false}, {1000, false}}},
  };
  for (const auto& c : cases) {
    LdapResponder responder(c.script);
    // The responder is bound to with arbitrary credentials, as its script sets no bind failure.
    auto bound = dialer_->DialBind(responder.host(), responder.port(), false, "cn=svc", "x");
    ASSERT_TRUE(bound) << bound.error().Text();
    std::vector<std::pair<size_t, bool>> pages;
    auto r = (*bound)->ListByPaging(
        1000,
        [&](int, const model::LDAPEntries& entries, bool last) {
          pages.emplace_back(entries.size(), last);
          return Ok();
        },
        LdapResponder::kBase, "(objectClass=*)");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Entries.size(), c.entries) << c.name;
    EXPECT_EQ(pages, c.pages) << c.name;
  }

  // Unlike result 32, a busy server on page 2 fails the whole listing. The five entries of page 1
  // are not returned as if they were the full answer.
  ResponderScript busy;
  busy.entries = 10;
  busy.fail_page = 2;
  busy.fail_code = 51;
  LdapResponder responder(busy);
  auto bound = dialer_->DialBind(responder.host(), responder.port(), false, "cn=svc", "x");
  ASSERT_TRUE(bound);
  auto failed = (*bound)->ListByPaging(5, nullptr, LdapResponder::kBase, "(objectClass=*)");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "LDAP Result Code 51 \"Busy\": ldap error");
}

TEST_F(DirectoryLdapTest, MissingBaseGivesEmptyAnswers) {
  auto bound = BindShared();
  ASSERT_TRUE(bound);
  const std::string missing = "ou=nowhere,dc=tavix,dc=test";
  // Listings and Exist take a missing base as no entries, while Get and GetByDN, which must
  // deliver one entry, answer with DoesntExist.
  auto list = bound->List(missing, "(objectClass=*)");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());
  bool called = false;
  auto paged = bound->ListByPaging(
      1000,
      [&](int, const model::LDAPEntries&, bool) {
        called = true;
        return Ok();
      },
      missing, "(objectClass=*)");
  ASSERT_TRUE(paged);
  EXPECT_TRUE(paged->Entries.empty());
  // With nothing to hand over the callback is not called even once, so it cannot serve as the
  // signal that a listing has ended.
  EXPECT_FALSE(called);
  auto get = bound->Get(missing, "(objectClass=*)");
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().Is(model::DoesntExist()));
  auto by_dn = bound->GetByDN(missing);
  ASSERT_FALSE(by_dn);
  EXPECT_TRUE(by_dn.error().Is(model::DoesntExist()));
  auto exist = bound->Exist(missing, "(objectClass=*)");
  ASSERT_TRUE(exist);
  EXPECT_FALSE(*exist);
  EXPECT_TRUE(logger_->Has("LDAP No Such Object (32) for base \"" + missing +
                           "\", treating as empty list"));
  // Exist logs its own wording, so the log tells which kind of search met the missing base.
  EXPECT_TRUE(logger_->Has("for exist check base \"" + missing + "\", treating as no entries"));
}

TEST_F(DirectoryLdapTest, OneEntrySearchesAndExist) {
  auto bound = BindShared();
  ASSERT_TRUE(bound);
  // The filter names one seeded user, and Get succeeds when exactly one entry matches.
  auto one = bound->Get(SlapdServer::kBase, "(uid=" + testing::SeedUserUid(42) + ")", {"mail"});
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->DN, testing::SeedUserDn(42));
  EXPECT_EQ(one->GetAttributeValues("mail"), std::vector<std::string>{testing::SeedUserMail(42)});
  auto by_dn = bound->GetByDN(testing::SeedUserDn(42));
  ASSERT_TRUE(by_dn);
  EXPECT_TRUE(by_dn->HasAttribute("uid"));
  // Several matches are an error of their own: Get does not pick the first entry.
  auto many = bound->Get(SlapdServer::kBase, testing::kSeedUserFilter);
  ASSERT_FALSE(many);
  EXPECT_TRUE(many.error().Is(model::TooManyEntries()));
  // The base exists but nothing matches, which gives the same error as a missing base.
  auto none = bound->Get(SlapdServer::kBase, "(uid=nobody)");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(model::DoesntExist()));
  // Many matches under size limit 1: the server answers code 4.
  auto several = bound->Exist(SlapdServer::kBase, testing::kSeedUserFilter);
  // The size limit answer proves that an entry exists, so it must read as true and not as a failed
  // search.
  ASSERT_TRUE(several) << several.error().Text();
  EXPECT_TRUE(*several);
  auto single = bound->Exist(SlapdServer::kBase, "(uid=" + testing::SeedUserUid(1) + ")");
  ASSERT_TRUE(single);
  EXPECT_TRUE(*single);
  auto nobody = bound->Exist(SlapdServer::kBase, "(uid=nobody)");
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(*nobody);
  // A filter wrapped in a further pair of parentheses reads as the filter.
  auto wrapped = bound->List(SlapdServer::kBase, "((uid=user-000*))", {"uid"});
  ASSERT_TRUE(wrapped) << wrapped.error().Text();
  EXPECT_EQ(wrapped->size(), 10u);
  auto second = bound->List(SlapdServer::kSecondBase, "(uid=second-*)");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 5u);
}

TEST_F(DirectoryLdapTest, SixteenListingsAtOnceOnOneConnection) {
  auto bound = BindShared();
  ASSERT_TRUE(bound);
  std::vector<std::future<Result<LdapSearchResult>>> runs;
  // Each run looks for a different employee number, from 7 for i = 0 to 1507 for i = 15, all
  // within the seeded users. If answers were mixed up between searches, a run would return the
  // wrong DN.
  for (int i = 0; i < 16; ++i) {
    // i is captured by value because the loop changes it while the threads run. The connection is
    // captured by reference, which holds because the futures are declared after it and wait for
    // their threads when destroyed, even if an assertion ends the test early.
    runs.push_back(std::async(std::launch::async, [&, i] {
      return bound->ListByPaging(1000, nullptr, SlapdServer::kBase,
                                 fmt::format("(employeeNumber={})", i * 100 + 7), {"uid"});
    }));
  }
  for (int i = 0; i < 16; ++i) {
    auto r = runs[i].get();
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->Entries.size(), 1u);
    EXPECT_EQ(r->Entries.Items[0].DN, testing::SeedUserDn(i * 100 + 7));
  }
}

TEST_F(DirectoryLdapTest, LdapsWithTheTestCaAndClientCertificates) {
  auto& s = SharedSlapd();
  auto ok = dialer_->DialBind("127.0.0.1", s.tls_port(), true, SlapdServer::kAdminDn,
                              SlapdServer::kAdminPassword);
  ASSERT_TRUE(ok) << ok.error().Text();

  SlapdOptions other;
  // This server's certificate carries another name than the one dialled. The handshake must fail
  // for the name, although the credentials are right.
  other.other_name_cert = true;
  SlapdServer wrong_name(other);
  auto mismatch = dialer_->DialBind("127.0.0.1", wrong_name.tls_port(), true, SlapdServer::kAdminDn,
                                    SlapdServer::kAdminPassword);
  ASSERT_FALSE(mismatch);
  // A TLS failure is reported as an unreachable directory, so the administrator is not sent
  // looking for a wrong password.
  EXPECT_EQ(CodeOf(mismatch.error()), "CODE_DIRECTORY_UNREACHABLE_LDAP");
  EXPECT_TRUE(logger_->Has("DialTLS failed LDAP Result Code 200"));

  SlapdOptions demanding;
  // The server now asks for a client certificate and ends the connection of a client that offers
  // none.
  demanding.demand_client_cert = true;
  SlapdServer strict(demanding);
  const auto& pki = SharedTestPki();
  dialer_->SetClientCert(model::ClientCert{pki.client.cert_pem, pki.client.key_pem, "c", "k"});
  // True needs both a certificate and its key. Further down it turns false for an empty key and
  // for no certificate at all.
  EXPECT_TRUE(dialer_->ValidateCert());
  auto with_cert = dialer_->DialBind("127.0.0.1", strict.tls_port(), true, SlapdServer::kAdminDn,
                                     SlapdServer::kAdminPassword);
  EXPECT_TRUE(with_cert) << with_cert.error().Text();

  // The certificate and the key come from different pairs, so they cannot be loaded together.
  dialer_->SetClientCert(model::ClientCert{pki.client.cert_pem, pki.localhost.key_pem, "c", "k"});
  auto pair = dialer_->Dial("127.0.0.1", strict.tls_port(), true);
  ASSERT_FALSE(pair);
  // Dial names the cause in its text, while DialBind gives the same failure the unreachable code.
  EXPECT_NE(pair.error().Text().find("load cert failed"), std::string::npos);
  auto pair_bind = dialer_->DialBind("127.0.0.1", strict.tls_port(), true, "cn=x", "y");
  ASSERT_FALSE(pair_bind);
  EXPECT_EQ(CodeOf(pair_bind.error()), "CODE_DIRECTORY_UNREACHABLE_LDAP");

  // With the key empty no certificate is offered: the demanding server
  // refuses, the ordinary one serves.
  dialer_->SetClientCert(model::ClientCert{pki.client.cert_pem, "", "c", ""});
  EXPECT_FALSE(dialer_->ValidateCert());
  auto without = dialer_->DialBind("127.0.0.1", strict.tls_port(), true, SlapdServer::kAdminDn,
                                   SlapdServer::kAdminPassword);
  EXPECT_FALSE(without);
  // The same dialer still reaches a server that does not demand a certificate, so an incomplete
  // pair does not block TLS as such.
  auto ordinary = dialer_->DialBind("127.0.0.1", s.tls_port(), true, SlapdServer::kAdminDn,
                                    SlapdServer::kAdminPassword);
  EXPECT_TRUE(ordinary) << ordinary.error().Text();
  dialer_->SetClientCert(std::nullopt);
  EXPECT_FALSE(dialer_->ValidateCert());
  // These words stand in the header of a PEM private key. The check comes last so that it covers
  // the failed load of the mismatched pair as well.
  EXPECT_FALSE(logger_->Has("PRIVATE KEY"));
}

TEST_F(DirectoryLdapTest, PingAndClose) {
  // This test kills its server, so it starts one of its own and leaves the shared one alone.
  SlapdServer slapd;
  auto conn = dialer_->Dial(slapd.host(), slapd.port(), false);
  ASSERT_TRUE(conn) << conn.error().Text();
  // Upgrade gives a second wrapper over the same connection, and both can ping while it is open.
  auto bound = (*conn)->Upgrade(SlapdServer::kAdminDn, SlapdServer::kAdminPassword);
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_TRUE((*conn)->Ping());
  EXPECT_TRUE((*bound)->Ping());
  // Closing the bound wrapper ends the shared connection.
  EXPECT_TRUE((*bound)->Close());
  EXPECT_TRUE((*bound)->IsClosed());
  // The first wrapper was not closed itself, yet it reports ErrClosed, because the two share one
  // connection.
  auto ping = (*conn)->Ping();
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().Is(closer::ErrClosed()));
  EXPECT_TRUE((*conn)->IsClosed());
  EXPECT_TRUE((*conn)->Close());  // a second close is no error

  // Needs a new connection, as the earlier one is closed for good.
  auto fresh = dialer_->DialBind(slapd.host(), slapd.port(), false, SlapdServer::kAdminDn,
                                 SlapdServer::kAdminPassword);
  ASSERT_TRUE(fresh);
  slapd.Kill();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The client may notice the lost server only some time after the kill, so pings are repeated
  // until one fails. The deadline keeps the test from hanging if none does.
  while ((*fresh)->Ping() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // Once the loss is noticed the connection counts as closed, and a ping gives the same kind of
  // answer as after a Close.
  auto dead = (*fresh)->Ping();
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().Text(), "Closed");
  EXPECT_TRUE((*fresh)->IsClosed());

  // A port on which nothing listens, so the connection is refused straight away instead of timing
  // out.
  int port = testing::FreeLoopbackPort();
  // Dial hands back the bare network error with its result code 200, and the code and reason for
  // the administrator are added in DialBind.
  auto refused = dialer_->Dial("127.0.0.1", port, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "LDAP Result Code 200 \"Network Error\": ldap error");
  EXPECT_TRUE(logger_->Has("Dial failed LDAP Result Code 200"));
  auto unreachable = dialer_->DialBind("127.0.0.1", port, false, "cn=x", "y");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(CodeOf(unreachable.error()), "CODE_DIRECTORY_UNREACHABLE_LDAP");
  // The reason includes the scheme, host and port that were tried, so a mistyped address shows.
  EXPECT_EQ(ReasonOf(unreachable.error()),
            "dial failed: connection refused by ldap://127.0.0.1:" + std::to_string(port));
}

// Before, a bind that got no answer in time was reported as a refused one.
TEST_F(DirectoryLdapTest, SilentDirectoryIsUnreachable) {
  // The connection itself is accepted, so the failure arises while waiting for the bind answer.
  // That is why the reason below speaks of the bind parameters and not of dialling.
  LdapResponder silent({.silent = true});
  DialerOptions options;
  // Short, so the test ends quickly. The reason gives it in seconds: 200 ms becomes "0.2 s".
  options.response_timeout = std::chrono::milliseconds(200);
  // A separate dialer is needed because the fixture's one was built without this time-out. It
  // writes to the same logger, which the check below searches.
  auto dialer = NewDialer(logger_, options);
  auto bound = dialer->DialBind(silent.host(), silent.port(), false, "cn=svc", "secret");
  ASSERT_FALSE(bound);
  EXPECT_EQ(CodeOf(bound.error()), "CODE_DIRECTORY_UNREACHABLE_LDAP");
  // The time-out is the cause the log shows, and the answer's.
  EXPECT_TRUE(logger_->Has("response timed out"));
  EXPECT_EQ(ReasonOf(bound.error()), "test bind params failed: no answer from ldap://127.0.0.1:" +
                                         std::to_string(silent.port()) + " in 0.2 s");
}

}  // namespace
}  // namespace tavix::directory
