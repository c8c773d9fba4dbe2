// Filters translated with the handlers' attribute map and printed in their
// text form with the values as bound; the failures; PATCH paths.
#include "idp/scim/filter.h"

#include <gtest/gtest.h>

namespace tavix::scim {
namespace {

struct Printed {
  std::string text;
  std::vector<BoundValue> values;
};

Result<std::optional<Printed>> Translate(const std::string& filter) {
  auto c = BuildFilterParams(filter);
  if (!c) return Fail(c.error());
  if (!*c) return std::optional<Printed>();
  auto p = ToString(**c);
  return std::optional<Printed>(Printed{p.text, p.values});
}

TEST(ScimFilter, Translations) {
  struct Case {
    std::string filter;
    std::string sql;
    std::vector<BoundValue> values;
  };
  const std::vector<Case> cases = {
      {R"(userName eq "v")", "username = ?", {{"v", true}}},
      {R"(USERNAME EQ "v")", "username = ?", {{"v", true}}},
      {R"(externalId co "v")", "external_id LIKE ?", {{"%v%", false}}},
      {R"(id sw "v")", "unique_id LIKE ?", {{"v%", false}}},
      {R"(externalId ew "v")", "external_id LIKE ?", {{"%v", false}}},
      {R"(userName co "v")", "username LIKE ?", {{"v", true}}},
      {"externalId pr", "external_id IS NOT NULL", {}},
      {R"(userName eq "v" and not (externalId eq "w"))",
       "(username = ? AND NOT (external_id = ?))",
       {{"v", true}, {"w", false}}},
      {R"(userName eq "v" or externalId eq "w" and id eq "x")",
       "(username = ? OR (external_id = ? AND unique_id = ?))",
       {{"v", true}, {"w", false}, {"x", false}}},
      // Precedence and grouping, operators in any case, other comparisons.
      {R"((userName eq "v" or externalId eq "w") AND id ne "x")",
       "((username = ? OR external_id = ?) AND unique_id != ?)",
       {{"v", true}, {"w", false}, {"x", false}}},
      {R"(displayName Gt "a" or displayName le "b")",
       "(display_name > ? OR display_name <= ?)",
       {{"a", true}, {"b", true}}},
      {R"(id eq "a \"q\" \u00e9")", "unique_id = ?", {{"a \"q\" \xc3\xa9", false}}},
      {R"(id co "100%_")", "unique_id LIKE ?", {{"%100%_%", false}}},
  };
  for (const auto& c : cases) {
    auto got = Translate(c.filter);
    ASSERT_TRUE(got) << c.filter << ": " << got.error().Text();
    ASSERT_TRUE(*got) << c.filter;
    EXPECT_EQ((*got)->text, c.sql) << c.filter;
    EXPECT_EQ((*got)->values, c.values) << c.filter;
  }
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(" \t\n ")}) {
    auto got = BuildFilterParams(none);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
}

TEST(ScimFilter, Failures) {
  struct Case {
    std::string filter;
    std::string error;  // empty: any text
  };
  const std::vector<Case> cases = {
      {R"(name.givenName eq "v")", "invalid query field: name"},
      {R"(emails[type eq "v"])", "invalid query field: emails.type"},
      {R"(urn:ietf:params:scim:schemas:core:2.0:User:userName eq "v")",
       "invalid query field: urn:ietf:params:scim:schemas:core:2.0:User:userName"},
      {R"(userName.x eq "v")", "invalid query field: userName.x"},
      {R"(a.b.c eq "v")", ""},
      {"userName eq bob", ""},
      {"userName eq 5", ""},
      {"userName eq true", ""},
      {R"("v")", ""},
      {R"(userName xx "v")", ""},
      {R"(userName eq)", ""},
      {R"((userName eq "v")", ""},
      {R"(userName eq "v"))", ""},
      {R"(userName eq "v)", ""},
      {R"(userName eq "v" and)", ""},
      {R"(userName eq "v" externalId eq "w")", ""},
      {R"(userName pr "v")", ""},
      {"()", ""},
  };
  for (const auto& c : cases) {
    auto got = BuildFilterParams(c.filter);
    ASSERT_FALSE(got) << c.filter;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Text(), c.error) << c.filter;
    }
  }
  EXPECT_FALSE(ParseFilter("   "));
}

TEST(ScimFilter, LengthAndDepthBounded) {
  auto nested = [](int depth) {
    return std::string(depth, '(') + R"(id eq "x")" + std::string(depth, ')');
  };
  EXPECT_TRUE(BuildFilterParams(nested(31)));
  EXPECT_FALSE(BuildFilterParams(nested(32)));
  EXPECT_FALSE(BuildFilterParams(std::string(100000, '(')));
  std::string nots;
  for (int i = 0; i < 40; ++i) nots += "not ";
  EXPECT_FALSE(BuildFilterParams(nots + R"(id eq "x")"));
  std::string long_value = R"(id eq ")" + std::string(kMaxFilterLength, 'a') + "\"";
  EXPECT_FALSE(BuildFilterParams(long_value));
}

TEST(ScimFilter, PatchPaths) {
  struct Case {
    std::string path;
    std::string urn, name, sub, value_sub;
    bool filter;
  };
  const std::vector<Case> cases = {
      {"displayName", "", "displayName", "", "", false},
      {"name.givenName", "", "name", "givenName", "", false},
      {R"(emails[type eq "work"].value)", "", "emails", "", "value", true},
      {R"(members[value eq "u1"])", "", "members", "", "", true},
      {"urn:ietf:params:scim:schemas:core:2.0:User:active",
       "urn:ietf:params:scim:schemas:core:2.0:User", "active", "", "", false},
  };
  for (const auto& c : cases) {
    auto p = ParsePatchPath(c.path);
    ASSERT_TRUE(p) << c.path << ": " << p.error().Text();
    EXPECT_EQ(p->attr.urn, c.urn);
    EXPECT_EQ(p->attr.name, c.name);
    EXPECT_EQ(p->attr.sub, c.sub);
    EXPECT_EQ(p->value_sub, c.value_sub);
    EXPECT_EQ(p->filter != nullptr, c.filter) << c.path;
  }
  // Value filters in paths may compare with any literal.
  auto numeric = ParsePatchPath("x[y.z eq 1]");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->filter->path.sub, "z");
  EXPECT_EQ(numeric->filter->value, models::Any(models::Any::Number{"1"}));
  for (const char* bad : {"", "a.b.c", "emails[type eq \"work\"", "emails]", "a[b eq \"c\"].d.e",
                          "a b", "name.givenName[type eq \"x\"]", "1abc"}) {
    EXPECT_FALSE(ParsePatchPath(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavix::scim
