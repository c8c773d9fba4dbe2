// Filters translated with the handlers' attribute map and printed in their
// text form with the values as bound; the failures; PATCH paths.
#include "idp/scim/filter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavix::scim {
namespace TAVIX_TEST_UNIT {

// A translated filter as plain data, so that a case can compare the SQL text and the bound values
// separately.
struct Printed {
  std::string text;
  std::vector<BoundValue> values;
};

// Keeps three outcomes apart: a failure for a refused filter, success with an empty optional when
// there is nothing to filter by, and success with the printed condition.
Result<std::optional<Printed>> Translate(const std::string& filter) {
  auto c = BuildFilterParams(filter);
  if (!c) return Fail(c.error());
  if (!*c) return std::optional<Printed>();
  auto p = ToString(**c);
  return std::optional<Printed>(Printed{p.text, p.values});
}

// The bool of a bound value is true for username and display_name, the columns kept encrypted, and
// false for external_id and unique_id. User names are lowered before binding, so "V" becomes "v",
// but a display name keeps its case, so "S" stays "S".
TEST(ScimFilter, Translations) {
  struct Case {
    std::string filter;
    std::string sql;
    std::vector<BoundValue> values;
  };
  // "and" binds tighter than "or": in the case with v, w and x the last two comparisons form an
  // inner group although no parentheses were written. For co, sw and ew the percent signs are part
  // of the bound value, so co with 100%_ prints as %100%_% with the inner wildcards as they came.
  const std::vector<Case> cases = {
      {R"(userName eq "v")", "username = ?", {{"v", true}}},
      {R"(USERNAME EQ "v")", "username = ?", {{"v", true}}},
      // A user name is bound in its stored form: trimmed, lower case.
      {R"(userName eq " Ada@Example.ORG ")", "username = ?", {{"ada@example.org", true}}},
      {R"(externalId eq " Ext-1 ")", "external_id = ?", {{" Ext-1 ", false}}},
      {R"(externalId co "v")", "external_id LIKE ?", {{"%v%", false}}},
      {R"(id sw "v")", "unique_id LIKE ?", {{"v%", false}}},
      {R"(externalId ew "v")", "external_id LIKE ?", {{"%v", false}}},
      {R"(userName ne "V")", "username != ?", {{"v", true}}},
      {"userName pr", "username IS NOT NULL", {}},
      // The core schemas' URNs in front of their attributes change nothing.
      {R"(urn:ietf:params:scim:schemas:core:2.0:User:userName eq "V")",
       "username = ?",
       {{"v", true}}},
      {R"(URN:IETF:params:scim:schemas:core:2.0:group:displayName eq "S")",
       "display_name = ?",
       {{"S", true}}},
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
      {R"(id Gt "a" or externalId le "b")",
       "(unique_id > ? OR external_id <= ?)",
       {{"a", false}, {"b", false}}},
      {R"(id eq "a \"q\" \u00e9")", "unique_id = ?", {{"a \"q\" \xc3\xa9", false}}},
      {R"(id co "100%_")", "unique_id LIKE ?", {{"%100%_%", false}}},
      // A chain of one operator is one node, grouped or not.
      {R"(id eq "1" or (id eq "2" or id eq "3") OR id eq "4")",
       "(unique_id = ? OR unique_id = ? OR unique_id = ? OR unique_id = ?)",
       {{"1", false}, {"2", false}, {"3", false}, {"4", false}}},
      {R"(id eq "1" or id eq "2" and id eq "3" and id eq "4" or id eq "5")",
       "(unique_id = ? OR (unique_id = ? AND unique_id = ? AND unique_id = ?) OR unique_id = ?)",
       {{"1", false}, {"2", false}, {"3", false}, {"4", false}, {"5", false}}},
  };
  for (const auto& c : cases) {
    auto got = Translate(c.filter);
    // Both assertions are needed before the dereferences below: the first rules out a refused
    // filter, the second an empty result.
    ASSERT_TRUE(got) << c.filter << ": " << got.error().Text();
    ASSERT_TRUE(*got) << c.filter;
    EXPECT_EQ((*got)->text, c.sql) << c.filter;
    EXPECT_EQ((*got)->values, c.values) << c.filter;
  }
  // An absent, an empty and a blank filter are all accepted and give no condition, which a caller
  // must tell apart from an error.
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(" \t\n ")}) {
    auto got = BuildFilterParams(none);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
}

// Expected texts are given where the client or a later message depends on the attribute as it was
// written: USERNAME and the full URN come back in the form the filter used. Positions count from
// zero, so in the NUL case 14 is the opening quote: ten letters of externalId, a space, eq and
// another space come before it.
TEST(ScimFilter, Failures) {
  struct Case {
    std::string filter;
    std::string error;  // empty: any text
  };
  const std::vector<Case> cases = {
      {R"(name.givenName eq "v")", "invalid query field: name"},
      {R"(emails[type eq "v"])", "invalid query field: emails.type"},
      // Only the core schemas' URNs name the kept attributes.
      {R"(urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:userName eq "v")",
       "invalid query field: urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:userName"},
      // "not" negates a group only.
      {R"(not userName eq "a")", R"(expected "(" after "not" at position 4)"},
      {R"(not userName eq "a" and id eq "b")", ""},
      // The encrypted attributes answer eq, ne and pr only; every other
      // operator there is refused, also inside a negation.
      {R"(userName sw "a")", "operator sw cannot be answered on userName"},
      {R"(id eq "x" or not (USERNAME Co "x"))", "operator co cannot be answered on USERNAME"},
      {R"(urn:ietf:params:scim:schemas:core:2.0:Group:displayName gt "a")",
       "operator gt cannot be answered on "
       "urn:ietf:params:scim:schemas:core:2.0:Group:displayName"},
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
      // An empty schema prefix is not the absence of one.
      {R"(:userName eq "x")", "empty schema prefix at position 0"},
      // The store compares text only up to a NUL: such a value never gets there.
      {R"(externalId eq "e1\u0000zzz")", "a value holds a NUL character at position 14"},
      {R"(id co "\u0000")", ""},
  };
  for (const auto& c : cases) {
    auto got = BuildFilterParams(c.filter);
    // Stops here when a filter is wrongly accepted, because reading the error of a successful
    // result is not valid.
    ASSERT_FALSE(got) << c.filter;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Text(), c.error) << c.filter;
    }
  }
  // The parser itself refuses blank text; treating blank as "no filter" is done by
  // BuildFilterParams alone.
  EXPECT_FALSE(ParseFilter("   "));
}

// Both limits protect the stack and the work done per request. The boundary is pinned from both
// sides: 31 pairs of parentheses around one comparison pass and 32 fail.
TEST(ScimFilter, LengthAndDepthBounded) {
  auto nested = [](int depth) {
    return std::string(depth, '(') + R"(id eq "x")" + std::string(depth, ')');
  };
  EXPECT_TRUE(BuildFilterParams(nested(31)));
  EXPECT_FALSE(BuildFilterParams(nested(32)));
  EXPECT_FALSE(BuildFilterParams(std::string(100000, '(')));
  // Forty "not" words in a row nest without any parenthesis; they must end in an ordinary refusal
  // too.
  std::string nots;
  for (int i = 0; i < 40; ++i) nots += "not ";
  EXPECT_FALSE(BuildFilterParams(nots + R"(id eq "x")"));
  // The quoted value alone has the maximum length, so the seven characters before it and the
  // closing quote put the filter eight over the limit.
  std::string long_value = R"(id eq ")" + std::string(kMaxFilterLength, 'a') + "\"";
  EXPECT_FALSE(BuildFilterParams(long_value));
}

// Chain(3, "or") gives id eq "0" or id eq "1" or id eq "2". The values differ, so every comparison
// binds its own text.
std::string Chain(int terms, std::string_view op) {
  std::string out;
  for (int i = 0; i < terms; ++i) {
    if (i > 0) out += fmt::format(" {} ", op);
    out += fmt::format(R"(id eq "{}")", i);
  }
  return out;
}

// Every filter the reader accepts renders on the store: long chains are one
// node, so the renderer's depth bound counts real nesting only.
TEST(ScimFilter, LongChainsRender) {
  // The first list holds the columns compared as plain text, the second the encrypted ones.
  const dao::ScimColumns columns{{"unique_id", "external_id"}, {"username", "display_name"}};
  for (std::string_view op : {"or", "and"}) {
    for (int terms : {66, kMaxFilterComparisons}) {
      auto c = BuildFilterParams(Chain(terms, op));
      ASSERT_TRUE(c && *c) << terms;
      // One part per term proves that the chain became a single flat node; a tree of pairs would
      // nest deeper with every term and run into the renderer's depth bound.
      EXPECT_EQ((*c)->parts.size(), static_cast<size_t>(terms));
      db::Params params;
      auto sql = dao::RenderScimCondition(**c, columns, params);
      ASSERT_TRUE(sql) << terms << " " << op << ": " << sql.error().Text();
      // Every comparison binds exactly one parameter, so a chain of 66 terms yields 66.
      EXPECT_EQ(params.size(), static_cast<size_t>(terms));
    }
    // One term above the limit is refused while reading, with a text that names the limit, and
    // does not reach the renderer.
    auto over = BuildFilterParams(Chain(kMaxFilterComparisons + 1, op));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Text(), "more than 200 comparisons");
  }
  // The deepest grouping the reader takes also renders.
  std::string deep = R"(id eq "x")";
  // Each round wraps the text in a negated group. Round 0 gives not (id eq "0" or (id eq "x")),
  // round 1 joins with "and", and so on. Changing the operator and negating keeps the levels from
  // merging into one node as a plain chain would.
  for (int i = 0; i < kMaxFilterDepth - 1; ++i) {
    deep = fmt::format(R"(not (id eq "{}" {} ({})))", i, i % 2 ? "and" : "or", deep);
    // The reader may refuse before the loop bound is reached; what it still accepts must render,
    // so the refusal ends the loop without a failure.
    if (!BuildFilterParams(deep)) break;
    auto c = BuildFilterParams(deep);
    db::Params params;
    ASSERT_TRUE(dao::RenderScimCondition(**c, columns, params)) << deep;
  }
}

// The path is split into schema URN, attribute, sub-attribute and an optional value filter. A
// sub-attribute after the bracket goes to value_sub, not to sub: emails[type eq "work"].value has
// an empty sub and "value" as value_sub.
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
    // The filter pointer is null when the path has no bracket, so code using it must test it
    // first.
    EXPECT_EQ(p->filter != nullptr, c.filter) << c.path;
  }
  // Value filters in paths may compare with any literal.
  auto numeric = ParsePatchPath("x[y.z eq 1]");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->filter->path.sub, "z");
  // The number keeps its written text "1". A search filter, by contrast, refuses a bare number, as
  // userName eq 5 shows in the failures above.
  EXPECT_EQ(numeric->filter->value, models::Any(models::Any::Number{"1"}));
  // Among the refused forms are an unclosed or stray bracket, a bracket after a sub-attribute, two
  // sub-attributes after a bracket, a name starting with a digit and an empty schema prefix.
  for (const char* bad :
       {"", "a.b.c", "emails[type eq \"work\"", "emails]", "a[b eq \"c\"].d.e", "a b",
        "name.givenName[type eq \"x\"]", "1abc", ":displayName", ":displayName[value eq \"x\"]"}) {
    EXPECT_FALSE(ParsePatchPath(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavix::scim
