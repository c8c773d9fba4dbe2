/*
 * Covers checking and completing the parameters of a directory registration. Validate does both:
 * it trims the texts in place, derives base DNs from Google domains, and returns the first failed
 * check as a text. Which checks apply depends on the directory kind, so the cases start from
 * Complete and spoil one field after another. Further tests cover the default kind, the merged
 * base DN list, the client certificate predicates and the check of search bases.
 */
#include "data/directory/registration.h"

#include <gtest/gtest.h>

#include "data/define/dn.h"

namespace tavix::model {
namespace TAVIX_TEST_UNIT {

// The bind DN is in email form because the "ad" kind accepts no other, which makes these
// parameters valid for each LDAP kind listed below.
RegistrationParams Complete(std::string kind) {
  RegistrationParams p;
  p.LdapImpl = std::move(kind);
  p.Host = "ldap.ex.com";
  p.Port = 389;
  p.BindDn = "admin@ex.com";
  p.RootDn = "dc=ex,dc=com";
  return p;
}

TEST(RegistrationParamsTest, ValidateTexts) {
  struct Case {
    std::string name;
    RegistrationParams params;
    std::string want;  // "" when valid
  };
  std::vector<Case> cases;
  // The common checks, in their order, for every LDAP kind and the empty one.
  for (std::string kind : {"", "ldap", "jumpcloud", "okta-ldap", "ad", "google-ldap", "other"}) {
    // The fields are spoilt in the reverse order of the checks and stay spoilt. When the port is
    // set to 0, the bind DN and root DN are already empty, so the answer "port is required" proves
    // that the port is checked before them. Each case stores its own copy of p.
    auto p = Complete(kind);
    cases.push_back({kind + " complete", p, ""});
    p.RootDn.clear();
    cases.push_back({kind + " root", p, "root_dn is required"});
    p.BindDn.clear();
    cases.push_back({kind + " bind", p, "bind_dn is required"});
    p.Port = 0;
    cases.push_back({kind + " port", p, "port is required"});
    // Blanks alone count as missing, since the host is trimmed before it is checked.
    p.Host = "   ";
    cases.push_back({kind + " host", p, "host is required"});
  }
  {
    auto p = Complete("ad");
    p.Host = "  ldap.ex.com ";
    p.BindDn = "CN=admin,DC=ex";
    cases.push_back({"ad bind dn form", p, "bind_dn should be in email format"});
    // The bind DN is still in the wrong form here, so this shows that the common checks run before
    // the one for "ad".
    p.Host.clear();
    cases.push_back({"ad common first", p, "host is required"});
    p = Complete("ldap");
    p.BindDn = "cn=admin,dc=ex";
    cases.push_back({"ldap bind dn any form", p, ""});
    p.BindPassword.clear();
    cases.push_back({"password not checked", p, ""});
  }
  {
    // Starts from empty parameters, without host, port or root DN: this kind has its own checks in
    // place of the common ones. Each step below fills one field and so moves on to the next
    // message.
    RegistrationParams p;
    p.LdapImpl = "entra-id";
    cases.push_back({"entra absent", p, "EntraID config is required"});
    p.EntraID = EntraIDConfig{};
    cases.push_back({"entra domain", p, "EntraID domain is required"});
    p.EntraID->Domain = "ex.com";
    cases.push_back({"entra client id", p, "EntraID client id is required"});
    p.EntraID->ClientID = "id";
    cases.push_back({"entra secret", p, "EntraID client secret is required"});
    p.EntraID->ClientSecret = "s";
    cases.push_back({"entra complete, no host", p, ""});
  }
  {
    auto p = Complete("google-ldap");
    p.GoogleDomains = std::vector<std::string>{"bad domain"};
    cases.push_back({"google bad domain", p, "invalid google domains: invalid domain: bad domain"});
  }
  // The reference is not const because Validate changes the parameters it checks.
  for (auto& c : cases) {
    auto got = c.params.Validate();
    if (c.want.empty()) {
      // The streamed error text is evaluated only if the expectation fails, so a valid result is
      // not asked for its error.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
  }
}

TEST(RegistrationParamsTest, ValidateTrimsAndCompletesGoogle) {
  auto p = Complete("ad");
  p.Host = " \tldap.ex.com\n";
  p.BindDn = " admin@ex.com ";
  p.RootDn = " dc=ex,dc=com ";
  // The blank entry is trimmed to "" but keeps its place in the list.
  p.ExternalBaseDNs = std::vector<std::string>{" ou=a,dc=ex ", "  "};
  ASSERT_TRUE(p.Validate().has_value());
  EXPECT_EQ(p.Host, "ldap.ex.com");
  EXPECT_EQ(p.BindDn, "admin@ex.com");
  EXPECT_EQ(p.RootDn, "dc=ex,dc=com");
  EXPECT_EQ(p.ExternalBaseDNs, (std::vector<std::string>{"ou=a,dc=ex", ""}));

  // The domains become base DNs; the first one is the root DN when none is set.
  auto g = Complete("google-ldap");
  g.RootDn.clear();
  // "other.org" is already present as "dc=other,dc=org" and "example.com" comes twice, so only one
  // new base DN is appended after the existing one.
  g.GoogleDomains = std::vector<std::string>{"example.com", "other.org", "example.com"};
  g.ExternalBaseDNs = std::vector<std::string>{"dc=other,dc=org"};
  ASSERT_TRUE(g.Validate().has_value());
  // Each label of the domain becomes a dc component: "example.com" gives "dc=example,dc=com". The
  // derived root DN stays in the external list as well.
  EXPECT_EQ(g.RootDn, "dc=example,dc=com");
  EXPECT_EQ(g.ExternalBaseDNs, (std::vector<std::string>{"dc=other,dc=org", "dc=example,dc=com"}));

  // A set root DN stays; no domains add nothing.
  auto kept = Complete("google-ldap");
  kept.GoogleDomains = std::vector<std::string>{"example.com"};
  ASSERT_TRUE(kept.Validate().has_value());
  EXPECT_EQ(kept.RootDn, "dc=ex,dc=com");
  EXPECT_EQ(kept.ExternalBaseDNs, (std::vector<std::string>{"dc=example,dc=com"}));
  // An empty domain list offers nothing to derive a root DN from, so the common check still fails.
  auto empty = Complete("google-ldap");
  empty.RootDn.clear();
  empty.GoogleDomains = std::vector<std::string>{};
  auto s = empty.Validate();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "root_dn is required");
}

TEST(RegistrationParamsTest, DefaultsAndBaseDns) {
  struct Case {
    std::string kind, type, want;
  };
  // A set kind wins over the type. Otherwise the type is compared with its exact case: "LDAP"
  // gives "ldap", but "ldap" falls back to "ad" like an empty type.
  for (const auto& c : std::vector<Case>{{"", "AD", "ad"},
                                         {"", "LDAP", "ldap"},
                                         {"", "ldap", "ad"},
                                         {"", "", "ad"},
                                         {"okta-ldap", "AD", "okta-ldap"}}) {
    RegistrationParams p;
    p.LdapImpl = c.kind;
    p.Type = c.type;
    EXPECT_EQ(p.GetDefaultImplIfNull(), c.want) << c.kind << "/" << c.type;
  }
  RegistrationParams p;
  p.RootDn = "dc=ex";
  p.ExternalBaseDNs = std::vector<std::string>{"dc=ex", "dc=y", "", "dc=y", ""};
  // The root DN comes first and repeats are dropped at their later place. An empty entry is kept,
  // but only once.
  EXPECT_EQ(p.GetAllBaseDn(), (std::vector<std::string>{"dc=ex", "dc=y", ""}));
  p.ExternalBaseDNs.reset();
  EXPECT_EQ(p.GetAllBaseDn(), (std::vector<std::string>{"dc=ex"}));
}

TEST(ClientCertTest, Predicates) {
  ClientCert c{"crt", "key", "a.crt", "a.key"};
  EXPECT_TRUE(c.IsValid());
  EXPECT_FALSE(c.IsEmpty());
  // Only the certificate and key contents are compared; the two file names may differ.
  EXPECT_TRUE(c.Equal(ClientCert{"crt", "key", "other.crt", ""}));
  EXPECT_FALSE(c.Equal(ClientCert{"crt", "key2", "a.crt", "a.key"}));
  // A certificate without its key is neither valid nor empty, so the two predicates are not
  // opposites.
  EXPECT_FALSE((ClientCert{"crt", "", "", ""}.IsValid()));
  EXPECT_FALSE((ClientCert{"crt", "", "", ""}.IsEmpty()));
  // File names alone do not make it non-empty.
  EXPECT_TRUE((ClientCert{"", "", "a.crt", "a.key"}.IsEmpty()));
}

TEST(ValidateSearchBasesTest, FirstFailureIsTheParsersError) {
  // Empty bases and an absent list are accepted, as is an empty entry inside the list below.
  EXPECT_TRUE(ValidateSearchBases("", "", std::nullopt).has_value());
  EXPECT_TRUE(ValidateSearchBases("ou=g,dc=ex", "ou=u,dc=ex", std::vector<std::string>{"", "dc=ex"})
                  .has_value());
  // Reads the error without a check, so it may only be called with text that fails to parse.
  auto parser_error = [](std::string_view dn) {
    return define::ParseDistinguishedName(dn).error().Text();
  };
  auto s = ValidateSearchBases("", "ou", std::nullopt);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), parser_error("ou"));
  // Both bases are bad, and the group base, passed first, is the one reported.
  s = ValidateSearchBases("cn", "ou", std::nullopt);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), parser_error("cn"));
  // A valid entry does not end the check: the second one is still reached, where the backslash is
  // followed by letters that are not hex digits.
  s = ValidateSearchBases("", "", std::vector<std::string>{"dc=ex", "x=\\zz"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), parser_error("x=\\zz"));
}

}  // namespace
}  // namespace tavix::model
