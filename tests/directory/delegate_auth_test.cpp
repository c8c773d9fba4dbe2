// Delegated log-in and the settings test against a real slapd seeded with a
// few users whose mail or DN is made to trip a careless filter or suffix test.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "directory/codes.h"
#include "directory/directory_world.h"
#include "lib/errors/errs.h"
#include "support/ldap_seed.h"

namespace tavix::directory {
namespace TAVIX_TEST_UNIT {

using ::tavix::testing::SeedUserDn;
using ::tavix::testing::SeedUserMail;
using ::tavix::testing::SeedUserPassword;
using ::tavix::testing::SlapdServer;
using testing::V;
using testing::World;

// Builds one LDIF entry. The DN is used as given, so the caller must escape it, while cn takes the
// plain value: "Eve\,ou=eng" in the DN is "Eve,ou=eng" as cn. The blank line at the end separates
// entries, which lets results be appended to a seed.
std::string Person(const std::string& dn, const std::string& cn, const std::string& mail,
                   const std::string& password, bool names = true) {
  std::string s = "dn: " + dn + "\nobjectClass: inetOrgPerson\ncn: " + cn + "\nsn: " + cn +
                  "\nmail: " + mail + "\nuserPassword: " + password + "\n";
  if (names) s += "givenName: Given\n";
  return s + "\n";
}

// One server for all tests here, started by the first call and kept for the whole run. Tests must
// leave its entries unchanged, as later tests count on the same seed. The entries added below each
// target one way a look-up or unit check can go wrong.
SlapdServer& Slapd() {
  static SlapdServer* server = [] {
    auto seed = ::tavix::testing::MakeSeedLdif({.users = 30, .groups = 3, .second_base_users = 2});
    // "cn=Mallory ou=people" ends in "ou=people,dc=tavix,dc=test" without
    // lying below ou=people.
    seed.first += Person("cn=Mallory ou=people,dc=tavix,dc=test", "Mallory ou=people",
                         "mallory@tavix.test", "mallory-pw");
    // "cn=Eve\,ou=eng" lies directly below ou=people: the comma is part of
    // its name.
    seed.first += Person("cn=Eve\\,ou=eng,ou=people,dc=tavix,dc=test", "Eve,ou=eng",
                         "eve@tavix.test", "eve-pw");
    // The mail is a single star. Put unescaped into a filter it becomes (mail=*), which matches
    // every entry that has a mail.
    seed.first += Person("cn=star,ou=people,dc=tavix,dc=test", "star", "*", "star-pw");
    // Unescaped, this address would close its own filter term and open a second one:
    // (mail=a*)(mail=*).
    seed.first += Person("cn=tricky,ou=people,dc=tavix,dc=test", "tricky", "a*)(mail=*", "t-pw");
    // Two users with the same mail and the same password, so that only the number of matches can
    // be the reason for a refusal.
    seed.first += Person("cn=dup1,ou=people,dc=tavix,dc=test", "dup1", "dup@tavix.test", "d");
    seed.first += Person("cn=dup2,ou=people,dc=tavix,dc=test", "dup2", "dup@tavix.test", "d");
    // The same kind of pair below the second base, for the settings test, which searches there as
    // well.
    seed.second += Person("cn=twin1,ou=people,dc=second,dc=test", "twin1", "twin@second.test", "t");
    seed.second += Person("cn=twin2,ou=people,dc=second,dc=test", "twin2", "twin@second.test", "t");
    return new SlapdServer({.seed_ldif = seed.first, .second_seed_ldif = seed.second});
  }();
  return *server;
}

// A world with LDAP set up against the shared server and the second base registered as an extra
// one. Tests that need the state before set-up use World directly.
struct Fixture : World {
  Fixture() : World(&Slapd()) {
    auto p = Ldap();
    p.ExternalBaseDNs = V{SlapdServer::kSecondBase};
    auto s = svc->LdapSetup(ctx, p);
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(s.has_value()) << s.error().Text();
  }
  // Connects the units of these DNs.
  void ConnectUnits(const V& dns) {
    std::vector<model::AdOu> ous;
    for (const auto& dn : dns) {
      model::AdOu ou;
      ou.DN = dn;
      ou.OuID = "id-" + dn;
      ous.push_back(ou);
    }
    auto saved = ou_dao->SaveOnly(ctx, ous);
    ASSERT_TRUE(saved.has_value());
    V ids;
    for (const auto& ou : *saved) ids.push_back(ou.UniqueID);
    ASSERT_TRUE(svc->UpdateAdConnectOus(ctx, false, ids).has_value());
  }
  // Turns a result into one comparable string: "ok " with the DN, else the error code, else the
  // plain error text. The prefix keeps a success from being mistaken for a code.
  std::string Code(const Result<model::LdapUser>& r) {
    if (r) return "ok " + r->DN;
    auto code = errs::GetWrappedErrorCode(r.error());
    return code ? code->code : r.error().Text();
  }
};

// Covers the password check and the literal handling of addresses, with no units connected and so
// no limit on where a user lies.
TEST(DelegateAuth, PasswordsAndLiteralAddresses) {
  Fixture f;
  auto ok = f.svc->DelegateAuth(f.ctx, SeedUserMail(1), SeedUserPassword(1), true);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->DN, SeedUserDn(1));
  EXPECT_EQ(ok->Email, SeedUserMail(1));
  EXPECT_EQ(f.Code(f.svc->DelegateAuth(f.ctx, SeedUserMail(1), "wrong", true)),
            kCodeInvalidCredentials);
  // Without the check the look-up alone answers.
  EXPECT_EQ(f.Code(f.svc->DelegateAuth(f.ctx, SeedUserMail(1), "", false)), "ok " + SeedUserDn(1));
  // An empty password is refused by the client before any bind is sent.
  auto empty = f.svc->DelegateAuth(f.ctx, SeedUserMail(1), "", true);
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().Text().find("206"), std::string::npos) << empty.error().Text();

  // Filter characters are compared as the literal address.
  EXPECT_EQ(f.Code(f.svc->DelegateAuth(f.ctx, "*", "star-pw", true)),
            "ok cn=star,ou=people,dc=tavix,dc=test");
  EXPECT_EQ(f.Code(f.svc->DelegateAuth(f.ctx, "a*)(mail=*", "t-pw", true)),
            "ok cn=tricky,ou=people,dc=tavix,dc=test");
  // Taken literally, this address belongs to nobody. Used as a pattern that matches several users,
  // it would give the too-many code instead.
  EXPECT_EQ(f.Code(f.svc->DelegateAuth(f.ctx, "user-*", "", false)), kCodeUserDoesNotExist);
  auto missing = f.svc->GetUserByEmail(f.ctx, "nobody@tavix.test");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(
      missing.error().Text().find("user nobody@tavix.test does not exist") != std::string::npos,
      true);
  // The password is right for both entries, yet the log-in is refused: an address that does not
  // name exactly one user is not resolved by trying passwords.
  EXPECT_EQ(f.Code(f.svc->DelegateAuth(f.ctx, "dup@tavix.test", "d", true)), kCodeTooManyReturned);
  // Users of the extra base DN are not searched.
  EXPECT_EQ(f.Code(f.svc->DelegateAuth(f.ctx, "second-00@second.test", "second-pass-00", true)),
            kCodeUserDoesNotExist);
  for (const auto& line : f.logger->Lines()) {
    EXPECT_EQ(line.find(SeedUserPassword(1)), std::string::npos) << line;
  }
}

// Each refusal uses the user's correct password, so only the place in the tree can cause it. The
// answer is the same code as for a wrong password.
TEST(DelegateAuth, OnlyUsersInsideTheConnectedUnits) {
  Fixture f;
  f.ConnectUnits({"ou=people,dc=tavix,dc=test"});
  EXPECT_EQ(f.Code(f.svc->DelegateAuth(f.ctx, SeedUserMail(2), SeedUserPassword(2), true)),
            "ok " + SeedUserDn(2));
  // The DN ends in the unit's text but has a space before it, not a separating comma, so it is a
  // sibling of ou=people.
  EXPECT_EQ(f.Code(f.svc->DelegateAuth(f.ctx, "mallory@tavix.test", "mallory-pw", true)),
            kCodeInvalidCredentials);

  f.ConnectUnits({"ou=eng,ou=people,dc=tavix,dc=test"});
  // User 0 lives in ou=people, outside ou=eng: refused as a wrong password is,
  // with or without the check.
  EXPECT_EQ(f.Code(f.svc->DelegateAuth(f.ctx, SeedUserMail(0), SeedUserPassword(0), true)),
            kCodeInvalidCredentials);
  EXPECT_EQ(f.Code(f.svc->DelegateAuth(f.ctx, SeedUserMail(0), "", false)),
            kCodeInvalidCredentials);
  EXPECT_EQ(f.Code(f.svc->DelegateAuth(f.ctx, SeedUserMail(1), SeedUserPassword(1), true)),
            "ok " + SeedUserDn(1));
  // A name holding an escaped comma is no unit.
  EXPECT_EQ(f.Code(f.svc->DelegateAuth(f.ctx, "eve@tavix.test", "eve-pw", true)),
            kCodeInvalidCredentials);
  EXPECT_EQ(f.Code(f.svc->DelegateAuth(f.ctx, "eve@tavix.test", "", false)),
            kCodeInvalidCredentials);
}

TEST(DelegateAuth, ANulInTheAddressOrPasswordIsRefusedBeforeAnySearch) {
  Fixture f;
  // The length is given because a plain literal would end at the NUL and yield an empty string.
  // The five bytes are the NUL and "junk".
  const std::string nul("\0junk", 5);
  // Cut off at the NUL, address and password would both be right, so a success here would mean the
  // rest was silently dropped.
  EXPECT_EQ(f.Code(f.svc->DelegateAuth(f.ctx, SeedUserMail(1) + nul, SeedUserPassword(1), true)),
            kCodeInvalidCredentials);
  EXPECT_EQ(f.Code(f.svc->DelegateAuth(f.ctx, SeedUserMail(1), SeedUserPassword(1) + nul, true)),
            kCodeInvalidCredentials);
  EXPECT_EQ(f.Code(f.svc->DelegateAuth(f.ctx, SeedUserMail(1) + nul, "", false)),
            kCodeInvalidCredentials);
}

TEST(DelegateAuth, NotActivatedAndNoUserSchema) {
  // World without the Fixture set-up: the kind is chosen but LDAP is not activated.
  World w(&Slapd());
  ASSERT_TRUE(w.svc->InitLdapByType(w.ctx, "ldap").has_value());
  auto r = w.svc->DelegateAuth(w.ctx, SeedUserMail(1), SeedUserPassword(1), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errs::IsCode(r.error(), kCodeLdapDeactivated));
  // The activation check comes before the network, so no connection was dialled.
  EXPECT_EQ(w.dialer->dials, 0);

  Fixture f;
  auto m = *f.svc->GetLdapIntegrationConfig(f.ctx);
  m.AttributeSchema.reset();
  ASSERT_TRUE(f.svc->UpdateLdapIntegrationConfig(f.ctx, m).has_value());
  auto none = f.svc->DelegateAuth(f.ctx, SeedUserMail(1), SeedUserPassword(1), true);
  ASSERT_FALSE(none.has_value());
  // A missing user schema gives a plain error without a code, so callers cannot match it by code.
  EXPECT_FALSE(errs::GetWrappedErrorCode(none.error()).has_value()) << none.error().Text();
}

// Odd callers send the right password and even ones a wrong one, all at the same time. Caller 3
// must get "ok " and the DN of user 3, caller 4 the refusal; answers mixed up between threads
// would break the pattern.
TEST(DelegateAuth, ConcurrentLogInsEachGetTheirOwnAnswer) {
  Fixture f;
  constexpr int kCallers = 20;
  std::latch go(kCallers);
  std::vector<std::string> got(kCallers);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        // Holds each thread until all 20 have arrived, so that the log-ins overlap and do not run
        // one after another.
        go.arrive_and_wait();
        got[i] = f.Code(f.svc->DelegateAuth(f.ctx, SeedUserMail(i),
                                            i % 2 ? SeedUserPassword(i) : "wrong", true));
      });
    }
  }
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(got[i], i % 2 ? "ok " + SeedUserDn(i) : std::string(kCodeInvalidCredentials)) << i;
  }
}

TEST(SettingsTest, FindsTheSampleUserOrTellsWhichQueryFailed) {
  Fixture f;
  // Runs one settings test. The call itself must succeed even if the query fails or finds nobody,
  // as that outcome is told in Message with User left empty.
  auto run = [&](std::string filter, std::string mail) {
    model::CheckIntegrationConfig in;
    in.UserFilter = std::move(filter);
    in.Mail = std::move(mail);
    in.UniqueIdentifier = "entryUUID";
    in.UserField = V{"ignored"};
    auto r = f.svc->CheckIntegrationConfig(f.ctx, in);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(model::CheckIntegrationConfigResp{});
  };
  const std::string person = "objectClass=inetOrgPerson";

  // Found only under the second DN: no message.
  auto second = run(person, "second-01@second.test");
  ASSERT_TRUE(second.User.has_value()) << second.Message;
  EXPECT_EQ(second.Message, "");
  EXPECT_EQ(second.User->DN, ::tavix::testing::SeedSecondUserDn(1));
  EXPECT_EQ(second.User->Mail, "second-01@second.test");
  EXPECT_EQ(second.User->SN, "01");
  EXPECT_EQ(second.User->CN, "");  // not among the mapping's attributes
  EXPECT_FALSE(second.User->UniqueIdentifier.empty());

  // Two entries under the last DN tried.
  auto dup = run(person, "twin@second.test");
  EXPECT_FALSE(dup.User.has_value());
  EXPECT_TRUE(dup.Message.starts_with("Based on your settings")) << dup.Message;
  EXPECT_TRUE(dup.Message.ends_with("TooManyEntries")) << dup.Message;

  // The filter closes its own group and opens an empty one, giving
  // (&(objectClass=inetOrgPerson)()(mail=... as the text below shows. The administrator's filter
  // is inserted as written, unlike the address.
  auto broken = run("objectClass=inetOrgPerson)(", SeedUserMail(1));
  EXPECT_FALSE(broken.User.has_value());
  EXPECT_TRUE(broken.Message.starts_with(
      "Based on your settings, the following search query was used and failed to return an "
      "object: [Query: (&(objectClass=inetOrgPerson)()(mail="))
      << broken.Message;

  // The address is a value: "*" is no pattern.
  auto star = run(person, "user-*");
  EXPECT_FALSE(star.User.has_value());
  // The star appears as \2a, its hexadecimal code in LDAP filter escaping. An empty result also
  // has its own wording, different from that of a failed query.
  EXPECT_EQ(star.Message,
            "User not found while executing query: (&(" + person + ")(mail=user-\\2a))");

  // Without names in the searched attributes, the name is one space.
  auto m = *f.svc->GetLdapIntegrationConfig(f.ctx);
  // A reference into m, so the erased attributes are gone from the record that is sent to the
  // update.
  auto& attrs = m.AttributeSchema->Find("user")->Attributes;
  attrs.erase("first_name");
  attrs.erase("last_name");
  ASSERT_TRUE(f.svc->UpdateLdapIntegrationConfig(f.ctx, m).has_value());
  auto plain = run(person, SeedUserMail(3));
  ASSERT_TRUE(plain.User.has_value()) << plain.Message;
  EXPECT_EQ(plain.User->Name, " ");

  auto logs = World::AwaitLogs(f.local, 1);
  size_t tests = 0;
  for (const auto& l : logs) {
    // Other events may be in the log as well, so only those of the settings test are counted.
    if (l["event"]["type"] != "identity.directory.config.test") continue;
    ++tests;
    EXPECT_EQ(l["event"]["result"], "SUCCESS");
    EXPECT_EQ(l["target"][0]["display_name"], "LDAP");
  }
  // One event for each of the five runs. All report SUCCESS, including the three that found no
  // single user, because the test itself was carried out.
  EXPECT_EQ(tests, 5u);
}

}  // namespace
}  // namespace tavix::directory
