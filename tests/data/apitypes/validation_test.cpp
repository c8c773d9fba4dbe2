/*
 * Decodes small JSON bodies into sample records, validates them, and compares each failure's
 * numeric code, dotted member name and full message text. Most tests get a flat list from
 * Failures; the others build or fetch the error themselves and either run Flatten over it or look
 * into its nesting with Find and members. Codes separate the kinds of failure: 602 for a missing
 * required value, 606 for a value outside its enumeration, 601 for a wrong type. The texts are
 * compared whole, so a change of wording, order or punctuation in the validators shows up here.
 */
#include "data/apitypes/validation.h"

#include <gtest/gtest.h>

#include "record_checks.h"
#include "sample_types.h"

namespace tavix::models::testing {
namespace TAVIX_TEST_UNIT {

TEST(ValidationTest, RequiredValues) {
  const std::string_view failing[] = {
      R"({"level":1,"schemas":[]})",
      R"({"dir":null,"level":1,"schemas":[]})",
      R"({"dir":"","level":1,"schemas":[]})",
  };
  for (auto json : failing) {
    // An absent key, a null and an empty text must give the same single failure. The size is
    // asserted first because f[0] would be out of range on an empty list.
    auto f = Failures<RequiredSample>(json);
    ASSERT_EQ(f.size(), 1u) << json;
    EXPECT_EQ(f[0].code, 602);
    EXPECT_EQ(f[0].name, "dir");
    EXPECT_EQ(f[0].message, "dir in body is required");
  }
  // A zero number counts as missing, an empty list does not, an absent one does.
  auto f = Failures<RequiredSample>(R"({"dir":"/tmp","level":0})");
  // The order is fixed too: level is reported before schemas.
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].message, "level in body is required");
  EXPECT_EQ(f[1].message, "schemas in body is required");
  EXPECT_TRUE(Failures<RequiredSample>(R"({"dir":"/tmp","level":2,"schemas":[]})").empty());
}

TEST(ValidationTest, EnumerationsAndTheirNames) {
  struct Case {
    std::string_view json;
    std::vector<std::string_view> messages;
  };
  const Case cases[] = {
      {R"({"kind":"ldap"})", {}},
      {R"({"kind":""})", {}},  // an empty value is not checked
      {R"({"kind":"LDAP"})",
       {"kind in body should be one of [google-ldap jumpcloud ldap entra-id ad]"}},
      {R"({"kind":"okta-ldap","item":{"type":"user"}})",
       {"kind in body should be one of [google-ldap jumpcloud ldap entra-id ad]",
        "item.type in body should be one of [User Group]"}},
      // Every item of an enumerated list is checked, empty ones included.
      {R"({"schemas":["urn:a","urn:a"]})", {}},
      {R"({"schemas":["urn:a","","urn:b"]})", {"schemas.1 in body should be one of [urn:a]"}},
      // Items of a list of records: null skipped, the first failing one named by its index.
      {R"({"items":[null,{"type":"User"},{"type":"x"},{"type":"y"}]})",
       {"items.2.type in body should be one of [User Group]"}},
  };
  for (const auto& c : cases) {
    // Failures are matched by position, so a case with several messages lists them in the order
    // the record reports them, kind before item.type.
    auto f = Failures<Sample>(c.json);
    ASSERT_EQ(f.size(), c.messages.size()) << c.json;
    for (size_t i = 0; i < f.size(); ++i) {
      EXPECT_EQ(f[i].code, 606);
      EXPECT_EQ(f[i].message, c.messages[i]) << c.json;
    }
  }
  auto f = Failures<Sample>(R"({"items":[{"type":"x"}]})");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].name, "items.0.type");
}

TEST(ValidationTest, StringEnumerationAloneHasNoName) {
  // A bare enumeration has no member to name, so its message starts with the space that would
  // follow the name. Matching is case-sensitive: "AD" fails, "ad" passes.
  auto s = SampleKind("AD").Validate();
  ASSERT_FALSE(s.has_value());
  auto v = s.error().Find<ValidationError>();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->code(), 606);
  EXPECT_EQ(v->name(), "");
  EXPECT_EQ(v->in(), "body");
  EXPECT_EQ(v->value(), "AD");
  EXPECT_EQ(v->message(), " in body should be one of [google-ldap jumpcloud ldap entra-id ad]");
  EXPECT_TRUE(SampleKind("ad").Validate().has_value());
}

TEST(ValidationTest, DateTimesOutsideRfc3339) {
  Sample s;
  // One second earlier is 9999-12-31T23:59:59Z, the last moment a four-digit year can express.
  s.CreatedAt = DateTime::FromUnix(253402300800);  // year 10000
  auto status = s.Validate();
  ASSERT_FALSE(status.has_value());
  std::vector<Failure> f;
  Flatten(status.error(), f);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].code, 601);
  EXPECT_EQ(f[0].message,
            "created_at in body must be of type date-time: \"10000-01-01T00:00:00.000Z\"");
  // The unset value and every value read from JSON pass.
  EXPECT_TRUE(Sample{}.Validate().has_value());
  EXPECT_TRUE(Failures<Sample>(R"({"created_at":"","item":{"at":"2024-01-01 10:00:00"}})").empty());
}

TEST(ValidationTest, ComposedRecordTakesTheBaseResultAsOneMember) {
  auto c = DecodeJSON<ComposedSample>(R"({"type":"bad","kind":"bad"})");
  ASSERT_TRUE(c.has_value());
  // The base's failure arrives wrapped in its own list as member 0, which is why the header line
  // appears twice in the text.
  auto s = c->Validate();
  ASSERT_FALSE(s.has_value());
  auto list = s.error().Find<CompositeValidationError>();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->members().size(), 2u);
  EXPECT_TRUE(list->members()[0].Find<CompositeValidationError>());
  EXPECT_EQ(s.error().Text(),
            "validation failure list:\n"
            "validation failure list:\n"
            "type in body should be one of [User Group]\n"
            "kind in body should be one of [google-ldap jumpcloud ldap entra-id ad]");
}

TEST(ValidationTest, PrefixingAndListText) {
  Error list = CompositeError({EnumError("", "body", "x", SampleItem::kTypes),
                               CompositeError({RequiredError("dir", "body")})});
  EXPECT_EQ(list.Text(),
            "validation failure list:\n in body should be one of [User Group]\n"
            "validation failure list:\ndir in body is required");
  // The prefix reaches nested lists. An empty name becomes the prefix itself, without a trailing
  // dot, while "dir" becomes "Resources.0.dir".
  Error prefixed = PrefixFailure(list, "Resources.0");
  std::vector<Failure> f;
  Flatten(prefixed, f);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].name, "Resources.0");
  EXPECT_EQ(f[0].message, "Resources.0 in body should be one of [User Group]");
  EXPECT_EQ(f[1].name, "Resources.0.dir");
  EXPECT_EQ(f[1].message, "Resources.0.dir in body is required");
  // With no members the header also loses its colon.
  EXPECT_EQ(CompositeError({}).Text(), "validation failure list");
  EXPECT_EQ(InvalidTypeError("page_num", "query", "int64", "a\"b").Text(),
            "page_num in query must be of type int64: \"a\\\"b\"");
}

}  // namespace
}  // namespace tavix::models::testing
