/*
 * Exercises the shared JSON reading and writing with small sample records: the exact text written,
 * the input accepted or refused, the depth limit, composed records and the binary form. Encode
 * adds a test failure when a record cannot be written, while refused input shows as a DecodeJSON
 * result without a value. The checks at the end are static_asserts, so they stop the build instead
 * of failing a test run.
 */
#include <gtest/gtest.h>

#include "data/apitypes/schema.h"
#include "record_checks.h"
#include "sample_types.h"

namespace tavix::models::testing {
namespace TAVIX_TEST_UNIT {

TEST(JsonFormTest, UnsetRecordWritesEveryKeyButOmittedOnes) {
  // Only crt_name is missing, since it alone is marked to be omitted when empty. An unset
  // date-time writes the first instant of year 1, not null, whereas an unset item, list or
  // free-form value writes null.
  EXPECT_EQ(Encode(Sample{}),
            R"({"count":0,"port":0,"ratio":0,"ssl":false,"host":"",)"
            R"("created_at":"0001-01-01T00:00:00.000Z","attribute":null,"kind":"",)"
            R"("item":null,"items":null,"tags":null,"schemas":null})");
}

TEST(JsonFormTest, SetFieldsInFieldOrder) {
  Sample s;
  s.Count = -7;
  s.Port = 389;
  s.Ratio = 0.2;
  s.Ssl = true;
  s.Host = "dc1";
  s.CrtName = "c.pem";
  // 1700000000 is 22:13:20 UTC on 14 November 2023; the two-hour offset moves the written time to
  // 00:13:20 on the 15th. The fraction .123456789 is cut to .123.
  s.CreatedAt = DateTime::FromUnix(1700000000, 123456789, 2 * 3600);
  // Given as b then a, but written as a then b: free-form objects come out in key order, not in
  // the order they were built.
  s.Attribute = Any::Object{{"b", 1}, {"a", Any::Array{true, nullptr, "x"}}};
  s.Kind = "ldap";
  s.Item = SampleItem{"n", DateTime::FromUnix(0), "User"};
  // An empty reference keeps its place in the list as null, while a default item writes all its
  // keys.
  s.Items = std::vector<Ref<SampleItem>>{std::nullopt, SampleItem{}};
  s.Tags = std::vector<std::string>{};
  EXPECT_EQ(
      Encode(s),
      R"({"count":-7,"port":389,"ratio":0.2,"ssl":true,"host":"dc1","crt_name":"c.pem",)"
      R"("created_at":"2023-11-15T00:13:20.123+02:00","attribute":{"a":[true,null,"x"],"b":1},)"
      R"("kind":"ldap","item":{"name":"n","at":"1970-01-01T00:00:00.000Z","type":"User"},)"
      R"("items":[null,{"name":"","at":"0001-01-01T00:00:00.000Z","type":""}],)"
      R"("tags":[],"schemas":null})");
}

TEST(JsonFormTest, FloatsInShortestForm) {
  // The rows surround the switch to exponent form: 1e20 is still written out but 1e21 is not, and
  // 0.000001 is written out while 1e-7 is not. Whole numbers carry no ".0".
  const std::pair<double, std::string_view> cases[] = {
      {0.2, "0.2"},           {1, "1"},           {-2.5, "-2.5"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"},        {1e-6, "0.000001"}, {1e-7, "1e-7"}, {123456789.125, "123456789.125"},
      {-1.5e-10, "-1.5e-10"},
  };
  for (const auto& [v, want] : cases) {
    auto got = FormatFloat(v);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
  Sample s;
  // JSON has no text for NaN or infinity, so the write must return an error instead of producing
  // an unreadable document. One value goes through EncodeJSON and the other through MarshalBinary,
  // so both report it.
  s.Ratio = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(EncodeJSON(s).has_value());
  s.Ratio = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(s.MarshalBinary().has_value());
}

TEST(JsonFormTest, TextIsEscapedAndInvalidUtf8Replaced) {
  SampleItem item;
  item.Name = "a\"b\\c\n\x01<&>\xC3\xA9\xFF\xE2\x80\xA8";
  EXPECT_EQ(Encode(item),
            "{\"name\":\"a\\\"b\\\\c\\n\\u0001<&>\xC3\xA9\xEF\xBF\xBD\\u2028\","
            "\"at\":\"0001-01-01T00:00:00.000Z\",\"type\":\"\"}");
  // HTML characters are left alone unless this option is set, as the previous check shows.
  auto html = EncodeJSON(item, EncodeOptions{.escape_html = true});
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(html->find("\\u003c\\u0026\\u003e"), std::string::npos);
}

TEST(JsonFormTest, ReadsBackWhatItWrites) {
  Sample s;
  s.Count = INT64_MIN;
  s.Port = INT32_MAX;
  s.Ratio = 1e-7;
  s.Host = "h\xC3\xA9";
  // The offset is minus five and a half hours, to cover one that is not a whole hour. The fraction
  // is whole milliseconds, so the equality on CreatedAt can hold after the read.
  s.CreatedAt = DateTime::FromUnix(1700000000, 123000000, -5 * 3600 - 1800);
  s.Attribute = Any::Array{1.5, "x"};
  s.Kind = "okta";
  s.Items = std::vector<Ref<SampleItem>>{std::nullopt, SampleItem{"i", {}, "Group"}};
  s.Tags = std::vector<std::string>{"a", ""};
  auto back = DecodeJSON<Sample>(Encode(s));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Comparing the two texts covers all written fields at once, including the null list item and
  // the empty tag.
  EXPECT_EQ(Encode(*back), Encode(s));
  EXPECT_EQ(back->CreatedAt, s.CreatedAt);
}

TEST(JsonFormTest, KeysMatchExactlyFirstThenWithoutLetterCase) {
  // HOST and Count match despite their letter case, the unknown key is skipped with its nested
  // object, and a null leaves Port at 0.
  auto s = DecodeJSON<Sample>(R"({"HOST":"a","Count":3,"unknown":{"x":1},"PORT":null})");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->Host, "a");
  EXPECT_EQ(s->Count, 3);
  EXPECT_EQ(s->Port, 0);
  // With both spellings present the exact key is taken for its own field.
  auto both = DecodeJSON<SampleItem>(R"({"name":"exact","NAME":"folded"})");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->Name, "exact");
}

TEST(JsonFormTest, NullAndAbsentLeaveFieldsUnset) {
  auto s = DecodeJSON<Sample>(
      R"({"count":null,"item":null,"items":null,"tags":[null,"x"],"attribute":null,"created_at":null})");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->Count, 0);
  EXPECT_FALSE(s->Item.has_value());
  EXPECT_FALSE(s->Items.has_value());
  // A plain text cannot be null, so a null item becomes "" and the items after it keep their
  // positions.
  EXPECT_EQ(s->Tags, (std::vector<std::string>{"", "x"}));
  EXPECT_TRUE(s->Attribute.IsNull());
  EXPECT_TRUE(s->CreatedAt.IsUnset());
  auto empty = DecodeJSON<Sample>(R"({"items":[],"tags":[]})");
  ASSERT_TRUE(empty.has_value());
  // An empty list in the body is a set list, distinct from the null or absent one, which has no
  // value.
  EXPECT_TRUE(empty->Items.has_value() && empty->Items->empty());
}

TEST(JsonFormTest, RefusesWrongTypesAndInexactIntegers) {
  // Integers must be written as plain digits: 1e2 and 1.0 are refused even though their values are
  // whole.
  const std::string_view cases[] = {
      R"({"count":"1"})",                   // text for an integer
      R"({"count":1.5})",                   // a fraction
      R"({"count":1e2})",                   // an exponent
      R"({"count":1.0})",                   //
      R"({"count":9223372036854775808})",   // above int64
      R"({"count":-9223372036854775809})",  // below int64
      R"({"port":2147483648})",             // above int32
      R"({"port":-2147483649})",            //
      R"({"ssl":1})",                       // anything but true or false
      R"({"ssl":"true"})",                  //
      R"({"host":5})",                      //
      R"({"ratio":"0.5"})",                 //
      R"({"tags":"a"})",                    // not a list
      R"({"tags":[1]})",                    // wrong item
      R"({"item":[]})",                     // not an object
      R"({"item":{"name":true}})",          // nested wrong type
      R"({"items":[{"at":"yesterday"}]})",  // bad date-time in a list item
      R"({"created_at":5})",                //
      R"({"kind":1})",                      //
      R"([])",                              // not an object
      R"({"count":1)",                      // not JSON
      R"({"count":1} x)",                   // trailing text
      "",                                   //
  };
  for (auto json : cases) EXPECT_FALSE(DecodeJSON<Sample>(json).has_value()) << json;
  // Boundaries that fit.
  auto s = DecodeJSON<Sample>(R"({"count":-9223372036854775808,"port":-2147483648,"ratio":1})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Count, INT64_MIN);
  EXPECT_EQ(s->Port, INT32_MIN);
  EXPECT_EQ(s->Ratio, 1.0);
}

TEST(JsonFormTest, AnyValuesKeepExactNumbersOnlyWhenAsked) {
  const std::string_view body =
      R"({"attribute":{"n":1.10,"big":12345678901234567890,"e":1E2,"i":-0,"s":"1.10"}})";
  auto exact = DecodeJSON<Sample>(body, NumberMode::kExact);
  ASSERT_TRUE(exact.has_value()) << exact.error().Text();
  auto exact_json = Encode(*exact);
  // Searches for a part of the text because the other Sample keys surround it. The digits and the
  // exponent stay as sent, except that -0 is written as 0.
  EXPECT_NE(exact_json.find(
                R"("attribute":{"big":12345678901234567890,"e":1E2,"i":0,"n":1.10,"s":"1.10"})"),
            std::string::npos)
      << exact_json;
  // In this mode numbers pass through a double: the 20-digit number is rounded to
  // 12345678901234567000, 1E2 becomes 100 and 1.10 becomes 1.1. The text "1.10" is untouched
  // because it is a string.
  auto floats = DecodeJSON<Sample>(body, NumberMode::kFloat);
  ASSERT_TRUE(floats.has_value());
  auto float_json = Encode(*floats);
  EXPECT_NE(float_json.find(
                R"("attribute":{"big":12345678901234567000,"e":100,"i":0,"n":1.1,"s":"1.10"})"),
            std::string::npos)
      << float_json;
}

// Copying and freeing a value recurse through it, so its nesting is bounded
// while it is read: 64 levels, wherever the value sits in a record.
TEST(JsonFormTest, AnyValuesNestAtMostSixtyFourLevels) {
  // Puts all opening characters before all closing ones: nested(2, '[', ']') gives [[]].
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(Any::Parse(nested(64, '[', ']'), NumberMode::kExact));
  std::string objects;
  for (int i = 0; i < 64; ++i) objects += R"({"a":)";
  // The innermost 1 adds no level, so 64 objects around it are still accepted.
  EXPECT_TRUE(Any::Parse(objects + "1" + std::string(64, '}'), NumberMode::kExact));
  // Lists and objects count together: one object around 64 lists makes 65 levels. The 300000-level
  // text shows that the limit stops the read itself and is not checked only on the finished value.
  for (const std::string& deep : {nested(65, '[', ']'), R"({"a":)" + nested(64, '[', ']') + "}",
                                  R"({"x":)" + nested(300000, '[', ']') + "}"}) {
    auto v = Any::Parse(deep, NumberMode::kExact);
    ASSERT_FALSE(v) << deep.size();
    EXPECT_EQ(v.error().Text(), "JSON nested deeper than 64 levels");
  }
  // The same limit must hold when the value is reached through a record field and not through
  // Any::Parse.
  auto record = DecodeJSON<Sample>(R"({"attribute":{"x":)" + nested(300000, '[', ']') + "}}");
  EXPECT_FALSE(record.has_value());
}

TEST(JsonFormTest, ComposedRecordsWriteBaseKeysFirstAndReadBothParts) {
  ComposedSample c;
  c.Name = "base";
  c.Password = "p";
  // The empty Key is omitted, and the inherited name, at and type come before the record's own
  // keys.
  EXPECT_EQ(
      Encode(c),
      R"({"name":"base","at":"0001-01-01T00:00:00.000Z","type":"","password":"p","kind":""})");
  // Keys of both parts are mixed in the body, and each part also matches without letter case:
  // PASSWORD for the record's own field, Type for the inherited one.
  auto back = DecodeJSON<ComposedSample>(R"({"name":"n","PASSWORD":"pw","key":"k","Type":"User"})");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->Name, "n");
  EXPECT_EQ(back->Type, "User");
  EXPECT_EQ(back->Password, "pw");
  EXPECT_EQ(back->Key, "k");
  // A failure in either part fails the whole read.
  EXPECT_FALSE(DecodeJSON<ComposedSample>(R"({"name":1})").has_value());
  EXPECT_FALSE(DecodeJSON<ComposedSample>(R"({"password":1})").has_value());
}

TEST(BinaryFormTest, StripsNulBytesAndReplacesTheWholeRecord) {
  Sample target;
  target.Host = "old";
  target.Count = 9;
  using namespace std::string_literals;
  // The s suffix matters: it keeps the full length of the literal, whereas a plain character
  // pointer would end at the first NUL.
  ASSERT_TRUE(target.UnmarshalBinary("\0\0{\"count\":2}\0"s).has_value());
  EXPECT_EQ(target.Count, 2);
  EXPECT_EQ(target.Host, "");  // absent keys become unset

  target.Host = "kept";
  // The count is valid and comes before the bad host, yet Count must still be 2 afterwards: a
  // failed read leaves the target as it was, with no field half applied.
  EXPECT_FALSE(target.UnmarshalBinary("{\"count\":3,\"host\":1}").has_value());
  // Without its NUL bytes this is a cut-off object, so stripping does not turn broken input into a
  // valid record.
  EXPECT_FALSE(target.UnmarshalBinary("\0{\"count\":\0"s).has_value());
  EXPECT_EQ(target.Host, "kept");
  EXPECT_EQ(target.Count, 2);

  auto bytes = target.MarshalBinary();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, Encode(target));
  // A null record gives empty bytes and success, neither an error nor the text null.
  auto none = MarshalBinary<Sample>(nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// A member left out of a field table is caught when the table is compiled;
// the check itself, on a record with one member too many and on a composed one:
struct TwoMembers {
  int64_t A = 0;
  std::string B;
};
struct Composed : TwoMembers {
  bool C = false;
};
// The first argument is the number of fields in the record's own table; the second is 1 for a
// record composed on a base.
static_assert(codec::TableIsComplete<TwoMembers>(2, 0));
static_assert(!codec::TableIsComplete<TwoMembers>(1, 0));
// One own field plus the base is complete. With 0 own fields, as in the next check, C would be
// missed.
static_assert(codec::TableIsComplete<Composed>(1, 1));
static_assert(!codec::TableIsComplete<Composed>(0, 1));
struct WithInternal {
  int64_t A = 0;
  bool Internal = false;
  // Declares that one member stays out of the JSON on purpose, so one table field plus this 1
  // accounts for both members. Being static, the constant is not itself a member to count.
  static constexpr size_t kMembersNotInJson = 1;
};
static_assert(codec::TableIsComplete<WithInternal>(1, 0));

}  // namespace
}  // namespace tavix::models::testing
